#pragma once

// Single-row reads of what the store knows about one local file or folder
// beyond its own row: a linked clean file's baseline, a linked object with its
// tree item, link and runtime state, the facts kept before a deletion, an
// accepted delete proposal still waiting for its operation, and one entry of
// the local tree snapshot. They only map columns (storage classes, signs);
// the callers check the values. Each answers nothing for no row.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

// A present, clean, linked file with its link's validated USN and the
// runtime state's base.
struct LinkedFileBaselineRow {
  sql::Bytes local_object_id;
  std::optional<std::int64_t> observed_usn;
  std::optional<std::int64_t> last_validated_usn;
  std::optional<std::int64_t> base_remote_revision;
  std::optional<std::int64_t> base_content_size;
  std::optional<std::string> base_fingerprint;
  std::optional<std::int64_t> base_content_version;
  std::optional<std::int64_t> runtime_base_revision;
  std::optional<std::int64_t> runtime_base_content_version;
  std::optional<std::string> runtime_base_content_fingerprint;
};
// The file linked to `linked_item_id` whose key is both the object's and the
// present link's, the link at `identity_generation`.
sql::Result<std::optional<LinkedFileBaselineRow>> find_clean_linked_file_for_link(sql::Connection& conn,
                                                                               const RootKey& root_key,
                                                                               std::string_view linked_item_id,
                                                                               std::int64_t identity_generation,
                                                                               const PlatformKey& platform_key);

// A local object with its live linked tree item, its link and runtime state.
struct LinkedObjectStateRow {
  sql::Bytes platform_key;
  std::int64_t platform_identity_generation = 0;
  std::string current_placement;
  std::int64_t current_size = 0;
  std::string kind;
  std::string lifecycle;
  std::optional<std::string> linked_item_id;
  std::string linked_scope_id;
  std::string dirty_state;
  std::int64_t local_change_sequence = 0;
  std::string scope_id;
  std::string name;
  sql::Bytes link_token;  // 32 bytes when well formed
  std::int64_t identity_generation = 0;
  std::string link_state;
  std::string placeholder_presence;
  std::int64_t applied_revision = 0;
  std::string local_mutation_state;
  std::string conflict_state;
};
// Only while the tree item is live at `tree_revision`.
sql::Result<std::optional<LinkedObjectStateRow>> load_linked_object_with_item_state(sql::Connection& conn,
                                                                             const RootKey& root_key,
                                                                             const LocalObjectId& local_object_id,
                                                                             std::int64_t tree_revision);

struct PreDeletionFactsRow {
  std::string lifecycle;
  std::string dirty_state;
  std::int64_t platform_identity_generation = 0;
  std::optional<std::string> linked_item_id;
  std::optional<std::string> linked_scope_id;
  std::optional<std::int64_t> base_remote_revision;
  std::optional<std::int64_t> base_content_version;
  std::optional<std::string> base_fingerprint;
  std::string current_placement;
};
sql::Result<std::optional<PreDeletionFactsRow>> load_pre_deletion_facts_row(sql::Connection& conn,
                                                                           const RootKey& root_key,
                                                                           const LocalObjectId& local_object_id);

struct AcceptedDeleteProposalRow {
  std::string proposal_id;
  std::string event_id;
  std::int64_t local_change_sequence = 0;  // the object's
  std::int64_t sequence = 0;               // the proposal's
  bool is_folder = false;
};
// The accepted delete proposal of a present, clean file or folder that nothing
// has acted on yet: its pending deleted observation still describes the
// object exactly, no task lists that observation, no snapshot or echo
// expectation of the object came at or after it (nor any unsettled echo), and
// a file's proposal carries no directory delete seal.
sql::Result<std::optional<AcceptedDeleteProposalRow>> load_accepted_delete_proposal_row(
    sql::Connection& conn, const RootKey& root_key, const LocalObjectId& local_object_id);

struct LocalTreeEntryRow {
  std::string local_identity;
  std::string kind;
  std::uint64_t size = 0;
  std::uint64_t modified_unix_ms = 0;
  bool missing = false;
  std::string last_scan_id;
};
sql::Result<std::optional<LocalTreeEntryRow>> load_local_tree_entry_row(sql::Connection& conn,
                                                                       const RootKey& root_key,
                                                                       std::string_view relative_path);

}  // namespace velmora::core
