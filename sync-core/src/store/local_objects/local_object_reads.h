#pragma once

// The single-object reads of `local_objects`: one fixed text and one reader
// each, run as a single-row read inside the caller's transaction. Whether a
// missing row is an answer is the caller's (the frame's no-rows failure
// comes back as it is). Words stay text here; the caller parses them.
// Parameters are bound as their columns are stored: ids and platform keys as
// 32-byte blobs, journal ids as 8-byte blobs, the rest as text or integers.
// The whole row after its keys is `read_local_object_row` of the dispatch
// rows, which holds that read's one text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/db/sql.h"

namespace velmora::core {

namespace local_object_read_sql {

inline constexpr std::string_view kind = "SELECT kind FROM local_objects WHERE root_key=?1 AND local_object_id=?2";
inline constexpr std::string_view platform_key =
    "SELECT platform_key FROM local_objects WHERE root_key=?1 AND local_object_id=?2";
inline constexpr std::string_view base_content_version =
    "SELECT base_content_version FROM local_objects WHERE root_key=?1 AND local_object_id=?2";
// An aggregate: always one row, NULL without an object of the key.
inline constexpr std::string_view max_platform_identity_generation =
    "SELECT MAX(platform_identity_generation) FROM local_objects WHERE root_key=?1 AND platform_key=?2";
inline constexpr std::string_view present_dirty_unlinked_object =
    "SELECT local_object_id FROM local_objects WHERE root_key=?1 AND platform_key=?2 AND creation_evidence=?3"
    " AND lifecycle='present' AND dirty_state='dirty' AND linked_item_id IS NULL";
inline constexpr std::string_view present_folder_object =
    "SELECT local_object_id FROM local_objects WHERE root_key=?1 AND platform_key=?2 AND creation_evidence=?3"
    " AND kind='folder' AND lifecycle='present'";
inline constexpr std::string_view present_object_by_platform_key =
    "SELECT local_object_id FROM local_objects WHERE root_key=?1 AND platform_key=?2 AND lifecycle='present'";
inline constexpr std::string_view present_placement_at_sequence =
    "SELECT current_placement FROM local_objects WHERE root_key=?1 AND local_object_id=?2 AND lifecycle='present'"
    " AND local_change_sequence=?3";
inline constexpr std::string_view journal_fence_at_placement =
    "SELECT journal_id,observed_usn FROM local_objects WHERE root_key=?1 AND local_object_id=?2"
    " AND current_placement=?3 AND local_change_sequence=?4";
inline constexpr std::string_view admission_facts =
    "SELECT linked_item_id,kind,platform_identity_generation,current_placement,base_remote_revision,"
    "base_content_version,base_fingerprint,lifecycle,dirty_state,current_size,base_content_size"
    " FROM local_objects WHERE root_key=?1 AND local_object_id=?2";
inline constexpr std::string_view base_and_scope =
    "SELECT base_remote_revision,base_content_size,base_content_version,base_fingerprint,linked_scope_id"
    " FROM local_objects WHERE root_key=?1 AND local_object_id=?2";
inline constexpr std::string_view base =
    "SELECT base_remote_revision,base_content_size,base_fingerprint,base_content_version"
    " FROM local_objects WHERE root_key=?1 AND local_object_id=?2";
// At most one object per platform key is not replaced, so the order and the
// limit only make the row sure.
inline constexpr std::string_view unreplaced_object_by_identity =
    "SELECT local_object_id,local_change_sequence,lifecycle,dirty_state,journal_id,observed_usn,"
    "platform_identity_generation FROM local_objects WHERE root_key=?1 AND platform_key=?2 AND creation_evidence=?3"
    " AND lifecycle<>'replaced' ORDER BY platform_identity_generation LIMIT 2";
inline constexpr std::string_view summary =
    "SELECT platform_key,platform_identity_generation,current_placement,current_size,local_change_sequence,kind,"
    "lifecycle,dirty_state,linked_item_id FROM local_objects WHERE root_key=?1 AND local_object_id=?2";
inline constexpr std::string_view presence_probe =
    "SELECT platform_key,local_change_sequence,lifecycle='missing' FROM local_objects"
    " WHERE root_key=?1 AND local_object_id=?2";
inline constexpr std::string_view identity_and_base =
    "SELECT platform_key,platform_identity_generation,creation_evidence,journal_id,observed_usn,kind,lifecycle,"
    "dirty_state,linked_item_id,linked_scope_id,base_remote_revision,base_content_size,base_fingerprint,"
    "base_content_version FROM local_objects WHERE root_key=?1 AND local_object_id=?2";
inline constexpr std::string_view identity_evidence =
    "SELECT platform_key,creation_evidence FROM local_objects WHERE root_key=?1 AND local_object_id=?2";
inline constexpr std::string_view identity_evidence_and_dirty_state =
    "SELECT platform_key,creation_evidence,dirty_state FROM local_objects WHERE root_key=?1 AND local_object_id=?2";
inline constexpr std::string_view lifecycle_placement_kind =
    "SELECT lifecycle,current_placement,kind FROM local_objects WHERE root_key=?1 AND local_object_id=?2";
inline constexpr std::string_view current_facts =
    "SELECT current_placement,current_size,current_modified_100ns,linked_item_id FROM local_objects"
    " WHERE root_key=?1 AND local_object_id=?2";
inline constexpr std::string_view state_for_mutation =
    "SELECT platform_identity_generation,current_placement,current_size,local_change_sequence,linked_item_id,"
    "lifecycle,dirty_state,last_event_id,kind FROM local_objects WHERE root_key=?1 AND local_object_id=?2";

}  // namespace local_object_read_sql

// The remote base an object was last in step with; all absent for an object
// never in step with one.
struct LocalObjectBaseColumns {
  std::optional<std::int64_t> base_remote_revision;
  std::optional<std::int64_t> base_content_size;
  std::optional<std::string> base_fingerprint;
  std::optional<std::int64_t> base_content_version;

  friend bool operator==(const LocalObjectBaseColumns&, const LocalObjectBaseColumns&) = default;
};

struct JournalFence {
  std::optional<sql::Bytes> journal_id;
  std::optional<std::int64_t> observed_usn;
};

struct LocalObjectAdmissionFacts {
  std::optional<std::string> linked_item_id;
  std::string kind;
  std::int64_t platform_identity_generation = 0;
  std::string current_placement;
  std::optional<std::int64_t> base_remote_revision;
  std::optional<std::int64_t> base_content_version;
  std::optional<std::string> base_fingerprint;
  std::string lifecycle;
  std::string dirty_state;
  std::int64_t current_size = 0;
  std::optional<std::int64_t> base_content_size;
};

struct LocalObjectBaseAndScope {
  std::optional<std::int64_t> base_remote_revision;
  std::optional<std::int64_t> base_content_size;
  std::optional<std::int64_t> base_content_version;
  std::optional<std::string> base_fingerprint;
  std::optional<std::string> linked_scope_id;
};

struct UnreplacedObjectByIdentity {
  sql::Bytes local_object_id;
  std::int64_t local_change_sequence = 0;
  std::string lifecycle;
  std::string dirty_state;
  std::optional<sql::Bytes> journal_id;
  std::optional<std::int64_t> observed_usn;
  std::int64_t platform_identity_generation = 0;
};

struct LocalObjectSummary {
  sql::Bytes platform_key;
  std::int64_t platform_identity_generation = 0;
  std::string current_placement;
  std::int64_t current_size = 0;
  std::int64_t local_change_sequence = 0;
  std::string kind;
  std::string lifecycle;
  std::string dirty_state;
  std::optional<std::string> linked_item_id;
};

struct LocalObjectPresenceProbe {
  sql::Bytes platform_key;
  std::int64_t local_change_sequence = 0;
  bool missing = false;
};

struct LocalObjectIdentityAndBase {
  sql::Bytes platform_key;
  std::int64_t platform_identity_generation = 0;
  std::int64_t creation_evidence = 0;
  std::optional<sql::Bytes> journal_id;
  std::optional<std::int64_t> observed_usn;
  std::string kind;
  std::string lifecycle;
  std::string dirty_state;
  std::optional<std::string> linked_item_id;
  std::optional<std::string> linked_scope_id;
  LocalObjectBaseColumns base;
};

struct LocalObjectIdentityEvidence {
  sql::Bytes platform_key;
  std::uint64_t creation_evidence = 0;
  std::optional<std::string> dirty_state;  // read only by the statement that selects it
};

struct LocalObjectLifecyclePlacementKind {
  std::string lifecycle;
  std::string current_placement;
  std::string kind;
};

struct LocalObjectCurrentFacts {
  std::string current_placement;
  std::int64_t current_size = 0;
  std::int64_t current_modified_100ns = 0;
  std::optional<std::string> linked_item_id;
};

struct LocalObjectStateForMutation {
  std::int64_t platform_identity_generation = 0;
  std::string current_placement;
  std::int64_t current_size = 0;
  std::int64_t local_change_sequence = 0;
  std::optional<std::string> linked_item_id;
  std::string lifecycle;
  std::string dirty_state;
  std::string last_event_id;
  std::string kind;
};

// One reader per row shape above; single columns read with the row's own
// kinds (`base_content_version` as an optional unsigned value).
sql::Result<std::optional<std::uint64_t>> read_optional_unsigned_base_content_version(const sql::Row& row);
sql::Result<JournalFence> read_journal_fence(const sql::Row& row);
sql::Result<LocalObjectAdmissionFacts> read_local_object_admission_facts(const sql::Row& row);
sql::Result<LocalObjectBaseAndScope> read_local_object_base_and_scope(const sql::Row& row);
sql::Result<LocalObjectBaseColumns> read_local_object_base(const sql::Row& row);
sql::Result<UnreplacedObjectByIdentity> read_unreplaced_object_by_identity(const sql::Row& row);
sql::Result<LocalObjectSummary> read_local_object_summary(const sql::Row& row);
sql::Result<LocalObjectPresenceProbe> read_local_object_presence_probe(const sql::Row& row);
sql::Result<LocalObjectIdentityAndBase> read_local_object_identity_and_base(const sql::Row& row);
sql::Result<LocalObjectIdentityEvidence> read_local_object_identity_evidence(const sql::Row& row);
sql::Result<LocalObjectIdentityEvidence> read_local_object_identity_evidence_and_dirty_state(const sql::Row& row);
sql::Result<LocalObjectLifecyclePlacementKind> read_local_object_lifecycle_placement_kind(const sql::Row& row);
sql::Result<LocalObjectCurrentFacts> read_local_object_current_facts(const sql::Row& row);
sql::Result<LocalObjectStateForMutation> read_local_object_state_for_mutation(const sql::Row& row);

}  // namespace velmora::core
