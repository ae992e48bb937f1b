#pragma once

// Settling a local rename, move or delete whose remote mutation was held
// back: when the server still shows the item as it was before the local
// change, a namespace restoration is planned that puts the local item back;
// otherwise the expected echo is given up as conflicted and the mutation is
// handed to reconciliation.

#include <cstdint>
#include <expected>
#include <optional>

#include "model/digest.h"
#include "model/operation/identifier.h"
#include "model/operation/namespace_restoration_digests.h"
#include "model/operation/remote_item_record.h"
#include "store/operation_store/journal_namespace_undo.h"
#include "store/operation_store/namespace_restoration_proof.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The plan id every restoration task is written under.
inline constexpr std::string_view namespace_restoration_plan_id = "namespace-permission-restoration-v1";
// A user's undo is named by this prefix and the undone plan's operation id.
inline constexpr std::string_view namespace_undo_operation_prefix = "namespace-undo:";

enum class NamespaceHandoffOutcome : std::uint8_t { none, restoration_planned, conflicted };

// A remote record met against the held-back hand-offs, inside the caller's
// transaction. Exactly one must match. A record showing the item as it was
// before the local change plans its restoration and relabels the mutation's
// block "namespace_restoration_required"; any other record of that item
// conflicts the echo at the record's revision, blocks the mutation for
// reconciliation and blocks the planning journal entry. Every row count of
// those updates is checked ("invalid_transition"), so a hand-off that moved
// between listing and update fails the whole call.
std::expected<NamespaceHandoffOutcome, StoreError> reconcile_namespace_handoff_record(StateStore& store,
                                                                                      const RootKey& root_key,
                                                                                      const RemoteItemRecord& record);

// Writes the restoration task of the hand-off to `mutation_operation_id`
// when its source facts still describe a clean item that was renamed, moved
// or deleted locally and nothing else; false when they do not. With an undo
// snapshot the restoration is the user's undo ("namespace-undo:" and the
// plan's id) and must rest on the selected observation; otherwise its id is
// derived from the payload, so planning it twice repeats the same task.
// Inside the caller's transaction.
std::expected<bool, StoreError> plan_namespace_restoration(StateStore& store, const RootKey& root_key,
                                                           const OperationId& mutation_operation_id,
                                                           std::uint64_t authority_generation,
                                                           const std::optional<Digest32>& undo_snapshot);

struct NamespaceUndoRequest {
  NamespaceUndoSelection selection;
  Digest32 selection_digest{};
  Digest32 undo_snapshot{};
};

// The user's undo of a held-back letter-case rename: the candidate is
// reloaded and must carry the same selection digest, the restoration is
// planned and committed in a transaction of its own, and then started. None
// when there is nothing to undo (nothing is written then).
std::expected<std::optional<PreparedNamespaceRestoration>, StoreError> undo_namespace_change(
    StateStore& store, const RootKey& root_key, const NamespaceUndoRequest& request,
    const RestorationCallerGenerations& generations, std::int64_t now_unix_ms);

}  // namespace velmora::core
