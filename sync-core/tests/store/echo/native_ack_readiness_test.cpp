#include "store/echo/native_ack_readiness.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "store/local_objects/native_in_sync_proof.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

const std::string content_md5 = hex(16, 0x5c);

// The echo of up-1 on item-1, echoed at revision 8: a content update, or a
// rename (which carries no content).
std::string echo_row(const std::string& kind) {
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
std::string in_sync_rows(const std::string& kind = "file_update") {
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

class NativeAckReadinessTest : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(in_sync_rows());
  }
  std::expected<std::optional<core::NativeEchoAckCandidate>, core::StoreError> ready() {
    const std::string before = tables();
    auto r = core::native_echo_ack_ready(store(), as_root("root-a"), "up-1");
    EXPECT_EQ(tables(), before);
    return r;
  }
};

TEST_F(NativeAckReadinessTest, a_content_update_proven_in_sync_is_ready_with_its_candidate) {
  auto r = ready();
  ASSERT_TRUE(r) << r.error().describe();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->operation_id, "up-1");
  EXPECT_EQ((*r)->mutation_kind, "file_update");
  EXPECT_EQ((*r)->observed_usn, 500);

  auto facts = core::native_in_sync_proof(store(), as_root("root-a"), "up-1", true);
  ASSERT_TRUE(facts) << facts.error().describe();
  ASSERT_TRUE(*facts);
  EXPECT_EQ(**facts, (core::NativeInSyncFacts{8, 3, content_md5, 10, 0}));
}

TEST_F(NativeAckReadinessTest, anything_short_of_the_proof_leaves_it_not_ready) {
  struct Case {
    const char* name;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"attempted once", "UPDATE native_echo_acknowledgements SET attempt_count=1"},
      {"native effects uncertain", "UPDATE native_echo_acknowledgements SET native_effects_uncertain=1"},
      {"the receipt gone", "DELETE FROM mutation_receipts"},
      {"the snapshot released", "UPDATE stable_content_snapshots SET snapshot_state='released'"},
      {"a remote change pending",
       "UPDATE item_runtime_states SET pending_remote_action='metadata',pending_revision=9"},
      {"the tree moved on", "UPDATE sync_tree_items SET revision=9 WHERE item_id='item-1'"},
      {"the item holding another content version", "UPDATE item_runtime_states SET content_version=4"},
      {"the object changed again", "UPDATE local_objects SET dirty_state='dirty'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("SAVEPOINT c;" + c.change);
    auto r = ready();
    exec("ROLLBACK TO c; RELEASE c;");
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_FALSE(*r);
  }
}

TEST_F(NativeAckReadinessTest, a_provable_rename_is_never_ready_here) {
  FreshStoreTest::SetUp();
  exec(in_sync_rows("rename"));
  auto candidate = core::load_native_echo_ack_candidate(store(), as_root("root-a"), "up-1");
  ASSERT_TRUE(candidate) << candidate.error().describe();
  ASSERT_TRUE(*candidate) << "the rename is a provable candidate";
  auto r = ready();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_FALSE(*r);
}

TEST_F(NativeAckReadinessTest, the_strict_proof_alone_refuses_a_pending_remote_change) {
  exec("UPDATE item_runtime_states SET pending_remote_action='metadata',pending_revision=9");
  auto loose = core::native_in_sync_proof(store(), as_root("root-a"), "up-1", false);
  ASSERT_TRUE(loose);
  EXPECT_TRUE(*loose);
  auto strict = core::native_in_sync_proof(store(), as_root("root-a"), "up-1", true);
  ASSERT_TRUE(strict);
  EXPECT_FALSE(*strict);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
