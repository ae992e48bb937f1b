#include "store/roots/folder_create_in_flight.h"

#include <utility>
#include <variant>

#include "model/json/parse.h"
#include "model/operation/local_mutation_plan.h"
#include "model/operation/payload_checks.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/db/row_columns.h"
#include "store/echo/handoff_dependencies.h"
#include "store/observations/local_mutation_reservation.h"
#include "store/roots/operation_reads.h"

namespace velmora::core {

namespace folder_create_sql {
const std::string_view in_flight_folder_create =
    "SELECT source.operation_id,source.payload,object.local_change_sequence,object.platform_identity_generation,"
    "authority.active_authority_generation,target.operation_id FROM local_objects AS object"
    " JOIN local_observation_journal AS entry ON entry.root_key=object.root_key AND entry.event_id=object.last_event_id"
    " JOIN operation_tasks AS source ON source.root_key=entry.root_key"
    " AND source.operation_id=entry.planned_operation_id"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=object.root_key"
    " AND echo.operation_id=source.operation_id AND echo.local_object_id=object.local_object_id"
    " AND echo.sequence=entry.sequence"
    " JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=echo.root_key"
    " AND handoff.source_operation_id=echo.operation_id AND handoff.authority_generation=echo.authority_generation"
    " JOIN operation_tasks AS target ON target.root_key=handoff.root_key"
    " AND target.operation_id=handoff.mutation_operation_id"
    " JOIN operation_attempts AS source_attempt ON source_attempt.root_key=source.root_key"
    " AND source_attempt.operation_id=source.operation_id"
    " AND source_attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=source.root_key AND latest.operation_id=source.operation_id)"
    " JOIN operation_attempts AS target_attempt ON target_attempt.root_key=target.root_key"
    " AND target_attempt.operation_id=target.operation_id"
    " AND target_attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=target.root_key AND latest.operation_id=target.operation_id)"
    " JOIN root_authority_state AS authority ON authority.root_key=object.root_key"
    " WHERE object.root_key=?1 AND object.local_object_id=?2 AND object.kind='folder'"
    " AND object.lifecycle='present' AND object.dirty_state='dirty' AND object.linked_item_id IS NULL"
    " AND object.linked_scope_id IS NULL AND object.base_remote_revision IS NULL"
    " AND object.base_content_size IS NULL AND object.base_fingerprint IS NULL"
    " AND object.base_content_version IS NULL"
    // The folder's current observation is its creation, planned and seen
    // exactly as the folder is now.
    " AND entry.local_object_id=object.local_object_id AND entry.sequence=object.local_change_sequence"
    " AND entry.kind='created' AND entry.source IN ('watcher_scan','initial_scan') AND entry.status='planned'"
    " AND entry.suppression_operation_id IS NULL AND entry.before_placement IS NULL"
    " AND entry.observed_platform_key=object.platform_key"
    " AND entry.observed_generation=object.platform_identity_generation"
    " AND entry.observed_creation_evidence=object.creation_evidence"
    " AND entry.observed_journal_id IS object.journal_id AND entry.observed_usn=object.observed_usn"
    " AND object.observed_usn>0 AND entry.observed_size=object.current_size"
    " AND entry.observed_modified_100ns=object.current_modified_100ns"
    " AND entry.after_placement=object.current_placement"
    // The create's echo, untouched, under the active authority.
    " AND echo.expected_mutation_kind='folder_create' AND echo.expected_item_kind='folder'"
    " AND echo.expected_item_id IS NULL AND echo.expected_revision IS NULL AND echo.expected_parent_item_id=?3"
    " AND echo.expected_placement=object.current_placement AND echo.response_state='pending'"
    " AND echo.scan_state='pending' AND echo.echo_state='pending' AND echo.authoritative_echo_revision IS NULL"
    " AND echo.authority_generation=authority.active_authority_generation"
    // The plan finished by handing off; the mutation has not run to its end.
    " AND source.intent='reconcile_local_observation' AND source.executor_family='metadata'"
    " AND json_extract(source.payload,'$.execution_binding')='durable'"
    " AND EXISTS(SELECT 1 FROM json_each(source.source_event_ids) AS listed WHERE listed.value=entry.event_id)"
    " AND source_attempt.state='succeeded' AND source_attempt.failure_category IS NULL"
    " AND target.intent='create_remote_folder' AND target.executor_family='mutation'"
    " AND json_extract(target.payload,'$.execution_binding')='durable' AND target.expected_revision IS NULL"
    " AND target.source_event_ids=source.source_event_ids AND json_array_length(target.affected_identities)=1"
    " AND json_extract(target.affected_identities,'$[0]')=?3"
    " AND json_extract(target.payload,'$.payload.MutationEchoHandoffV1.source_operation_id')=source.operation_id"
    " AND ((target_attempt.state IN ('pending','runnable','running') AND target_attempt.failure_category IS NULL)"
    " OR (target_attempt.state='waiting_retry' AND target_attempt.failure_category='offline'))"
    " AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS newer WHERE newer.root_key=object.root_key"
    " AND newer.local_object_id=object.local_object_id AND newer.sequence>entry.sequence)"
    " AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS proposal WHERE proposal.root_key=object.root_key"
    " AND proposal.local_object_id=object.local_object_id) LIMIT 1";
}  // namespace folder_create_sql

namespace {

struct InFlightRow {
  std::string source_operation_id;
  std::string source_payload;
  std::int64_t local_change_sequence = 0;
  std::int64_t platform_identity_generation = 0;
  std::optional<std::int64_t> active_authority_generation;
  std::string target_operation_id;
};

sql::Result<InFlightRow> read_in_flight_row(const sql::Row& row) {
  InFlightRow r;
  return sql::RowColumns(row)(r.source_operation_id)(r.source_payload)(r.local_change_sequence)(
             r.platform_identity_generation)(r.active_authority_generation)(r.target_operation_id)
      .finish(std::move(r));
}

std::uint64_t counted(std::int64_t v) { return v < 1 ? 0 : static_cast<std::uint64_t>(v); }

// The plan creates exactly this folder, at its current sequence and
// identity, under the authority still active.
bool plan_describes_folder(const EncodedPayload& plan, const LocalObjectId& id, const InFlightRow& row) {
  const auto* lane = std::get_if<UnlinkedLane>(&plan.lane);
  std::optional<std::uint64_t> active;
  if (row.active_authority_generation) active = counted(*row.active_authority_generation);
  return validate_encoded_payload(plan) && plan.local_object_id == id &&
         plan.terminal_sequence == counted(row.local_change_sequence) &&
         plan.identity_generation == counted(row.platform_identity_generation) &&
         plan.source_authority_generation == active && plan.draft_intent == LocalMutationKind::create_folder &&
         plan.object_kind == ItemKind::folder && lane && lane->local_object_id == id;
}

std::unexpected<StoreError> dispatch_store_failure() {
  return std::unexpected(StoreError::db(StoreOperation::load, StoreErrorKind::sqlite));
}

}  // namespace

std::expected<bool, StoreError> folder_create_in_flight(StateStore& store, const RootKey& root_key,
                                                        const LocalObjectId& local_object_id,
                                                        const ReservationParent& reservation) {
  auto row = sql::optional_row(store.connection().query_single_row(
      folder_create_sql::in_flight_folder_create,
      {root_key.view(), local_object_id.bytes(), reservation.parent_item_id},
      &read_in_flight_row, sql::Caching::uncached));
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  if (!*row) return false;
  const InFlightRow& r = **row;

  if (!json::parse(r.source_payload)) {
    return std::unexpected(StoreError::invalid_stored_data("folder create plan payload is not JSON"));
  }
  auto payload = read_payload_envelope_json(r.source_payload, PayloadEnvelopeName::stored_payload_envelope);
  const auto* plan = payload ? std::get_if<EncodedPayload>(&*payload) : nullptr;
  if (!plan || !plan_describes_folder(*plan, local_object_id, r)) return false;

  auto source = OperationId::from(r.source_operation_id);
  if (!source) return false;
  if (auto held = check_local_mutation_reservation(store, root_key, *source, *plan, local_object_id, reservation);
      !held) {
    if (held.error() == DispatchFailure::store) return dispatch_store_failure();
    return false;
  }

  auto target = OperationId::from(r.target_operation_id);
  if (!target) return std::unexpected(StoreError::invalid_stored_data("folder create target operation id"));
  auto satisfied = operation_dependencies_satisfied(store, root_key, *target);
  if (!satisfied) {
    if (satisfied.error() == DispatchFailure::store) return dispatch_store_failure();
    return false;
  }
  auto listed = list_operation_dependencies(store.connection(), root_key, target->view(), 129);
  if (!listed) return std::unexpected(store_db_failure(StoreOperation::load, listed.error()));
  return *satisfied == *listed;
}

}  // namespace velmora::core
