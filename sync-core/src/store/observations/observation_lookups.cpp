#include "store/observations/observation_lookups.h"

#include "store/db/store_predicate.h"

namespace velmora::core {

namespace {

constexpr std::string_view unsettled_later_observation_sql =
    "SELECT EXISTS(SELECT 1 FROM local_observation_journal WHERE root_key=?1 AND local_object_id=?2 AND sequence>?3 "
    "AND status NOT IN ('settled','suppressed'))";
constexpr std::string_view earlier_planned_creation_sql =
    "SELECT EXISTS(SELECT 1 FROM local_observation_journal WHERE root_key=?1 AND local_object_id=?2 "
    "AND kind='created' AND sequence<?3 AND planned_operation_id=?4 AND status='planned')";
// The settled form needs the upload's latest attempt to be a leased retry
// that succeeded after its receipt was reconciled at the echo's revision.
constexpr std::string_view observation_planned_for_source_sql =
    "SELECT EXISTS(SELECT 1 FROM local_observation_journal AS journal "
    "JOIN operation_attempts AS source_attempt ON source_attempt.root_key=journal.root_key "
    "AND source_attempt.operation_id=journal.planned_operation_id "
    "WHERE journal.root_key=?1 AND journal.planned_operation_id=?2 AND journal.local_object_id=?3 "
    "AND journal.sequence=?4 "
    "AND (journal.status='planned' OR (?6 AND journal.status='settled' "
    "AND EXISTS(SELECT 1 FROM mutation_echo_expectations echo JOIN mutation_receipts receipt USING(root_key,operation_id) "
    "JOIN operation_attempts upload_attempt USING(root_key,operation_id) "
    "WHERE echo.root_key=journal.root_key AND echo.operation_id=?5 "
    "AND echo.local_object_id=journal.local_object_id AND echo.sequence=journal.sequence "
    "AND echo.expected_mutation_kind='file_update' AND echo.echo_state='echoed' AND echo.response_state='responded' "
    "AND receipt.state='reconciled' AND receipt.content_version>0 "
    "AND receipt.authoritative_echo_revision=echo.authoritative_echo_revision "
    "AND upload_attempt.state='succeeded' AND upload_attempt.failure_category IS NULL "
    "AND upload_attempt.finished_unix_ms IS NOT NULL AND upload_attempt.attempt_number>0 "
    "AND upload_attempt.lease_generation>0 "
    "AND upload_attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts latest "
    "WHERE latest.root_key=echo.root_key AND latest.operation_id=echo.operation_id)))) "
    "AND source_attempt.attempt_number=0 AND source_attempt.state='succeeded' "
    "AND source_attempt.lease_generation IS NULL AND source_attempt.started_unix_ms IS NULL "
    "AND source_attempt.finished_unix_ms=0 AND source_attempt.retry_count=0 AND source_attempt.checkpoint_revision=0 "
    "AND source_attempt.failure_category IS NULL "
    "AND NOT EXISTS(SELECT 1 FROM operation_attempts AS other WHERE other.root_key=source_attempt.root_key "
    "AND other.operation_id=source_attempt.operation_id AND other.attempt_number<>0) "
    "AND (SELECT COUNT(*) FROM operation_dependencies AS dependency WHERE dependency.root_key=?1 "
    "AND dependency.operation_id=?5)=1 "
    "AND EXISTS(SELECT 1 FROM operation_dependencies AS dependency WHERE dependency.root_key=?1 "
    "AND dependency.operation_id=?5 AND dependency.depends_on_operation_id=?2))";
constexpr std::string_view completed_proposal_settled_sql =
    "SELECT EXISTS(SELECT 1 FROM preoperation_proposals p "
    "JOIN local_observation_journal journal ON journal.root_key=p.root_key AND journal.event_id=p.event_id "
    "AND journal.local_object_id=p.local_object_id AND journal.sequence=p.sequence "
    "JOIN mutation_echo_expectations echo ON echo.root_key=p.root_key AND echo.operation_id=p.operation_id "
    "WHERE p.root_key=?1 AND p.local_object_id=?2 AND p.operation_id=?3 "
    "AND p.proposal_kind=echo.expected_mutation_kind AND p.decision_state='accepted' "
    "AND p.completion_state='completed' AND p.sequence=echo.sequence "
    "AND p.source_placement=journal.before_placement AND p.destination_placement=journal.after_placement "
    "AND p.destination_placement=echo.expected_placement "
    "AND p.sealed_upload_operation_id IS NULL AND p.sealed_upload_attempt_number IS NULL "
    "AND journal.status='settled' AND journal.planned_operation_id=p.operation_id "
    "AND journal.suppression_operation_id IS NULL AND journal.suppression_key IS NULL "
    "AND NOT EXISTS(SELECT 1 FROM preoperation_proposals other WHERE other.root_key=p.root_key "
    "AND other.local_object_id=p.local_object_id AND other.proposal_id<>p.proposal_id "
    "AND other.decision_state IN ('pending','accepted') AND other.completion_state='pending'))";

}  // namespace

std::expected<bool, StoreError> unsettled_later_observation_exists(StateStore& store, const RootKey& root_key,
                                                                   const LocalObjectId& local_object_id,
                                                                   std::int64_t sequence) {
  return ask_store_predicate(store, unsettled_later_observation_sql,
                             {root_key.view(), local_object_id.bytes(), sequence});
}

std::expected<bool, StoreError> earlier_planned_creation_exists(StateStore& store, const RootKey& root_key,
                                                                const LocalObjectId& local_object_id,
                                                                std::int64_t sequence,
                                                                std::string_view planned_operation_id) {
  return ask_store_predicate(store, earlier_planned_creation_sql,
                             {root_key.view(), local_object_id.bytes(), sequence, planned_operation_id});
}

std::expected<bool, StoreError> observation_planned_for_source(StateStore& store, const RootKey& root_key,
                                                               const PlannedSourceObservation& o) {
  return ask_store_predicate(store, observation_planned_for_source_sql,
                             {root_key.view(), o.source_operation_id, o.local_object_id.bytes(), o.sequence,
                              o.upload_operation_id, o.accept_settled});
}

std::expected<bool, StoreError> completed_proposal_settled(StateStore& store, const RootKey& root_key,
                                                           const LocalObjectId& local_object_id,
                                                           std::string_view operation_id) {
  return ask_store_predicate(store, completed_proposal_settled_sql,
                             {root_key.view(), local_object_id.bytes(), operation_id});
}

}  // namespace velmora::core
