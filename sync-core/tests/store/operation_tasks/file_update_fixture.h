#pragma once

// A file update in flight: the upload "up-1" (attempt 1, running under lease
// 7) of the linked file "item-1" ("a.txt", revision 8, in the folder "docs"
// of the owner scope "scope-1" at "/Shared"), whose local object 0x0a...
// (key file_key_hex, generation 2) was edited at sequence 6 after its base
// revision 8. Tests change the rows they are about.

#include <gtest/gtest.h>

#include <string>

#include "model/json/codec.h"
#include "model/operation/payload.h"
#include "model/operation/samples.h"
#include "store/operation_store/journal_insert.h"
#include "store/local_objects/local_object_fixture.h"
#include "store/operation_tasks/file_update_preflight.h"
#include "support/fresh_store.h"

namespace velmora::test {

inline const std::string update_placement = object_placement(true);

// Root "root-a" (see root_authority_rows) with its owner scope "scope-1" at
// "/" and a clean, online-only runtime state of `item` there.
inline std::string owner_scope_item_rows(const std::string& item, int applied_revision = 8) {
  return root_authority_rows() +
         "INSERT INTO sync_scopes VALUES ('root-a','scope-1','/','owner');"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,"
         "pin_intent) VALUES ('root-a','" + item + "','scope-1'," + std::to_string(applied_revision) +
         ",'active','present','online_only','clean','none','none','unspecified');";
}

// A journal entry of object `object` (every id byte `object`, its key's
// bytes `object` + 1, generation 1) with no observed size, time or USN.
inline std::string journal_row(const std::string& event, std::uint8_t object, int sequence, const std::string& source,
                               const std::string& kind, const std::string& status) {
  return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,"
         "observed_modified_100ns,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','" +
         event + "'," + blob(32, object) + "," + std::to_string(sequence) + ",'" + source + "','" + kind + "'," +
         blob(32, static_cast<std::uint8_t>(object + 1)) + ",1,0,0,0,'" + status + "',0," +
         std::to_string(object * 100 + sequence) + ",zeroblob(32));";
}


// Attempt 1 of up-1 under lease 7, as the operation runtime names it.
inline core::UploadPreflightRequest running_update_attempt(std::int64_t attempt = 1, std::int64_t lease = 7) {
  core::UploadPreflightRequest r{core::OperationId::from("up-1").value(), attempt, lease, {}};
  r.request_key.fill(0x6b);
  return r;
}

// The upload pipeline's evidence bound into the request.
inline core::UploadPreflightEvidence update_evidence() {
  core::UploadPreflightEvidence e;
  e.number = 42;
  e.bytes.fill(0x5e);
  return e;
}

inline core::UploadContentPayloadV1 file_update_upload() {
  core::UploadContentPayloadV1 u = op::plain_upload();
  u.expected_item_id = "item-1";
  u.expected_parent_item_id = "folder-1";
  u.expected_revision = 8;
  return u;
}

inline std::string stored_document(const core::OperationPayload& payload) {
  return core::json::write(
      core::StoredOperationPayloadDocument{payload, {}, core::OperationDurability::durable});
}

inline std::string upload_task_row(const std::string& intent, const std::string& document) {
  return "INSERT INTO operation_tasks VALUES ('root-a','up-1','plan-up',1,'" + intent +
         "','transfer','p3_user_mutation','[\"ev-6\"]','[\"item-1\"]',8,'[]','" + document + "','idem-up-1',11);"
         "INSERT INTO operation_attempts VALUES ('root-a','up-1',1,'running',7,NULL,1000,NULL,0,NULL,0);";
}

inline std::string update_echo_row(const std::string& parent, const std::string& fingerprint = "fp-new") {
  return "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,"
         "expected_parent_item_id,expected_revision,expected_fingerprint,expected_size,expected_placement,"
         "response_state,scan_state,echo_state,authoritative_echo_revision,request_content_version,created_unix_ms)"
         " VALUES ('root-a',1,'up-1'," + x(hex(32, 0x31)) + "," + x(object_id_hex) + ",6,'file_update','file',"
         "'item-1','" + parent + "',8,'" + fingerprint + "',12,'" + update_placement +
         "','pending','pending','pending',NULL,NULL,0);";
}

// The journal entry of the change in `journal_status`, the echo expecting
// `echo_fingerprint`.
inline std::string file_update_rows(const std::string& journal_status = "settled",
                                    const std::string& echo_fingerprint = "fp-new") {
  return root_authority_rows() +
         "INSERT INTO sync_scopes VALUES ('root-a','scope-1','/Shared','owner');"
         "INSERT INTO sync_tree_items VALUES ('root-a','scope-root',NULL,'scope-1','folder','Shared',1,0,0,1,NULL,"
         "NULL),('root-a','folder-1','scope-root','scope-1','folder','docs',2,0,0,1,NULL,NULL),"
         "('root-a','item-1','folder-1','scope-1','file','a.txt',8,0,0,1,10,'fp-8');"
         "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','scope-root');"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
         "base_revision,base_content_version,base_content_fingerprint,platform_identity_generation) VALUES "
         "('root-a','item-1','scope-1',8,'active','present','online_only','clean','none','none','unspecified',8,3,"
         "'fp-8',2);"
         "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) +
         ",2,100,X'0102030405060709',500,'file','present','dirty','item-1','scope-1','" + update_placement +
         "',12,3,6,8,10,'fp-8',3,'ev-6',0,1);" +
         upload_task_row("upload_content", stored_document(core::OperationPayload(file_update_upload()))) +
         "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
         "observed_size,observed_modified_100ns,before_placement,after_placement,suppression_key,"
         "suppression_operation_id,planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest)"
         " VALUES ('root-a','ev-6'," + x(object_id_hex) + ",6,'watcher_scan','content_modified'," + x(file_key_hex) +
         ",2,100,X'0102030405060709',500,12,3,NULL,'" + update_placement +
         "',NULL,NULL,NULL,'" + journal_status + "',0,6,zeroblob(32));" +
         update_echo_row("folder-1", echo_fingerprint);
}

// Its rows are not all a store the program would open again (the upload has
// no source plan), so each case writes them into a fresh store instead of
// reopening a seeded copy.
class FileUpdateStoreTest : public FreshStoreTest {
 protected:
  void SetUp() override { reset(); }

  void reset() {
    FreshStoreTest::SetUp();
    run(file_update_rows());
  }

  void run(const std::string& sql) { exec(sql); }
  std::string snapshot() { return tables(); }

  // The upload's task (and its attempt) or its echo written anew.
  void rewrite_task(const std::string& intent, const std::string& document) {
    run("DELETE FROM mutation_echo_expectations WHERE operation_id='up-1';"
        "DELETE FROM operation_tasks WHERE operation_id='up-1';" +
        upload_task_row(intent, document) + update_echo_row("folder-1"));
  }
  void rewrite_echo_parent(const std::string& parent) {
    run("DELETE FROM mutation_echo_expectations WHERE operation_id='up-1';" + update_echo_row(parent));
  }
};

}  // namespace velmora::test
