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
#include <string_view>

#include "item_state/identity.h"
#include "operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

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
