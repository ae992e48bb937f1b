#include "reconciler/native_echo_ack_blocking.h"

#include <string>

#include "store/db/sql.h"

namespace velmora::core {
namespace {

constexpr std::string_view block_sql =
    "UPDATE native_echo_acknowledgements SET ack_state='blocked',attempt_count=attempt_count+1,"
    "native_effects_uncertain=1 WHERE root_key=?1 AND operation_id=?2 AND ack_state='pending'";

}  // namespace

std::expected<void, StoreError> block_native_echo_ack(Reconciler& reconciler, const RootKey& root_key,
                                                      const OperationId& operation_id) {
  // Not a state change of its own: the write below is counted by the store.
  reconciler.native_echo_ack_claims().erase(NativeEchoClaimKey{root_key.text(), operation_id.text()});
  auto changed = reconciler.store().connection().execute(block_sql, {root_key.view(), operation_id.view()});
  if (!changed) return std::unexpected(store_db_failure(StoreOperation::write, changed.error()));
  if (*changed != 1) return refuse_input("native echo acknowledgement is not pending");
  return {};
}

}  // namespace velmora::core
