#pragma once

// A content update whose echo came back reconciled and whose file, item,
// link and snapshot all hold the echoed content: its native acknowledgement
// is ready. For the tests of the readiness check and of its listing.

#include <string>

#include "store/local_objects/local_object_fixture.h"

namespace velmora::test {

inline const std::string content_md5 = hex(16, 0x5c);

// The echo of up-1 on item-1, echoed at revision 8: a content update, or a
// rename (which carries no content).
inline std::string echo_row(const std::string& kind) {
  const std::string content = kind == "file_update" ? "'" + content_md5 + "',10" : "NULL,NULL";
  return "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,"
         "expected_parent_item_id,expected_revision,expected_fingerprint,expected_size,expected_placement,"
         "response_state,scan_state,echo_state,authoritative_echo_revision,request_content_version,created_unix_ms)"
         " VALUES ('root-a',1,'up-1'," + x(hex(32, 0x31)) + "," + x(object_id_hex) + ",6,'" + kind +
         "','file','item-1','parent-0',7," + content + ",'" + object_placement(false) +
         "','responded','pending','echoed',8,3,0);";
}

// up-1 uploaded the file's save at sequence 6 (10 bytes), the service
// reconciled it as content version 3 at revision 8, and item, tree, object,
// link and stable snapshot all hold that content: its native acknowledgement
// waits, never attempted. As a rename the save was planned by up-1 itself.
inline std::string in_sync_rows(const std::string& kind = "file_update") {
  const std::string planner = kind == "file_update" ? "plan-6" : "up-1";
  return root_authority_rows() +
         "INSERT INTO sync_scopes VALUES ('root-a','scope-1','/','owner');"
         "INSERT INTO sync_tree_items VALUES ('root-a','parent-0',NULL,'scope-1','folder','P',1,0,0,1,NULL,NULL),"
         "('root-a','item-1','parent-0','scope-1','file','a.txt',8,0,0,1,10,'" +
         content_md5 + "');"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
         "content_version,content_bound_revision,content_fingerprint,platform_identity_generation) VALUES "
         "('root-a','item-1','scope-1',8,'active','present','resident','clean','none','none','unspecified',3,8,'" +
         content_md5 + "',2);"
         "INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + x(token_hex) + ",2," +
         x(file_key_hex) + ",500,'present');"
         "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) +
         ",2,100,X'0102030405060709',500,'file','present','clean','item-1','scope-1','" + object_placement(false) +
         "',10,3,6,8,10,'" + content_md5 + "',3,'ev-6',0,1);"
         "INSERT INTO operation_tasks VALUES ('root-a','plan-6','plan-up',1,'reconcile_local_observation',"
         "'metadata','p4_background','[\"ev-6\"]','[]',NULL,'[]','{}','plan-6',10),"
         "('root-a','up-1','plan-up',1,'upload_content','transfer','p3_user_mutation','[\"ev-6\"]','[\"item-1\"]',"
         "7,'[]','{}','idem-up-1',11);"
         "INSERT INTO operation_attempts VALUES ('root-a','up-1',1,'succeeded',7,NULL,1000,2000,0,NULL,0);"
         "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
         "observed_size,observed_modified_100ns,after_placement,planned_operation_id,status,observed_unix_ms,"
         "durable_order,replay_facts_digest) VALUES ('root-a','ev-6'," + x(object_id_hex) +
         ",6,'watcher_scan','content_modified'," + x(file_key_hex) + ",2,100,X'0102030405060709',500,10,3,'" +
         object_placement(false) + "','" + planner + "','settled',0,6,zeroblob(32));" + echo_row(kind) +
         "INSERT INTO mutation_receipts VALUES ('root-a','up-1','" + hex(32, 0x31) +
         "','request-fp','reconciled',NULL,NULL,3,NULL,8);"
         "INSERT INTO stable_content_snapshots VALUES ('root-a'," + x(object_id_hex) + ",6," + x(file_key_hex) +
         ",2,10,'md5'," + x(content_md5) + ",100,3,X'0102030405060709',500,'stable',NULL,NULL,0);"
         "INSERT INTO native_echo_acknowledgements(root_key,operation_id,ack_state) VALUES ('root-a','up-1','pending');";
}

}  // namespace velmora::test
