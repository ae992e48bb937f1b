#include "store/reservations/namespace_followup_source.h"

#include "store/db/store_predicate.h"

namespace velmora::core {

namespace {

constexpr std::string_view followup_source_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS source "
    "JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=source.root_key "
    "AND handoff.source_operation_id=source.operation_id "
    "JOIN operation_attempts AS target_attempt ON target_attempt.root_key=handoff.root_key "
    "AND target_attempt.operation_id=handoff.mutation_operation_id "
    "AND target_attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=handoff.root_key AND latest.operation_id=handoff.mutation_operation_id) "
    "JOIN operation_tasks AS plan ON plan.root_key=source.root_key AND plan.operation_id=source.operation_id "
    "JOIN local_observation_journal AS entry ON entry.root_key=source.root_key "
    "AND entry.local_object_id=source.local_object_id AND entry.sequence=?7 "
    "WHERE source.root_key=?1 AND source.operation_id=?2 AND handoff.mutation_operation_id=?3 "
    "AND source.expected_mutation_kind IN ('rename','move') AND source.echo_state='echoed' "
    "AND source.authoritative_echo_revision=?4 AND source.local_object_id=?5 AND source.expected_item_id=?6 "
    "AND target_attempt.state='succeeded' "
    "AND ((entry.sequence=source.sequence AND entry.status='settled' AND entry.planned_operation_id=plan.operation_id "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.content_followup')=1) "
    "OR entry.sequence>source.sequence))";

}  // namespace

std::expected<bool, StoreError> namespace_followup_source_echoed(StateStore& store, const RootKey& root_key,
                                                                 const NamespaceFollowupSource& s) {
  return ask_store_predicate(store, followup_source_sql,
                             {root_key.view(), s.source_operation_id, s.target_operation_id, s.echoed_revision,
                              sql::blob(s.local_object_id.bytes()), s.item_id, s.journal_sequence});
}

}  // namespace velmora::core
