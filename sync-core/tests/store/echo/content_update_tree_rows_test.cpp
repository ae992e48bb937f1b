#include "store/echo/content_update_tree_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model/remote_apply/remote_apply_tasks.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/schema_db.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::blob;
using test::hex;
using test::placement;

// The upload up-1 of object 0x0a (sequence 6) updated item-1 from revision
// 8 and echoed at 9; the tree item, the object's base and the snapshot hold
// the uploaded 10 bytes, and up-1 depends on plan-1, the plan of its journal
// entry made on revision 8. Only the rows the questions read are seeded.
std::string echo_row(const std::string& operation, int sequence, int expected, const std::string& state,
                     const std::string& authoritative, const std::string& where = "a.txt") {
  return "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,"
         "expected_parent_item_id,expected_revision,expected_fingerprint,expected_size,expected_placement,"
         "response_state,scan_state,echo_state,authoritative_echo_revision,created_unix_ms) VALUES ('root-a',1,'" +
         operation + "'," + blob(32, static_cast<std::uint8_t>(sequence)) + "," + blob(32, 0x0a) + "," +
         std::to_string(sequence) + ",'file_update','file','item-1','folder-1'," + std::to_string(expected) + ",'" +
         hex(16, 0x5c) + "',10," + placement(where) + ",'responded','pending','" + state + "'," + authoritative +
         ",0);";
}

std::string planned_save(const std::string& upload, const std::string& plan, int sequence,
                         const std::string& upload_payload, const std::string& base = "8") {
  return "INSERT INTO operation_tasks(root_key,operation_id,plan_id,generation,intent,executor_family,priority,"
         "source_event_ids,affected_identities,preconditions,payload,idempotency_key,created_order) VALUES "
         "('root-a','" + upload + "','p',1,'upload_content','transfer','p3_user_mutation','[]','[]','[]','" +
         upload_payload + "','k-" + upload + "',1),"
         "('root-a','" + plan + "','p',1,'reconcile_local_observation','metadata','p4_background','[]','[]','[]',"
         "'{\"payload\":{\"LocalMutationPlanV1\":{\"base\":{\"revision\":" + base +
         ",\"content_version\":1,\"fingerprint\":\"fp\"}}}}','k-" + plan + "',1);"
         "INSERT INTO operation_dependencies VALUES ('root-a','" + upload + "','" + plan + "');"
         "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
         "planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','ev-" +
         std::to_string(sequence) + "'," + blob(32, 0x0a) + "," + std::to_string(sequence) +
         ",'watcher_scan','content_modified'," + blob(32, 0x0b) + ",1,0,10,0,'" + plan + "','planned',0," +
         std::to_string(sequence) + ",zeroblob(32));"
         "INSERT INTO stable_content_snapshots VALUES ('root-a'," + blob(32, 0x0a) + "," + std::to_string(sequence) +
         "," + blob(32, 0x0b) + ",1,10,'md5'," + blob(16, 0x5c) + ",0,0,NULL,NULL,'stable',NULL,NULL,0);";
}

const std::string plain_upload = "{\"payload\":{\"UploadContent\":{}}}";

std::string echoed_update_rows() {
  return "INSERT INTO root_authority_state VALUES ('root-a',1,0);" +
         echo_row("up-1", 6, 8, "echoed", "9") + planned_save("up-1", "plan-1", 6, plain_upload) +
         "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
         "creation_evidence,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,current_placement,current_size,"
         "current_modified_100ns,local_change_sequence,base_remote_revision,base_content_size,base_fingerprint,"
         "base_content_version,last_event_id,last_event_unix_ms,last_order) VALUES ('root-a'," + blob(32, 0x0a) +
         "," + blob(32, 0x0b) + ",1,0,'file','present','clean','item-1','scope-1'," + placement("a.txt") +
         ",10,0,6,9,10,'" + hex(16, 0x5c) + "',2,'ev-6',0,1);"
         "INSERT INTO sync_tree_items VALUES ('root-a','item-1','folder-1','scope-1','file','a.txt',9,0,0,1,10,upper('" +
         hex(16, 0x5c) + "'));";
}

class ContentUpdateTreeRowsTest : public test::FreshStoreTest {
 protected:
  std::expected<bool, StoreError> certified(const std::string& changes, const char* operation = "up-1") {
    SetUp();
    exec(test::loose(echoed_update_rows() + test::recorded_facts_unlocked + changes));
    const std::string before = tables();
    auto answer = content_update_echo_certified(store(), test::as_root("root-a"), test::as_operation(operation));
    EXPECT_EQ(tables(), before);
    return answer;
  }
};

TEST_F(ContentUpdateTreeRowsTest, an_update_echoed_to_the_tree_is_certified_as_its_rows_allow) {
  const std::string big = "UPDATE mutation_echo_expectations SET expected_size=33554432;"
                          "UPDATE stable_content_snapshots SET size=33554432;"
                          "UPDATE local_objects SET base_content_size=33554432;"
                          "UPDATE sync_tree_items SET size=33554432;";
  const std::string with_policy = "UPDATE operation_tasks SET payload=json_set(payload,"
                                  "'$.payload.UploadContent.upload_mode_policy','above_500_mib') WHERE operation_id='up-1';";
  struct Case {
    const char* name;
    std::string changes;
    bool certified;
  };
  const std::vector<Case> cases = {
      {"echoed to the tree", "", true},
      {"32 MiB in one request", big, false},
      {"32 MiB under the large upload policy", big + with_policy, true},
      {"a new file's upload", "UPDATE operation_tasks SET payload=json_set(payload,"
                              "'$.payload.UploadContent.unlinked_file_create',1) WHERE operation_id='up-1';", false},
      {"a namespace follow-up", "UPDATE operation_tasks SET payload=json_set(payload,"
                                "'$.payload.UploadContent.namespace_content_followup',json('{}'))"
                                " WHERE operation_id='up-1';", false},
      {"not echoed", "UPDATE mutation_echo_expectations SET echo_state='pending';", false},
      {"echoed below the tree", "UPDATE sync_tree_items SET revision=10;", false},
      {"under a stale authority", "UPDATE root_authority_state SET active_authority_generation=2;", false},
      {"the tree item renamed", "UPDATE sync_tree_items SET name='b.txt';", false},
      {"the object's base behind", "UPDATE local_objects SET base_remote_revision=8;", false},
      {"a snapshot of other content", "UPDATE stable_content_snapshots SET checksum=" + blob(16, 0x5d) + ";", false},
      {"planned on another revision", "UPDATE operation_tasks SET payload=json_set(payload,"
                                      "'$.payload.LocalMutationPlanV1.base.revision',7) WHERE operation_id='plan-1';",
       false},
      {"not depending on its plan", "DELETE FROM operation_dependencies;", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = certified(c.changes);
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_EQ(*answer, c.certified);
  }
}

// up-2, the next save (sequence 7) of the same base, names up-1 as its
// predecessor: up-1 echoed exactly the revision up-2 updates.
TEST_F(ContentUpdateTreeRowsTest, a_newer_save_of_an_echoed_predecessor_is_certified) {
  const std::string newer =
      echo_row("up-2", 7, 9, "pending", "NULL") +
      planned_save("up-2", "plan-2", 7, "{\"payload\":{\"UploadContent\":{\"newer_save_predecessor\":\"up-1\"}}}");
  struct Case {
    const char* name;
    std::string changes;
    bool certified;
  };
  const std::vector<Case> cases = {
      {"the predecessor echoed the revision updated", "", true},
      {"planned on another base", "UPDATE operation_tasks SET payload=json_set(payload,"
                                  "'$.payload.LocalMutationPlanV1.base.content_version',2) WHERE operation_id='plan-2';",
       false},
      {"the predecessor not echoed", "UPDATE mutation_echo_expectations SET echo_state='pending',"
                                     "authoritative_echo_revision=NULL WHERE operation_id='up-1';", false},
      {"the predecessor elsewhere", "UPDATE mutation_echo_expectations SET expected_placement=" + placement("b.txt") +
                                        " WHERE operation_id='up-1';", false},
      {"the predecessor's snapshot of other content",
       "UPDATE stable_content_snapshots SET checksum=" + blob(16, 0x5d) + " WHERE sequence=6;", false},
      {"no predecessor named", "UPDATE operation_tasks SET payload='" + plain_upload + "' WHERE operation_id='up-2';",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = certified(newer + c.changes, "up-2");
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_EQ(*answer, c.certified);
  }
}

TEST_F(ContentUpdateTreeRowsTest, a_failing_read_is_a_load_failure) {
  auto answer = certified("DROP TABLE operation_dependencies;");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().database.operation, StoreOperation::load);
  EXPECT_EQ(answer.error().database.kind, StoreErrorKind::sqlite);
}

TEST_F(ContentUpdateTreeRowsTest, a_live_items_logical_size_follows_its_kind) {
  struct Case {
    const char* name;
    std::string kind;
    std::string size;
    std::optional<std::uint64_t> logical;  // none: invalid stored data
  };
  const std::vector<Case> cases = {
      {"folder without a size", "folder", "NULL", 0},  {"folder of size 0", "folder", "0", 0},
      {"folder with a size", "folder", "3", std::nullopt}, {"empty file", "file", "0", 0},
      {"file", "file", "12", 12},                     {"file without a size", "file", "NULL", std::nullopt},
      {"file of negative size", "file", "-1", std::nullopt}, {"another kind", "link", "1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(test::loose("INSERT INTO sync_tree_items VALUES ('root-a','item-1','p','s','" + c.kind + "','a',1,0,0,1," +
                     c.size + ",NULL);"));
    auto size = tree_item_logical_size(store(), test::as_root("root-a"), "item-1");
    if (c.logical) {
      ASSERT_TRUE(size) << size.error().describe();
      EXPECT_EQ(*size, *c.logical);
    } else {
      ASSERT_FALSE(size);
      EXPECT_EQ(size.error().category, StoreErrorCategory::invalid_stored_data);
    }
  }
  // A tombstoned or missing item is a database failure of the write road.
  exec("UPDATE sync_tree_items SET tombstone=1");
  auto missing = tree_item_logical_size(store(), test::as_root("root-a"), "item-1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().database.operation, StoreOperation::write);
  EXPECT_EQ(missing.error().database.kind, StoreErrorKind::sqlite);
  EXPECT_FALSE(missing.error().database.sqlite_code);
}

TEST_F(ContentUpdateTreeRowsTest, bootstrap_tasks_come_in_plan_order_pages_of_512) {
  std::string rows = "INSERT INTO sync_roots(root_key) VALUES ('root-a');";
  std::vector<PlanTaskRecord> planned;
  for (int i = 0; i < 514; ++i) {
    planned.push_back(build_bootstrap_absence_removal_task({"item-" + std::to_string(i), 3, 10, 1000}, "g", 1));
    auto c = encode_plan_task_columns(planned.back());
    ASSERT_TRUE(c);
    // Inserted in reverse, so the page order is the plan order, not rowid.
    rows += "INSERT INTO bootstrap_tasks VALUES ('root-a','" + c->task_id + "','" + c->causes + "','" +
            c->affected + "','" + c->preconditions + "'," +
            (c->expected_revision ? std::to_string(*c->expected_revision) : "NULL") + ",'" + c->intent + "','" +
            c->idempotency_key + "'," + (c->payload ? "'" + *c->payload + "'" : "NULL") + "," +
            (c->guards ? "'" + *c->guards + "'" : "NULL") + "," + std::to_string(2 * (514 - i)) + ");";
  }
  exec(rows);
  const std::string before = tables();
  auto first = load_bootstrap_task_page(store(), test::as_root("root-a"), 0);
  ASSERT_TRUE(first) << first.error().describe();
  ASSERT_EQ(first->size(), 512u);
  EXPECT_EQ(first->front().first, 2);
  EXPECT_EQ(first->front().second, planned[513]);
  EXPECT_EQ(first->back().first, 1024);
  auto second = load_bootstrap_task_page(store(), test::as_root("root-a"), first->back().first);
  ASSERT_TRUE(second) << second.error().describe();
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ(second->back().second, planned[0]);
  auto end = load_bootstrap_task_page(store(), test::as_root("root-a"), second->back().first);
  ASSERT_TRUE(end) << end.error().describe();
  EXPECT_TRUE(end->empty());
  EXPECT_EQ(tables(), before);

  exec("UPDATE bootstrap_tasks SET intent='unheard_of' WHERE plan_order=1028");
  auto broken = load_bootstrap_task_page(store(), test::as_root("root-a"), 1026);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().category, StoreErrorCategory::invalid_stored_data);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
