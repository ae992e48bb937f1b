#include "store/echo/receipt_followups.h"

#include "store/db/lent_store.h"
#include "store/echo/echo_bind_followups.h"
#include "store/echo/echo_followup_decision.h"
#include "store/echo/settled_update_chain.h"

namespace velmora::core {

std::expected<bool, StoreError> file_create_followup_updates(sql::Connection&, const RootKey&, const OperationId&) {
  return false;
}

std::expected<bool, StoreError> echo_followup_pending(sql::Connection& conn, const RootKey& root_key,
                                                      const OperationId& operation_id) {
  return run_on_lent_store(conn,
                           [&](StateStore& store) { return echo_followup_pending(store, root_key, operation_id); });
}

std::expected<bool, StoreError> file_update_followup_uploads(sql::Connection& conn, const RootKey& root_key,
                                                             const OperationId& operation_id) {
  return run_on_lent_store(
      conn, [&](StateStore& store) { return file_update_followup_uploads(store, root_key, operation_id); });
}

std::expected<bool, StoreError> settled_update_chain_head(sql::Connection& conn, const RootKey& root_key,
                                                          const OperationId& operation_id) {
  return run_on_lent_store(
      conn, [&](StateStore& store) { return settled_update_chain_proven(store, root_key, operation_id); });
}

std::expected<bool, StoreError> check_echo_bind_obligations(sql::Connection& conn, const RootKey& root_key,
                                                            const OperationId& operation_id) {
  return run_on_lent_store(
      conn, [&](StateStore& store) { return check_echo_bind_obligations(store, root_key, operation_id); });
}

}  // namespace velmora::core
