#include "store/operation_tasks/upload_supersession.h"

#include <string>

#include "store/db/store_predicate.h"
#include "store/observations/echo_proof.h"

namespace velmora::core {

std::expected<bool, StoreError> upload_echo_matches_link(StateStore&, const RootKey&, const OperationId&, bool) {
  return false;
}

std::expected<bool, StoreError> namespace_echo_handoff_proven(StateStore& store, const RootKey& root_key,
                                                              const OperationId& operation_id, bool target_succeeded) {
  const std::string statement =
      "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations echo WHERE echo.root_key=?1 AND echo.operation_id=?2 "
      "AND " +
      echo_proof_predicate_sql("echo", target_succeeded, false) + ")";
  return ask_store_predicate(store, statement, {root_key.view(), operation_id.view()});
}

}  // namespace velmora::core
