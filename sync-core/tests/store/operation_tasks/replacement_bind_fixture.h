#pragma once

// A carried-out replacement bind: the file "item-1" of root-a was saved
// through a new file, so object 0xa1 (key 0xa2) was replaced by object 0xb1
// (key 0xb2); the upload "op-4" sent the new content (sequence 1, USN 1,
// deduplicated by the service) and echoed at revision 4, after which the
// link moved to the new identity at USN 5. Tests change the rows they are
// about; the obligation itself is bind_obligation with attempt 1.

#include <gtest/gtest.h>

#include <string>

#include "model/operation/payload.h"
#include "store/operation_store/journal_upload_binding.h"
#include "store/operation_tasks/file_update_fixture.h"
#include "support/bind_obligation_rows.h"
#include "support/byte_arrays.h"
#include "support/checked_keys.h"

namespace velmora::test {

inline const std::string bind_placement = placement_json("a.txt", "a.txt", "root_anchor", root_dir_hex);

inline core::UploadContentPayloadV1 bind_upload() {
  core::UploadContentPayloadV1 u;
  u.snapshot_provenance.local_object_id = core::LocalObjectId(filled<32>(0xb1));
  u.snapshot_provenance.platform_key = core::PlatformKey(filled<32>(0xb2));
  u.snapshot_provenance.platform_identity_generation = 1;
  u.snapshot_provenance.sequence = 1;
  u.expected_item_id = "item-1";
  u.expected_parent_item_id = "scope-root";
  u.expected_revision = 3;
  u.client_mutation_id = filled<32>(0xc4);
  u.snapshot_size = 0;
  u.snapshot_md5 = filled<16>(0x0f);
  return u;
}

inline std::string bind_object_row(std::uint8_t id, std::uint8_t key, const std::string& lifecycle,
                                   const std::string& dirty, std::int64_t usn, const std::string& base) {
  return "INSERT INTO local_objects VALUES ('root-a'," + blob(32, id) + "," + blob(32, key) + ",1,0," + blob(8, 1) +
         "," + std::to_string(usn) + ",'file','" + lifecycle + "','" + dirty + "','item-1','scope-1','" +
         bind_placement + "',0,5,1," + base + ",'ev-" + hex(1, id) + "',0," + std::to_string(id) + ");";
}

inline std::string replacement_bind_rows() {
  return root_authority_rows() +
         "INSERT INTO sync_scopes VALUES ('root-a','scope-1','/','owner');"
         "INSERT INTO sync_tree_items VALUES ('root-a','scope-root',NULL,'scope-1','folder','Shared',1,0,0,1,NULL,"
         "NULL),('root-a','item-1','scope-root','scope-1','file','a.txt',4,0,0,1,0,'fp-4');"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
         "base_revision,base_content_version,base_content_fingerprint,platform_identity_generation) VALUES "
         "('root-a','item-1','scope-1',4,'active','present','online_only','clean','none','none','unspecified',4,2,"
         "'fp-4',1);"
         "INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + x(token_hex) + ",1," +
         blob(32, 0xb2) + ",5,'present');" +
         bind_object_row(0xa1, 0xa2, "replaced", "clean", 1, "3,0,'fp-3',1") +
         bind_object_row(0xb1, 0xb2, "present", "dirty", 5, "4,0,'fp-4',2") +
         "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
         "observed_size,observed_modified_100ns,before_placement,after_placement,suppression_key,"
         "suppression_operation_id,planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest)"
         " VALUES ('root-a','ev-b1'," + blob(32, 0xb1) + ",1,'watcher_scan','content_modified'," + blob(32, 0xb2) +
         ",1,0," + blob(8, 1) + ",1,0,5,NULL,'" + bind_placement + "',NULL,NULL,NULL,'settled',0,1,zeroblob(32));"
         "INSERT INTO stable_content_snapshots VALUES ('root-a'," + blob(32, 0xb1) + ",1," + blob(32, 0xb2) +
         ",1,0,'md5'," + blob(16, 0x0f) + ",0,5," + blob(8, 1) + ",1,'stable',NULL,NULL,0);"
         "INSERT INTO operation_tasks VALUES ('root-a','op-4','plan-up',1,'upload_content','transfer',"
         "'p3_user_mutation','[\"ev-b1\"]','[\"item-1\"]',3,'[]','" +
         stored_document(core::OperationPayload(bind_upload())) + "','idem-op-4',11);"
         "INSERT INTO operation_attempts VALUES ('root-a','op-4',1,'succeeded',3,NULL,10,20,0,NULL,0);"
         "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,"
         "expected_parent_item_id,expected_revision,expected_fingerprint,expected_size,expected_placement,"
         "response_state,scan_state,echo_state,authoritative_echo_revision,request_content_version,created_unix_ms)"
         " VALUES ('root-a',1,'op-4'," + blob(32, 0xc4) + "," + blob(32, 0xb1) + ",1,'file_update','file','item-1',"
         "'scope-root',3,'" + hex(16, 0x0f) + "',0,'" + bind_placement +
         "','responded','pending','echoed',4,NULL,0);"
         "INSERT INTO local_replacement_lanes VALUES ('root-a'," + blob(32, 0xa1) + "," + blob(32, 0xb1) + ",NULL);" +
         insert("local_replacement_bind_obligations", bind_obligation, {{"attempt_count", "1"}}) + ";";
}

class ReplacementBindStoreTest : public FreshStoreTest {
 protected:
  void SetUp() override { reset(); }

  // The rows above, with the receipt the service gave for exactly the
  // request the upload should have sent.
  void reset() {
    FreshStoreTest::SetUp();
    exec(replacement_bind_rows());
    auto digest = core::upload_dedup_request_digest(store(), as_root("root-a"), as_operation("op-4"), bind_upload());
    ASSERT_TRUE(digest) << digest.error().describe();
    exec("INSERT INTO mutation_receipts VALUES ('root-a','op-4','" + hex(32, 0xc4) + "','" +
         core::hex_lower(*digest) + "','reconciled',NULL,NULL,2,'deduplicated',4);");
  }

  void rewrite_obligation(const Cols& changes) {
    exec("DELETE FROM local_replacement_bind_obligations;" +
         insert("local_replacement_bind_obligations", bind_obligation, with({{"attempt_count", "1"}}, changes)) + ";");
  }
};

}  // namespace velmora::test
