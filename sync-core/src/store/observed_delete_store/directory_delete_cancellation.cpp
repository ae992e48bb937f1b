#include "store/observed_delete_store/directory_delete_cancellation.h"

namespace velmora::core {

std::string directory_delete_cancellation_predicate(std::string_view echo_alias, std::string_view parent_condition) {
  const std::string e(echo_alias);
  // After a hand-off the attempt that was cancelled is the mutation's.
  const std::string m = "COALESCE(handoff.mutation_operation_id,child.source_operation_id)";
  // A member names its child by embedding the child's facts document as
  // text; that is the only link between the two rows.
  return "(EXISTS(SELECT 1 FROM observed_local_deletes child "
         "JOIN observed_local_delete_members member ON member.root_key=child.root_key "
         "AND json_extract(member.facts_json,'$.local')=child.facts_json "
         "JOIN observed_local_deletes parent ON parent.root_key=member.root_key "
         "AND parent.local_object_id=member.parent_object_id "
         "LEFT JOIN mutation_echo_handoffs handoff ON handoff.root_key=child.root_key "
         "AND handoff.source_operation_id=child.source_operation_id "
         "WHERE child.root_key=" + e + ".root_key AND child.source_operation_id=" + e + ".operation_id "
         "AND parent.local_object_id<>child.local_object_id "
         "AND parent.authority_generation=child.authority_generation AND (" + std::string(parent_condition) + ") "
         "AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations own WHERE own.root_key=child.root_key "
         "AND own.operation_id=child.source_operation_id AND NOT (own.response_state='pending' "
         "AND own.echo_state='pending' AND own.authoritative_echo_revision IS NULL)) "
         "AND (SELECT COUNT(*) FROM operation_attempts att WHERE att.root_key=child.root_key "
         "AND att.operation_id=" + m + ")=1 "
         "AND EXISTS(SELECT 1 FROM operation_attempts att WHERE att.root_key=child.root_key "
         "AND att.operation_id=" + m + " AND att.attempt_number=0 AND att.state='cancelled' "
         "AND att.failure_category='directory_delete_cancelled' AND att.lease_generation IS NULL "
         "AND att.started_unix_ms IS NULL AND att.finished_unix_ms IS NULL AND att.checkpoint_revision=0 "
         "AND att.retry_count=0) "
         "AND NOT EXISTS(SELECT 1 FROM mutation_receipts rec WHERE rec.root_key=child.root_key "
         "AND rec.operation_id IN (child.source_operation_id," + m + ")) "
         "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints chk WHERE chk.root_key=child.root_key "
         "AND chk.operation_id IN (child.source_operation_id," + m + "))))";
}

}  // namespace velmora::core
