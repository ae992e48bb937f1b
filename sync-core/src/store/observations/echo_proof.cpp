#include "store/observations/echo_proof.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "model/invariant.h"

namespace velmora::core {
namespace {

// The alias is spliced into SQL text, so it must be a plain identifier; any
// caller passing something else is a programming error.
bool is_plain_identifier(std::string_view alias) {
  if (alias.empty() || std::isdigit(static_cast<unsigned char>(alias.front())) != 0) return false;
  return std::ranges::all_of(alias,
                             [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; });
}

// A stored document read by path. Malformed text reads as NULL (never
// proven) instead of raising inside the caller's statement.
std::string guarded_json(const std::string& column) {
  return "(CASE WHEN json_valid(" + column + ") THEN " + column + " END)";
}

// The member has the JSON type and equals the value. The type test keeps a
// JSON string "7" from matching an integer column through affinity.
std::string member_is(const std::string& doc, const std::string& path, const char* json_type,
                      const std::string& value) {
  return "json_type(" + doc + ",'" + path + "')='" + json_type + "' AND json_extract(" + doc + ",'" + path +
         "')=" + value;
}

}  // namespace

std::string echo_proof_predicate_sql(std::string_view alias, bool target_succeeded, bool pending_variant) {
  invariant(is_plain_identifier(alias), "echo proof alias is a plain SQL identifier");
  const std::string a(alias);
  // Inner aliases carry the outer alias so that two proofs spliced into one
  // statement (e.g. "echo" and "namespace_echo") never shadow each other.
  const std::string p = a + "_proof_";
  const std::string source = p + "source";
  const std::string journal = p + "journal";
  const std::string object = p + "object";
  const std::string handoff = p + "handoff";
  const std::string child = p + "child";
  const std::string first = p + "first";
  const std::string target = p + "target";
  const std::string root = a + ".root_key";

  const std::string plan_doc = guarded_json(source + ".payload");
  const std::string plan = "$.payload.LocalMutationPlanV1.";
  const std::string source_events = guarded_json(source + ".source_event_ids");
  const std::string handoff_doc = guarded_json(child + ".payload");

  std::string s = "(CASE WHEN ";

  // The echo itself: a rename or move of a known item whose response is
  // still outstanding.
  s += a + ".response_state='pending' AND " + a + ".echo_state='" + (pending_variant ? "pending" : "echoed") + "'";
  s += " AND " + a + ".expected_mutation_kind IN ('rename','move') AND " + a +
       ".expected_item_kind IN ('file','folder')";
  s += " AND " + a + ".expected_item_id IS NOT NULL AND " + a + ".expected_revision>=0";
  s += pending_variant ? " AND " + a + ".authoritative_echo_revision IS NULL"
                       : " AND " + a + ".authoritative_echo_revision>" + a + ".expected_revision";

  s += " AND EXISTS(SELECT 1 FROM operation_tasks AS " + source;
  s += " JOIN local_observation_journal AS " + journal + " ON " + journal + ".root_key=" + root + " AND " + journal +
       ".local_object_id=" + a + ".local_object_id AND " + journal + ".sequence=" + a + ".sequence";
  s += " JOIN local_objects AS " + object + " ON " + object + ".root_key=" + root + " AND " + object +
       ".local_object_id=" + a + ".local_object_id";
  s += " JOIN mutation_echo_handoffs AS " + handoff + " ON " + handoff + ".root_key=" + root + " AND " + handoff +
       ".source_operation_id=" + source + ".operation_id";
  s += " JOIN operation_tasks AS " + child + " ON " + child + ".root_key=" + root + " AND " + child +
       ".operation_id=" + handoff + ".mutation_operation_id";
  s += " JOIN operation_attempts AS " + first + " ON " + first + ".root_key=" + root + " AND " + first +
       ".operation_id=" + source + ".operation_id AND " + first + ".attempt_number=0";
  s += " JOIN operation_attempts AS " + target + " ON " + target + ".root_key=" + root + " AND " + target +
       ".operation_id=" + child + ".operation_id";
  s += " WHERE " + source + ".root_key=" + root + " AND " + source + ".operation_id=" + a + ".operation_id";

  // The source is the local plan of exactly this one journal event.
  s += " AND " + source + ".intent='reconcile_local_observation' AND " + source + ".executor_family='metadata'";
  s += " AND json_type(" + source_events + ")='array' AND json_array_length(" + source_events + ")=1";
  s += " AND " + member_is(source_events, "$[0]", "text", journal + ".event_id");
  s += " AND " + member_is(plan_doc, plan + "draft_intent", "text", "'namespace'");
  s += " AND " + member_is(plan_doc, plan + "object_kind", "text", a + ".expected_item_kind");
  s += " AND " + member_is(plan_doc, plan + "lane.kind", "text", "'linked'");
  s += " AND " + member_is(plan_doc, plan + "lane.stable_item_id", "text", a + ".expected_item_id");
  s += " AND " + member_is(plan_doc, plan + "first_sequence", "integer", a + ".sequence");
  s += " AND " + member_is(plan_doc, plan + "terminal_sequence", "integer", a + ".sequence");
  s += " AND " + member_is(plan_doc, plan + "identity_generation", "integer", journal + ".observed_generation");
  s += " AND " + member_is(plan_doc, plan + "source_authority_generation", "integer", a + ".authority_generation");

  // Handed off, under the echo's authority, to the matching remote mutation.
  s += " AND " + handoff + ".authority_generation=" + a + ".authority_generation";
  s += " AND " + child + ".intent=(CASE " + a +
       ".expected_mutation_kind WHEN 'rename' THEN 'rename_remote_item' ELSE 'move_remote_item' END)";
  s += " AND " + child + ".executor_family='mutation' AND " + child + ".priority='p3_user_mutation'";
  s += " AND " + child + ".source_event_ids=" + source + ".source_event_ids";
  s += " AND " + member_is(handoff_doc, "$.payload.MutationEchoHandoffV1.source_operation_id", "text",
                           source + ".operation_id");

  // The plan ran once and only handed off: no lease, no checkpoint.
  s += " AND " + first + ".state='succeeded' AND " + first + ".failure_category IS NULL AND " + first +
       ".lease_generation IS NULL AND " + first + ".checkpoint_revision=0";

  // The mutation's latest attempt was leased and started without leaving a
  // checkpoint, and no earlier attempt is still live or checkpointed.
  s += " AND " + target + ".attempt_number=(SELECT MAX(" + p + "latest.attempt_number) FROM operation_attempts AS " +
       p + "latest WHERE " + p + "latest.root_key=" + root + " AND " + p + "latest.operation_id=" + child +
       ".operation_id)";
  s += " AND " + target + ".attempt_number>0 AND " + target + ".lease_generation>0 AND " + target +
       ".started_unix_ms IS NOT NULL AND " + target + ".checkpoint_revision=0";
  s += " AND NOT EXISTS(SELECT 1 FROM operation_attempts AS " + p + "other WHERE " + p + "other.root_key=" + root +
       " AND " + p + "other.operation_id=" + child + ".operation_id AND " + p + "other.attempt_number>0 AND " + p +
       "other.attempt_number<>" + target + ".attempt_number AND (" + p + "other.checkpoint_revision<>0 OR " + p +
       "other.state IN ('running','blocked','interrupted')))";
  if (target_succeeded) {
    s += " AND " + target + ".state='succeeded' AND " + target + ".failure_category IS NULL AND " + target +
         ".finished_unix_ms IS NOT NULL";
  } else {
    s += " AND ((" + target + ".state='running' AND " + target + ".failure_category IS NULL) OR (" + target +
         ".state='blocked' AND " + target + ".failure_category='reconcile_mutation') OR (" + target +
         ".state='waiting_retry' AND " + target + ".failure_category IN ('retryable','offline')))";
  }

  // The journal event is the object's own rename or move, observed on the
  // object's current identity, landing where the echo expects it.
  s +=
      " AND " + journal + ".kind=(CASE " + a + ".expected_mutation_kind WHEN 'rename' THEN 'renamed' ELSE 'moved' END)";
  s += " AND " + journal + ".status='" + (pending_variant ? "planned" : "settled") + "'";
  s += " AND " + journal + ".suppression_operation_id IS NULL AND " + journal + ".suppression_key IS NULL";
  s += " AND " + journal + ".before_placement IS NOT NULL AND " + journal + ".after_placement=" + a +
       ".expected_placement";
  s += " AND " + journal + ".observed_platform_key=" + object + ".platform_key AND " + journal +
       ".observed_generation=" + object + ".platform_identity_generation AND " + journal +
       ".observed_creation_evidence=" + object + ".creation_evidence AND " + journal + ".observed_journal_id=" +
       object + ".journal_id";
  s += " AND length(" + journal + ".observed_journal_id)=8 AND " + journal + ".observed_usn>0";

  // The platform announced exactly this change and saw it through; any
  // proposal of the event that tells another story spoils the proof.
  s += " AND EXISTS(SELECT 1 FROM preoperation_proposals AS " + p + "proposal WHERE " + p + "proposal.root_key=" +
       root + " AND " + p + "proposal.event_id=" + journal + ".event_id AND " + p + "proposal.local_object_id=" + a +
       ".local_object_id AND " + p + "proposal.sequence=" + a + ".sequence AND " + p + "proposal.proposal_kind=" + a +
       ".expected_mutation_kind AND " + p + "proposal.decision_state='accepted' AND " + p +
       "proposal.completion_state='completed' AND " + p + "proposal.operation_id=" + source + ".operation_id AND " +
       p + "proposal.source_placement=" + journal + ".before_placement AND " + p +
       "proposal.destination_placement=" + journal + ".after_placement AND " + p +
       "proposal.sealed_upload_operation_id IS NULL AND " + p + "proposal.sealed_upload_attempt_number IS NULL)";
  s += " AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS " + p + "stray WHERE " + p + "stray.root_key=" +
       root + " AND " + p + "stray.event_id=" + journal + ".event_id AND (" + p +
       "stray.completion_state<>'completed' OR " + p + "stray.operation_id IS NOT " + source + ".operation_id OR " +
       p + "stray.source_placement IS NOT " + journal + ".before_placement OR " + p +
       "stray.destination_placement IS NOT " + journal + ".after_placement))";

  // In flight the placeholder is not yet marked; settled, it must have been.
  s += std::string(" AND ") + (pending_variant ? "NOT " : "") +
       "EXISTS(SELECT 1 FROM native_echo_acknowledgements AS " + p + "ack WHERE " + p + "ack.root_key=" + root +
       " AND " + p + "ack.operation_id=" + source + ".operation_id)";

  // A receipt, a transfer or an undo means the mutation went another way
  // than a plain rename or move.
  s += " AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS " + p + "receipt WHERE " + p + "receipt.root_key=" + root +
       " AND " + p + "receipt.operation_id IN (" + source + ".operation_id," + child + ".operation_id))";
  s += " AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS " + p + "transfer WHERE " + p + "transfer.root_key=" +
       root + " AND " + p + "transfer.operation_id=" + child + ".operation_id)";
  s += " AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints AS " + p + "undo WHERE " + p + "undo.root_key=" + root +
       " AND " + p + "undo.operation_id='namespace-undo:'||" + source + ".operation_id)";

  // CASE turns a NULL comparison into 0: callers also splice the proof
  // under NOT, where NULL would pass.
  s += ") THEN 1 ELSE 0 END)";
  return s;
}

namespace {

std::string echo_proven_sql(bool target_succeeded, bool pending_variant) {
  return "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=?1 AND "
         "echo.operation_id=?2 AND " + echo_proof_predicate_sql("echo", target_succeeded, pending_variant) + ")";
}

std::expected<bool, StoreError> echo_proven(StateStore& store, const RootKey& root_key, std::string_view operation_id,
                                            const std::string& sql) {
  auto found = store.connection().query_i64(sql, {root_key.view(), operation_id});
  if (!found) return std::unexpected(store_error_at(StoreOperation::load, found.error()));
  return *found != 0;
}

}  // namespace

std::expected<bool, StoreError> check_upload_source_identity(StateStore& store, const RootKey& root_key,
                                                             const OperationId& plan_operation_id,
                                                             bool target_finished) {
  // One statement text per flag, prepared once each.
  static const std::string in_flight = echo_proven_sql(false, false);
  static const std::string finished = echo_proven_sql(true, false);
  return echo_proven(store, root_key, plan_operation_id.view(), target_finished ? finished : in_flight);
}

std::expected<bool, StoreError> pending_namespace_echo_in_flight(StateStore& store, const RootKey& root_key,
                                                                 std::string_view operation_id) {
  static const std::string unanswered = echo_proven_sql(false, true);
  return echo_proven(store, root_key, operation_id, unanswered);
}

}  // namespace velmora::core
