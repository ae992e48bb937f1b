#pragma once

// Proofs about the children a folder delete's cancellation pages list: that
// a child delete undid a create the remote service had already echoed (the
// child's `terminal_create`), and, when stored deletion facts are vetted,
// that such a listing still matches the store. Both only read, inside the
// caller's transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "model/operation/local_mutation_plan.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_check_failure.h"
#include "store/db/store_error.h"

namespace velmora::core {

// What proves that a child delete undid a create the remote service had
// already echoed: where the object was, its terminal deletion facts digest
// and the created item it leaves behind.
struct TerminalCreateProof {
  std::string placement;
  Digest32 terminal_deletion_facts_digest{};
  DirectoryDeleteTerminalCreateV1 terminal_create;
};

// The child delete plan (linked, of the active generation) undid a create
// the remote service had already echoed: the object's terminal deletion
// facts (still sealing what they say) show it clean but awaiting that echo,
// gone and unlinked, directly in the deleted folder; the created item
// stands under the echo's parent, whose folder delete is this one and has
// not started. None whenever a fact is missing or differs; failed reads
// {load, sqlite}; a terminal create the builder refuses is invalid input.
std::expected<std::optional<TerminalCreateProof>, StoreError> build_cancelled_child_terminal_create(
    sql::Connection& conn, const RootKey& root_key, std::string_view folder_delete_operation_id,
    const PlatformKey& folder_platform_key, const EncodedPayload& child_plan, std::int64_t authority_generation);

// Exactly one settled cancellation page lists the object with this deletion
// sequence and facts digest, carrying a `terminal_create` whose reservation
// digest binds the created item to the placement's collision key and
// component, and the cancelled child delete still stands as recorded. Any
// mismatch (a placement that does not parse, two listing pages) is false.
// Failures: {migration, sqlite} for a read, {migration, incompatible_schema}
// for a page that does not decode or a generation beyond the store's integers.
std::expected<bool, StoreError> cancelled_directory_delete_covers_object(
    sql::Connection& conn, const RootKey& root_key, const LocalObjectId& local_object_id,
    std::int64_t deletion_sequence, std::span<const std::uint8_t> facts_digest, std::string_view placement);

// Whether a move below the folder (up to 128 levels down) still waits for its
// echo, so the folder's own delete echo cannot settle yet. A failed read is
// `store_failure`.
std::expected<bool, StoreCheckFailure> folder_has_unechoed_descendant_move(StateStore& store,
                                                                           const RootKey& root_key,
                                                                           std::string_view folder_item_id);

}  // namespace velmora::core
