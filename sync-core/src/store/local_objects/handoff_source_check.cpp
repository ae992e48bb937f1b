#include "store/local_objects/handoff_source_check.h"

#include "store/db/sql.h"
#include "store/observations/echo_proof.h"

namespace velmora::core {
namespace {

// A member of the plan, typed so that a JSON string never matches an
// integer column through affinity. A malformed document reads as NULL.
std::string plan_member_is(const std::string& path, const char* json_type, const std::string& value) {
  const std::string doc = "(CASE WHEN json_valid(plan.payload) THEN plan.payload END)";
  const std::string full = "'$.payload.LocalMutationPlanV1." + path + "'";
  return "json_type(" + doc + "," + full + ")='" + json_type + "' AND json_extract(" + doc + "," + full + ")=" + value;
}

}  // namespace

std::string build_handoff_source_check_sql(std::string_view root_key, std::string_view operation_id,
                                           std::string_view placement_override,
                                           std::string_view authority_generation) {
  // An answered echo needs no further proof; an unanswered one must be the
  // system's own settled change.
  const std::string responded_or_proven =
      "(source.response_state='responded' OR " + echo_proof_predicate_sql("source", true, false) + ")";
  const std::string events = "(CASE WHEN json_valid(plan.source_event_ids) THEN plan.source_event_ids END)";

  std::string s =
      "SELECT COUNT(*)=1 FROM mutation_echo_expectations AS source"
      " JOIN operation_tasks AS plan ON plan.root_key=source.root_key AND plan.operation_id=source.operation_id"
      " JOIN native_echo_acknowledgements AS ack ON ack.root_key=source.root_key"
      " AND ack.operation_id=source.operation_id"
      " JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=source.root_key"
      " AND handoff.source_operation_id=source.operation_id"
      " AND handoff.authority_generation=source.authority_generation"
      " JOIN operation_attempts AS plan_attempt ON plan_attempt.root_key=source.root_key"
      " AND plan_attempt.operation_id=plan.operation_id AND plan_attempt.attempt_number=0"
      " JOIN operation_attempts AS target ON target.root_key=source.root_key"
      " AND target.operation_id=handoff.mutation_operation_id"
      " JOIN local_observation_journal AS namespace ON namespace.root_key=source.root_key"
      " AND namespace.local_object_id=source.local_object_id AND namespace.sequence=source.sequence"
      " JOIN local_objects AS object ON object.root_key=source.root_key"
      " AND object.local_object_id=source.local_object_id"
      " JOIN root_authority_state AS active ON active.root_key=source.root_key"
      " JOIN root_authority_generations AS current ON current.root_key=source.root_key"
      " AND current.authority_generation=(";
  s += authority_generation;
  s += ")"
       " JOIN root_authority_generations AS historical ON historical.root_key=source.root_key"
       " AND historical.authority_generation=source.authority_generation"
       " JOIN sync_root_platforms AS platform ON platform.root_key=source.root_key AND platform.platform='windows'"
       " WHERE source.root_key=(";
  s += root_key;
  s += ") AND source.operation_id=(";
  s += operation_id;
  s += ") AND " + responded_or_proven;

  // The echo: a rename or move that came back past the revision it expected.
  s += " AND source.expected_mutation_kind IN ('rename','move') AND source.echo_state='echoed'"
       " AND source.authoritative_echo_revision>source.expected_revision";

  // The plan of exactly the journal event at the echo's sequence.
  s += " AND plan.intent='reconcile_local_observation' AND plan.executor_family='metadata'"
       " AND json_type(" + events + ")='array' AND json_array_length(" + events + ")=1"
       " AND json_type(" + events + ",'$[0]')='text' AND json_extract(" + events + ",'$[0]')=namespace.event_id";
  s += " AND " + plan_member_is("draft_intent", "text", "'namespace'");
  s += " AND " + plan_member_is("lane.stable_item_id", "text", "source.expected_item_id");
  s += " AND " + plan_member_is("identity_generation", "integer", "object.platform_identity_generation");
  s += " AND " + plan_member_is("source_authority_generation", "integer", "source.authority_generation");
  s += " AND " + plan_member_is("first_sequence", "integer", "source.sequence");
  s += " AND " + plan_member_is("terminal_sequence", "integer", "source.sequence");

  // The event settled under the plan, on the object's identity, before the
  // acknowledgement saw it.
  s += " AND namespace.status='settled' AND namespace.planned_operation_id=source.operation_id"
       " AND namespace.suppression_operation_id IS NULL AND namespace.kind IN ('renamed','moved')"
       " AND namespace.after_placement=source.expected_placement"
       " AND namespace.observed_platform_key=object.platform_key"
       " AND namespace.observed_generation=object.platform_identity_generation"
       " AND namespace.observed_creation_evidence=object.creation_evidence"
       " AND namespace.observed_journal_id=object.journal_id"
       " AND namespace.observed_usn>0 AND namespace.observed_usn<=ack.ack_usn";

  // The plan only handed off; the mutation's latest attempt succeeded and no
  // other attempt may still have had an effect.
  s += " AND plan_attempt.state='succeeded' AND plan_attempt.failure_category IS NULL";
  s += " AND target.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
       " WHERE latest.root_key=source.root_key AND latest.operation_id=handoff.mutation_operation_id)"
       " AND target.attempt_number>0 AND target.state='succeeded' AND target.failure_category IS NULL"
       " AND target.finished_unix_ms IS NOT NULL AND target.lease_generation>0"
       " AND NOT EXISTS(SELECT 1 FROM operation_attempts AS uncertain WHERE uncertain.root_key=source.root_key"
       " AND uncertain.operation_id=handoff.mutation_operation_id AND uncertain.attempt_number>0"
       " AND uncertain.state<>'succeeded'"
       " AND (uncertain.checkpoint_revision>0 OR uncertain.state IN ('running','waiting_retry','blocked')))";

  // The placeholder was marked in sync at or before the object's last
  // observation.
  s += " AND ack.ack_state='acknowledged' AND ack.attempt_count>0 AND ack.ack_usn>0"
       " AND ack.ack_usn<=object.observed_usn";

  // A file, still the item's object, normally still where the echo put it.
  s += " AND source.expected_item_kind='file' AND object.kind='file'"
       " AND object.linked_item_id=source.expected_item_id";
  s += " AND ((";
  s += placement_override;
  s += ") OR source.expected_placement=object.current_placement)";

  // The authority the echo was recorded under is the same root as the one
  // taken as current, and the platform registration is that root's.
  s += " AND current.account_binding=historical.account_binding"
       " AND current.environment_binding=historical.environment_binding"
       " AND current.root_directory_identity=historical.root_directory_identity"
       " AND current.root_incarnation=historical.root_incarnation"
       " AND current.root_tag=historical.root_tag AND current.provider_version=historical.provider_version"
       " AND platform.registration_tag=current.root_tag"
       " AND platform.provider_registration_version=current.provider_version";
  return s;
}

std::expected<bool, StoreError> handoff_source_is_settled(StateStore& store, const RootKey& root_key,
                                                          std::string_view operation_id, bool placement_waived) {
  static const std::string sql =
      build_handoff_source_check_sql("?1", "?2", "?3", "active.active_authority_generation") +
      " AND namespace.observed_size=object.base_content_size"
      " AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.base.revision')=object.base_remote_revision"
      " AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.base.content_version')=object.base_content_version"
      " AND object.base_content_version>0"
      " AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.base.fingerprint')=object.base_fingerprint";
  auto settled = store.connection().query_i64(sql, {root_key.view(), operation_id, placement_waived});
  if (!settled) return std::unexpected(store_db_failure(StoreOperation::load, settled.error()));
  return *settled != 0;
}

}  // namespace velmora::core
