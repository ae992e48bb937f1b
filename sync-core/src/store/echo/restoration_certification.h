#pragma once

// The open-time proofs of the two local-observation tasks that carry no plan:
// a namespace restoration must undo a finished, handed-off namespace change of
// this store, and a directory-delete cancellation must belong to a folder
// delete plan. Both only read.

#include <expected>
#include <string>
#include <vector>

#include "model/operation/local_mutation_plan.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace sql {
class Connection;
}

// The task row a certification reads, its event ids and envelope decoded.
struct LocalObservationTask {
  std::string root_key;
  std::string operation_id;
  std::string source_event_ids;  // as stored
  std::vector<std::string> event_ids;
  const TaskEnvelope* envelope = nullptr;
};

// Any failed proof, a failing certificate query included, is {migration,
// incompatible_schema}.
std::expected<void, StoreError> certify_namespace_restoration_task(sql::Connection& conn,
                                                                   const LocalObservationTask& task,
                                                                   const NamespaceRestorationV1& restoration);

std::expected<void, StoreError> certify_directory_delete_cancellation_task(sql::Connection& conn,
                                                                           const LocalObservationTask& task,
                                                                           const EncodedCancellation& cancellation);

}  // namespace velmora::core
