#include "store/observations/local_mutation_reservation.h"

#include "store/operation_tasks/dispatch_lookups.h"

namespace velmora::core {

namespace {

constexpr std::string_view parent_folder_in_scope_sql =
    "SELECT EXISTS(SELECT 1 FROM sync_tree_items AS tree JOIN sync_scopes AS scope "
    "ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id "
    "WHERE tree.root_key=?1 AND tree.item_id=?2 AND tree.scope_id=?3 AND tree.kind='folder' "
    "AND tree.tombstone=0 AND scope.role IN ('owner','collaborator'))";

std::expected<void, DispatchFailure> require(const std::expected<bool, StoreError>& answer) {
  if (!answer) return std::unexpected(DispatchFailure::store);
  if (!*answer) return std::unexpected(DispatchFailure::not_ready);
  return {};
}

}  // namespace

std::expected<void, DispatchFailure> check_local_mutation_reservation(StateStore& store, const RootKey& root_key,
                                                                      const OperationId& operation_id,
                                                                      const EncodedPayload& plan,
                                                                      const LocalObjectId& local_object_id,
                                                                      const ReservationParent& parent) {
  auto in_scope = store.connection().query_i64(parent_folder_in_scope_sql,
                                               {root_key.view(), parent.parent_item_id, parent.scope_id},
                                               sql::Caching::uncached);
  if (!in_scope) return std::unexpected(DispatchFailure::store);
  if (*in_scope == 0) return std::unexpected(DispatchFailure::not_ready);
  const NameSlot slot{parent.scope_id, parent.parent_item_id, parent.collision_key, parent.component};
  if (auto held = require(local_object_reservation_exists(store, root_key, slot, local_object_id)); !held) {
    return held;
  }
  if (!plan.reservation_binding_digest) return std::unexpected(DispatchFailure::not_ready);
  return require(
      operation_reservation_binding_recorded(store, root_key, operation_id.view(), *plan.reservation_binding_digest));
}

}  // namespace velmora::core
