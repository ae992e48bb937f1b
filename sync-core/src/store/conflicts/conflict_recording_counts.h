#pragma once

// The numbers a remote conflict is recorded against: where the item's
// conflict stands, whether the conflict's apply operation is queued, running
// or committed, whether the conflict already owns a name, and whether
// anything still refers to the remote change. Each is one fixed statement
// whose answer is column 0 of its first row; the caller compares it with
// what it expects (as a rule 0 or 1). Failures are the library's own,
// unchanged; nothing is written.

#include <cstdint>
#include <optional>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

// The revision of an in-flight checkpoint of the apply operation below
// `revision_bound`, while its conflict applies the remote original (the
// first such row); nothing when there is none.
sql::Result<std::optional<std::int64_t>> in_flight_original_apply_revision(sql::Connection& conn,
                                                                           const RootKey& root_key,
                                                                           std::string_view apply_operation_id,
                                                                           std::int64_t revision_bound);

// Where the item's runtime state stands, as one key.
struct ConflictStateKey {
  std::string_view item_id;
  std::int64_t pending_revision = 0;
  std::int64_t local_change_sequence = 0;
};

// The item is in `conflict_state` waiting on a metadata change only, with a
// complete base: 1, else 0.
sql::Result<std::int64_t> metadata_pending_conflict_count(sql::Connection& conn, const RootKey& root_key,
                                                          std::string_view conflict_state,
                                                          const ConflictStateKey& key);

struct ConflictBase {
  std::int64_t revision = 0;
  std::int64_t content_version = 0;
  std::string_view content_fingerprint;
};
// The item is in `conflict_state` on exactly this base: 1, else 0.
sql::Result<std::int64_t> conflict_base_state_count(sql::Connection& conn, const RootKey& root_key,
                                                    std::string_view conflict_state, const ConflictStateKey& key,
                                                    const ConflictBase& base);

// Where the conflict's name is expected: under the parent item id of one
// placement, the parent identity of another, or the item's tree parent.
struct ConflictNameSlot {
  std::string_view scope_id;
  std::string_view selected_placement_json;  // "selected_name", "collision_key"
  std::string_view item_id;
  std::optional<std::string_view> parent_item_placement_json;  // "parent_item_id"
  std::optional<std::string_view> parent_identity_placement_json;  // "parent_identity"
};
// 1 when the conflict owns exactly one reservation and it holds this slot.
sql::Result<std::int64_t> conflict_reservation_count(sql::Connection& conn, const RootKey& root_key,
                                                     std::string_view conflict_id, const ConflictNameSlot& slot);

// The ways the item is applying the remote original at this revision under
// the apply operation: in-flight checkpoints of a running or retrying
// attempt (the revision is both the pending and the checkpoint's).
sql::Result<std::int64_t> applying_original_checkpoint_count(sql::Connection& conn, const RootKey& root_key,
                                                             std::string_view apply_operation_id,
                                                             const ConflictStateKey& key);
// Committed applications of the remote original at this revision, the
// item's conflict cleared and applied at or past it.
sql::Result<std::int64_t> committed_original_apply_count(sql::Connection& conn, const RootKey& root_key,
                                                         std::string_view item_id,
                                                         std::string_view apply_operation_id, std::int64_t revision);
// 1 when the operation's latest attempt is pending or runnable and it has
// no remote-apply checkpoint at all.
sql::Result<std::int64_t> unstarted_latest_attempt_count(sql::Connection& conn, const RootKey& root_key,
                                                         std::string_view operation_id);
// In-flight checkpoints of the item at the revision written by the
// operation's latest attempt while it runs or waits to retry.
sql::Result<std::int64_t> in_flight_apply_checkpoint_count(sql::Connection& conn, const RootKey& root_key,
                                                           std::string_view operation_id, std::string_view item_id,
                                                           std::int64_t revision);
// Committed checkpoints of the item at the revision written by the
// operation's latest attempt, which succeeded.
sql::Result<std::int64_t> committed_apply_checkpoint_count(sql::Connection& conn, const RootKey& root_key,
                                                           std::string_view operation_id, std::string_view item_id,
                                                           std::int64_t revision);
// 1 when the item records a "detected" conflict at this key.
sql::Result<std::int64_t> detected_conflict_state_count(sql::Connection& conn, const RootKey& root_key,
                                                        const ConflictStateKey& key);

// Rows anywhere that already refer to the new conflict or to its remote
// change: its reservations and generations, the item's remote-apply
// checkpoints, and the operation and plan tasks that touch the item and come
// from the change, with their dependencies, attempts, receipts and
// checkpoints. A task whose affected list is not an array, or is longer than
// 64, touches every item. Recording the conflict needs 0.
sql::Result<std::int64_t> conflict_footprint_count(sql::Connection& conn, const RootKey& root_key,
                                                   std::string_view conflict_id, std::int64_t remote_change_sequence,
                                                   std::string_view item_id);

// 1 when the item is a root identity of the scope and a live folder there.
sql::Result<std::int64_t> live_scope_root_folder_exists(sql::Connection& conn, const RootKey& root_key,
                                                        std::string_view scope_id, std::string_view item_id);

// Active recovery registrations with a directory, counted only on a root
// registered on Windows, plus 1 when the recovery owner holds exactly this
// name slot.
struct RecoveryNameSlot {
  std::string_view scope_id;
  std::string_view parent_identity;
  std::string_view collision_key;
  std::string_view recovery_owner_id;
  std::string_view selected_name;
};
sql::Result<std::int64_t> recovery_root_and_reservation_count(sql::Connection& conn, const RootKey& root_key,
                                                              const RecoveryNameSlot& slot);

}  // namespace velmora::core
