#pragma once

// Just before a handed-off remote rename, move, delete or folder create is
// sent, the store re-reads every fact its plan rests on (authority, hand-off,
// echo, both tasks, dependencies, attempts, local object, consumed journal
// events, parent and target items, name reservation) and authorises the
// request only when they all still agree with one another and with it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "model/digest.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_check_failure.h"

namespace velmora::core {

struct NamespaceDispatchRequest {
  OperationId operation_id;  // the remote mutation operation the hand-off names
  std::int64_t attempt_number = 0;
  std::int64_t lease_generation = 0;
  Digest32 dispatch_ticket{};  // not interpreted: it only enters the digest and the result
};

// Derived from the echo's expected mutation kind; the numbers are stored
// inside digests.
enum class NamespaceMutationKind : std::uint8_t { folder_create = 0, rename = 1, move = 2, delete_item = 3 };

struct NamespaceDispatchAuthorization {
  std::optional<std::int64_t> expected_revision;  // none for a folder create
  NamespaceDispatchRequest request;
  RootKey root_key;
  std::optional<std::vector<std::string>> source_placement;  // none for a folder create
  std::optional<std::vector<std::string>> target_placement;  // none for a delete
  std::optional<std::string> expected_item_id;
  std::optional<std::string> expected_parent_item_id;
  std::optional<std::string> selected_name;  // none for a delete
  std::optional<std::string> collision_key;  // none for a delete
  Digest32 dispatch_digest{};
  std::int64_t authority_generation = 0;
  Digest32 client_mutation_id{};
  std::int64_t sequence = 0;
  bool is_folder = false;
  bool is_folder_delete = false;
  bool directory_delete_proven = false;  // a folder delete whose absence is proven
  NamespaceMutationKind mutation_kind = NamespaceMutationKind::folder_create;
};

// A negative `now_unix_ms` or a zero attempt number is `invalid` before the
// database is touched. Runs in its own immediate transaction, committed after
// a success and rolled back after any refusal; writes nothing. Refusals:
// `refused` for a missing row or any disagreement, `precondition_failed` for
// an echo no longer pending or of another authority generation, `invalid`
// when the target item's runtime base no longer equals the plan's base,
// `store_failure` for a database failure (a failed commit included); the
// dependency and placement services' kinds pass unchanged.
std::expected<NamespaceDispatchAuthorization, StoreCheckFailure> authorize_namespace_dispatch(
    StateStore& store, const RootKey& root_key, const NamespaceDispatchRequest& request, std::int64_t now_unix_ms);

// The checks alone, inside the caller's transaction.
std::expected<NamespaceDispatchAuthorization, StoreCheckFailure> check_namespace_dispatch(
    StateStore& store, const RootKey& root_key, const NamespaceDispatchRequest& request, std::int64_t now_unix_ms);

}  // namespace velmora::core
