#pragma once

// Walks over a local object's journal that decide whether a run of renames is
// nothing but an office editor's temporary-file renames around a hand-off,
// so the file is treated as handed to the editor instead of renamed by the
// user. Read-only, inside the caller's transaction; pages of 32 entries.
//
// Start sequences are exclusive, upper sequences inclusive (none: no bound).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// One journal entry of a local object as a walk reads it, with its rename
// proposal if any (placements absent without one) and the statement's
// verdict whether it is a qualifying rename step (absent when the verdict
// came out NULL).
struct RenameStepRow {
  std::int64_t sequence = 0;
  std::optional<std::string> source_placement;
  std::optional<std::string> destination_placement;
  std::optional<bool> step_qualifies;
};
sql::Result<RenameStepRow> map_rename_step_row(const sql::Row& row);

// The same with the remote-apply lease and checkpoint facts the proposal's
// hand-off names (all absent without one); a negative target generation
// fails the read.
struct HandoffRenameStepRow {
  RenameStepRow step;
  std::optional<sql::Bytes> target_root_tag;
  std::optional<sql::Bytes> target_file_identity;
  std::optional<sql::Bytes> link_token;
  std::optional<std::uint64_t> target_identity_generation;
};
sql::Result<HandoffRenameStepRow> map_handoff_rename_step_row(const sql::Row& row);

struct RenamePlacementPair {
  std::string source_placement;
  std::string destination_placement;
};
sql::Result<RenamePlacementPair> map_rename_placement_pair(const sql::Row& row);

// The collecting reads behind the walks below: every row of the statement
// in sequence order (at most 32 steps after `after_sequence`, up to
// `last_sequence` when given; at most two placement pairs), or the first
// failure with nothing kept.
sql::Result<std::vector<HandoffRenameStepRow>> collect_handoff_rename_steps(
    sql::Connection& conn, std::string_view root_key, std::span<const std::uint8_t> local_object,
    std::int64_t after_sequence, std::optional<std::int64_t> last_sequence);
// `unhanded_floor`: a proposal without a hand-off counts only above it.
sql::Result<std::vector<RenameStepRow>> collect_rename_chain_steps(
    sql::Connection& conn, std::string_view root_key, std::span<const std::uint8_t> local_object,
    std::int64_t after_sequence, std::optional<std::int64_t> last_sequence, std::string_view origin_proposal_id,
    std::int64_t unhanded_floor, std::optional<std::string_view> pending_proposal_id);
// The rename behind a remote refresh handed off to an editor.
sql::Result<std::vector<RenamePlacementPair>> collect_rename_placement_pairs(sql::Connection& conn,
                                                                            std::string_view root_key,
                                                                            std::string_view operation_id);

// Renames the system refused while the file was handed to an editor: the
// steps run from `first_sequence` up to `end_sequence` minus one.
struct RejectedRenameSteps {
  std::int64_t first_sequence = 0;
  std::int64_t end_sequence = 0;
};

// The unbroken run of rejected, cancelled temporary-file renames of earlier
// hand-offs right after `after_sequence`; none when there is none or any entry
// of the range does not qualify. A hand-off lease whose target file identity
// is not a placeholder identity blob is invalid stored data.
std::expected<std::optional<RejectedRenameSteps>, StoreError> load_rejected_rename_steps(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object, std::int64_t after_sequence,
    std::optional<std::int64_t> last_sequence);

// The sequence after the editor's temporary renames that follow
// `after_sequence`, counted from the origin (the rename that carried the
// hand-off, `origin_proposal_id` at `origin_sequence`); the after sequence
// plus one when there are none. None when the run breaks: a gap, or an entry
// that is not such a rename or is owned by other work. `pending_proposal_id`
// lets one still pending rename count as a step.
std::expected<std::optional<std::int64_t>, StoreError> load_rename_journal_chain(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object, std::int64_t after_sequence,
    std::optional<std::int64_t> last_sequence, std::string_view origin_proposal_id, std::int64_t origin_sequence,
    std::optional<std::string_view> pending_proposal_id);

// Yes when the refresh `operation_id` was handed to an editor and exactly one
// accepted rename carries that hand-off: the editor's temporary-file rename
// of the very file the lease protected, journalled as the platform saw it.
std::expected<bool, StoreError> load_remote_relocation_rename(StateStore& store, const RootKey& root_key,
                                                              std::string_view operation_id);

}  // namespace velmora::core
