#include "store/attempts/plan_dispatch_entry.h"

#include <utility>

#include "store/db/sql.h"

namespace velmora::core {

std::expected<DispatchedMutation, DispatchFailure> dispatch_local_mutation_plan_in_transaction(
    StateStore& store, std::string_view root_key, std::string_view operation_id,
    std::optional<std::string_view> context_operation_id) {
  if (!is_sized_text(root_key)) return std::unexpected(DispatchFailure::invalid_input);
  if (context_operation_id && *context_operation_id != operation_id) {
    return std::unexpected(DispatchFailure::invalid_input);
  }
  auto root = RootKey::from(root_key);
  auto operation = OperationId::from(operation_id);
  if (!root || !operation) return std::unexpected(DispatchFailure::invalid_input);

  auto tx = store.connection().begin(sql::TransactionBehavior::immediate);
  if (!tx) return std::unexpected(DispatchFailure::store);
  auto dispatched = dispatch_local_mutation_plan(store, *root, *operation);
  if (!dispatched) {
    tx->abandon();
    return std::unexpected(dispatched.error());
  }
  if (!tx->commit()) return std::unexpected(DispatchFailure::store);
  return std::move(*dispatched);
}

}  // namespace velmora::core
