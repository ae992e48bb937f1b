#pragma once

// Where a local file stands on its way to an upload, as the next step of
// that way needs to find it: each question is one statement that returns a
// row only while the file is exactly as the previous step left it.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace upload_candidate_sql {
// ?1 root, ?2 platform key, ?3 identity generation, ?4 creation evidence,
// ?5 modification time, ?6 size, ?7 journal id, ?8 USN, ?9 the stable
// parent's key (hex), ?10 its creation time, ?11 its kind.
extern const std::string_view unplanned_new_file;
// ?1 root, ?2 object id, ?3 platform key, ?4 identity generation, ?5 the
// object's change sequence.
extern const std::string_view unplanned_creation_entry;
}  // namespace upload_candidate_sql

// A new file as the watcher or a scan last saw it, by the identity and
// facts of that observation and the folder it sits in.
struct NewFileObservation {
  PlatformKey platform_key;
  std::int64_t platform_identity_generation = 0;
  std::int64_t creation_evidence = 0;
  std::int64_t modified_100ns = 0;
  std::int64_t size = 0;
  std::array<std::uint8_t, 8> journal_id{};
  std::int64_t observed_usn = 0;
  std::string_view stable_parent_key_hex;
  std::int64_t stable_parent_creation_100ns = 0;
  std::string_view stable_parent_kind;  // "root_anchor" or "platform_directory"
};

struct UnplannedNewFile {
  std::string event_id;
  sql::Bytes local_object_id;
  std::int64_t sequence = 0;
  std::string current_placement;
};

// The never-linked file (no item, no scope, no base) whose one current
// observation matches exactly and is still unplanned: nothing newer, no
// snapshot, echo, proposal or task for it yet. Absent is none; a failing
// read is {load, sqlite}. Writes nothing.
std::expected<std::optional<UnplannedNewFile>, StoreError> find_unplanned_new_file(StateStore& store,
                                                                                  const RootKey& root_key,
                                                                                  const NewFileObservation& file);

// The unplanned observation of an unlinked file at its current change
// sequence, with the file's current facts, under the root's active authority.
struct UnlinkedCreatedFileFacts {
  std::string event_id;
  std::int64_t current_size = 0;
  std::int64_t current_modified_100ns = 0;
  std::int64_t creation_evidence = 0;
  std::optional<std::int64_t> observed_usn;
  std::optional<sql::Bytes> journal_id;
  std::string current_placement;
  std::int64_t active_authority_generation = 0;

  friend bool operator==(const UnlinkedCreatedFileFacts&, const UnlinkedCreatedFileFacts&) = default;
};
// The event id is selected twice (columns 0 and 7); the record keeps column 0.
sql::Result<UnlinkedCreatedFileFacts> map_unlinked_created_file_facts(const sql::Row& row);

// The entry is the file's creation, or a later change of a file whose
// creation is itself still unplanned. Absent is none; a failing read is
// {load, sqlite}. Writes nothing.
std::expected<std::optional<UnlinkedCreatedFileFacts>, StoreError> find_unplanned_creation_entry(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id,
    const PlatformKey& platform_key, std::int64_t platform_identity_generation, std::int64_t local_change_sequence);

}  // namespace velmora::core
