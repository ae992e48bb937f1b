#include "store/operation_tasks/local_mutation_plan_read.h"

#include <utility>
#include <variant>

#include "model/json/codec.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/operation_tasks/dispatch_rows.h"

namespace velmora::core {

std::string_view word(StoredPlanKind kind) noexcept {
  switch (kind) {
    case StoredPlanKind::plan: return "plan";
    case StoredPlanKind::no_task: return "no_task";
    case StoredPlanKind::other_payload: return "other_payload";
    case StoredPlanKind::invalid_plan: return "invalid_plan";
    case StoredPlanKind::undecodable: return "undecodable";
  }
  return "unknown";
}

std::expected<StoredPlan, StoreError> read_local_mutation_plan(sql::Connection& conn, const RootKey& root_key,
                                                               const OperationId& operation_id,
                                                               StoreOperation operation) {
  auto row = read_task_summary_row(conn, root_key, operation_id.view());
  if (!row) return std::unexpected(store_db_failure(operation, row.error()));
  StoredPlan out;
  if (!*row || (*row)->intent != "reconcile_local_observation" || (*row)->executor_family != "metadata") return out;
  out.source_event_ids = std::move((*row)->source_event_ids);
  auto envelope = json::read<PayloadEnvelope>((*row)->payload);
  if (!envelope) {
    // The plan reader refuses a plan that breaks its rules with its own
    // message; every other failure is a document that cannot be read at all.
    const json::Error& e = envelope.error();
    const bool broken_rules = e.kind == json::ErrorKind::custom && e.message == invalid_plan_message;
    out.kind = broken_rules ? StoredPlanKind::invalid_plan : StoredPlanKind::undecodable;
    return out;
  }
  auto* plan = std::get_if<EncodedPayload>(&envelope->payload);
  if (plan == nullptr) {
    out.kind = StoredPlanKind::other_payload;
    return out;
  }
  out.kind = StoredPlanKind::plan;
  out.plan = std::move(*plan);
  return out;
}

}  // namespace velmora::core
