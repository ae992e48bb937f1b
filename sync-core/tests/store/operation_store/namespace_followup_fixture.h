#pragma once

// A content upload that follows the system's own rename of "item-1": the
// rename ("a.txt" to "b.txt", plan and hand-off of the namespace echo chain)
// came back at revision 9 and was acknowledged on the placeholder; the file
// was then saved at "b.txt" (watcher event "ev-up", sequence 3, 6 bytes, USN
// 490, still pending) and "up-follow" uploaded that content as the update of
// revision 9, succeeded under lease 1, and its echo came back at revision 10.

#include <gtest/gtest.h>

#include <string>

#include "model/digest.h"
#include "model/operation/payload.h"
#include "model/operation/payload_bodies.h"
#include "store/local_objects/local_object_fixture.h"
#include "store/observations/namespace_echo_chain.h"
#include "support/byte_arrays.h"
#include "support/checked_keys.h"

namespace velmora::test {

class NamespaceFollowupUploadTest : public LocalObjectStoreTest {
 protected:
  NamespaceFollowupUploadTest() : chain_(true, false) {
    chain_.echo_response = "'responded'";
    chain_.plan.base = core::LocalMutationBaseV1{7, 3, "fp"};
    chain_.as_written();
  }

  static constexpr const char* upload_id = "up-follow";

  // The upload's description as the planner wrote it.
  core::UploadContentPayloadV1 upload() const {
    core::UploadContentPayloadV1 u;
    u.snapshot_provenance.local_object_id = core::LocalObjectId(filled<32>(0x0a));
    u.snapshot_provenance.platform_key = key_of(core::PlatformKeyKind::file, 0x4b);
    u.snapshot_provenance.platform_identity_generation = 2;
    u.snapshot_provenance.sequence = 3;
    u.expected_item_id = "item-1";
    u.expected_parent_item_id = "scope-root";
    u.expected_revision = 9;
    u.client_mutation_id = filled<32>(0xc7);
    u.snapshot_size = 6;
    u.snapshot_md5 = filled<16>(0x5d);
    u.creation_evidence = 100;
    u.modified_100ns = 0;
    u.observed_usn = 490;
    core::NamespaceContentFollowupV1 f;
    f.namespace_source_operation_id = chain_.plan_id;
    f.namespace_target_operation_id = "ns-mut-1";
    f.echoed_revision = 9;
    f.base_revision = 7;
    f.base_content_version = 3;
    f.base_fingerprint = "fp";
    f.base_size = 5;
    u.namespace_content_followup = f;
    return u;
  }

  // The save planned together with the rename by one plan, "q-plan", which
  // expects the content follow-up; its marker attempt 0 is still untouched.
  std::string planned_with_followup_plan() const {
    core::EncodedPayload plan = chain_.plan;
    plan.first_sequence = 3;
    plan.terminal_sequence = 3;
    plan.content_followup = true;
    return "INSERT INTO operation_tasks VALUES ('root-a','q-plan','plan-q',1,'reconcile_local_observation',"
           "'metadata','p4_background','[\"ev-up\"]','[\"item-1\"]',NULL,'[]'," +
           Chain::document(core::OperationPayload(plan)) + ",'idem-q-plan',4);"
           "INSERT INTO operation_attempts VALUES ('root-a','q-plan',0,'pending',NULL,NULL,NULL,NULL,0,NULL,0);"
           "UPDATE local_observation_journal SET status='planned', planned_operation_id='q-plan' WHERE "
           "event_id='ev-up';";
  }

  // Everything above, written over a fresh store.
  void write() { run(seed_rows() + chain_.sql() + upload_rows()); }

  std::string journal_status(const std::string& event_id) {
    return text("SELECT status||'|'||COALESCE(planned_operation_id,'-') FROM local_observation_journal WHERE "
                "event_id='" + event_id + "'");
  }

  Chain chain_;

 private:
  static std::string seed_rows() {
    return root_authority_rows() + scope_folder_rows() +
           "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','scope-root');"
           "INSERT INTO sync_tree_items VALUES ('root-a','item-1','scope-root','scope-1','file','b.txt',9,0,0,1,5,"
           "'fp');"
           "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
           "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,"
           "pin_intent,pending_revision,platform_identity_generation) VALUES ('root-a','item-1','scope-1',9,"
           "'active','present','online_only','clean','none','none','unspecified',NULL,2);"
           "INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + x(token_hex) + ",2," +
           x(file_key_hex) + ",490,'present');" + linked_folder_rows() +
           "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) +
           ",2,100,X'0102030405060709',490,'file','present','dirty','item-1','scope-1','" + after_placement +
           "',6,0,3,7,5,'fp',3,'ev-up',0,3);";
  }

  std::string upload_rows() const {
    const core::UploadContentPayloadV1 u = upload();
    const std::string md5 = core::hex_lower(u.snapshot_md5);
    return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
           "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
           "observed_size,observed_modified_100ns,before_placement,after_placement,status,observed_unix_ms,"
           "durable_order,replay_facts_digest) VALUES ('root-a','ev-up'," + x(object_id_hex) +
           ",3,'watcher_scan','content_modified'," + x(file_key_hex) + ",2,100,X'0102030405060709',490,6,0,NULL," +
           quoted(after_placement) + ",'pending',0,3,zeroblob(32));"
           "INSERT INTO stable_content_snapshots VALUES ('root-a'," + x(object_id_hex) + ",3," + x(file_key_hex) +
           ",2,6,'md5',X'" + md5 + "',100,0,X'0102030405060709',490,'stable',NULL,NULL,0);"
           "INSERT INTO operation_tasks VALUES ('root-a','" + std::string(upload_id) + "','plan-up',1,"
           "'upload_content','transfer','p3_user_mutation','[\"ev-up\"]','[\"item-1\"]',9,'[]'," +
           Chain::document(core::OperationPayload(u)) + ",'idem-up-follow',3);"
           "INSERT INTO operation_attempts VALUES ('root-a','" + std::string(upload_id) +
           "',1,'succeeded',1,NULL,1000,1500,0,NULL,0);"
           "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
           "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,"
           "expected_parent_item_id,expected_revision,expected_fingerprint,expected_size,expected_placement,"
           "response_state,scan_state,echo_state,authoritative_echo_revision,created_unix_ms) VALUES ('root-a',1,'" +
           std::string(upload_id) + "'," + x(core::hex_lower(u.client_mutation_id)) + "," + x(object_id_hex) +
           ",3,'file_update','file','item-1','scope-root',9,'" + md5 + "',6," + quoted(after_placement) +
           ",'responded','pending','echoed',10,0);";
  }
};

}  // namespace velmora::test
