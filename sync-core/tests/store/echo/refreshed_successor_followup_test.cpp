#include "store/echo/refreshed_successor_followup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "support/byte_arrays.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// The file "item-1" (key 0x4b...) was clean at revision 7 as object 0x0a
// (generation 1, USN 10) when the service refreshed its resident content to
// revision 8: "refresh-1" committed generation 2 of the same file as object
// 0x0c, and the item's link now names it. Only the rows the listing reads
// are seeded.
std::string object_row(std::uint8_t id, int generation, int usn, const std::string& lifecycle) {
  return "INSERT INTO local_objects VALUES ('root-a'," + blob(32, id) + "," + blob(32, 0x4b) + "," +
         std::to_string(generation) + ",100," + blob(8, 1) + "," + std::to_string(usn) + ",'file','" + lifecycle +
         "','clean','item-1','scope-1','{}',12,0,3,7,12,'fp-7',1,'ev-" + std::to_string(id) + "',0," +
         std::to_string(id) + ");";
}

std::string refresh_rows(const std::string& operation, int order) {
  return "INSERT INTO operation_tasks VALUES ('root-a','" + operation + "','plan-r',1,'refresh_resident_content',"
         "'remote_apply','p2_safety','[]','[\"item-1\"]',8,'[]','{\"payload\":{\"Metadata\":{\"RemoteApply\":"
         "{\"effect\":\"RefreshResident\",\"logical_size\":12,\"modified_unix_ms\":0}}}}','idem-" + operation + "'," +
         std::to_string(order) + ");"
         "INSERT INTO operation_attempts VALUES ('root-a','" + operation + "',1,'succeeded',3,NULL,10,20,0,NULL,0);"
         "INSERT INTO remote_apply_checkpoints VALUES ('root-a','" + operation + "','idem-" + operation + "',1,"
         "'item-1',8," + blob(32, 0x7e) + ",2,'refresh_resident','resident','writer_committed',NULL,NULL);"
         "INSERT INTO remote_apply_lease_facts VALUES ('root-a','" + operation + "',1," + blob(32, 0x4b) + ",1,2," +
         x(tag_hex) + ",zeroblob(64),'none',NULL,NULL,NULL,'a.txt','file',12,0,10,2," + blob(32, 0x99) + ");";
}

std::string refreshed_file_rows() {
  return root_authority_rows() +
         "INSERT INTO sync_scopes VALUES ('root-a','scope-1','/','owner');"
         "INSERT INTO sync_tree_items VALUES ('root-a','item-1','scope-root','scope-1','file','a.txt',8,0,0,1,12,"
         "'fp-8');"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,"
         "pin_intent) VALUES ('root-a','item-1','scope-1',8,'active','present','resident','clean','none','none',"
         "'unspecified');"
         "INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + blob(32, 0x7e) + ",2," +
         blob(32, 0x4b) + ",20,'present');" +
         object_row(0x0a, 1, 10, "replaced") + object_row(0x0c, 2, 20, "present") + refresh_rows("refresh-1", 1);
}

class RefreshedSuccessorTest : public FreshStoreTest {
 protected:
  void scene(const std::string& changes = "") {
    SetUp();
    exec(loose(refreshed_file_rows() + recorded_facts_unlocked + changes));
  }
  std::vector<core::RefreshSuccessorCandidate> candidates(core::RefreshSuccessorMode mode, std::int64_t lowest = 7) {
    auto r = core::find_refresh_successor_candidates(store(), as_root("root-a"),
                                                     core::LocalObjectId(filled<32>(0x0a)), "item-1", lowest, mode);
    EXPECT_TRUE(r.has_value()) << r.error().describe();
    return r.value_or(std::vector<core::RefreshSuccessorCandidate>{});
  }
  std::expected<bool, core::StoreError> followup(core::RefreshSuccessorMode mode) {
    return core::refreshed_successor_followup(store(), as_root("root-a"), core::LocalObjectId(filled<32>(0x0a)),
                                              "item-1", 7, mode);
  }
};

TEST_F(RefreshedSuccessorTest, a_committed_refresh_names_its_successor_while_the_link_holds_it) {
  scene();
  const std::string before = tables();
  const auto found = candidates(core::RefreshSuccessorMode::linked);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].operation_id, "refresh-1");
  EXPECT_EQ(found[0].attempt_number, 1);
  EXPECT_EQ(found[0].successor, core::LocalObjectId(filled<32>(0x0c)));
  EXPECT_FALSE(found[0].bound_update_operation_id);
  // The successor is still present, so it is no candidate of replaced mode.
  EXPECT_TRUE(candidates(core::RefreshSuccessorMode::replaced).empty());
  // The agreement of checkpoint, lease and successor is not proven yet.
  auto answer = followup(core::RefreshSuccessorMode::linked);
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_FALSE(*answer);
  EXPECT_EQ(tables(), before);
}

TEST_F(RefreshedSuccessorTest, a_refresh_that_does_not_explain_the_file_is_no_candidate) {
  struct Case {
    const char* name;
    std::string changes;
    std::int64_t lowest = 7;
  };
  const std::vector<Case> cases = {
      {"base as new as the refresh", "UPDATE remote_apply_checkpoints SET revision=7;"
                                     "UPDATE operation_tasks SET expected_revision=7;"},
      {"base older than asked", "", 8},
      {"generation kept", "UPDATE remote_apply_lease_facts SET target_identity_generation=1;"},
      {"refresh not committed", "UPDATE remote_apply_checkpoints SET phase='effect_started';"},
      {"refresh ended otherwise", "UPDATE remote_apply_checkpoints SET terminal_disposition='blocked_mismatch';"},
      {"a relocation", "UPDATE remote_apply_checkpoints SET effect='relocate_same_link';"},
      {"from an online-only file", "UPDATE remote_apply_checkpoints SET expected_prior_presence='online_only';"},
      {"another link", "UPDATE remote_apply_checkpoints SET link_token=" + blob(32, 0x7f) + ";"},
      {"task of another effect", "UPDATE operation_tasks SET payload=json_set(payload,"
                                 "'$.payload.Metadata.RemoteApply.effect','RelocateSameLink');"},
      {"task of another size", "UPDATE operation_tasks SET payload=json_set(payload,"
                               "'$.payload.Metadata.RemoteApply.logical_size',13);"},
      {"lease without content", "UPDATE remote_apply_lease_facts SET content_version=NULL,"
                                "content_fingerprint=NULL;"},
      {"attempt failed", "UPDATE operation_attempts SET state='failed',failure_category='permanent';"},
      {"attempt tried again", "INSERT INTO operation_attempts VALUES ('root-a','refresh-1',2,'running',4,NULL,30,"
                              "NULL,0,NULL,0);"},
      {"source dirty", "UPDATE local_objects SET dirty_state='dirty' WHERE local_object_id=" + blob(32, 0x0a) + ";"},
      {"source seen since", "UPDATE local_objects SET observed_usn=11 WHERE local_object_id=" + blob(32, 0x0a) +
                                ";"},
      {"source changed in size", "UPDATE local_objects SET current_size=13 WHERE local_object_id=" +
                                     blob(32, 0x0a) + ";"},
      {"successor of another creation", "UPDATE local_objects SET creation_evidence=101 WHERE local_object_id=" +
                                            blob(32, 0x0c) + ";"},
      {"successor behind the source", "UPDATE local_objects SET observed_usn=9 WHERE local_object_id=" +
                                          blob(32, 0x0c) + ";"},
      {"link on another file", "UPDATE platform_item_links SET platform_local_identity=" + blob(32, 0x4c) + ";"},
      {"link of an older generation", "UPDATE platform_item_links SET identity_generation=1;"},
  };
  scene();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("SAVEPOINT one_case;" + c.changes);
    EXPECT_TRUE(candidates(core::RefreshSuccessorMode::linked, c.lowest).empty());
    exec("ROLLBACK TO one_case;RELEASE one_case;");
  }
}

TEST_F(RefreshedSuccessorTest, replaced_mode_wants_the_successor_replaced_under_the_same_root) {
  const std::string replaced =
      "UPDATE local_objects SET lifecycle='replaced' WHERE local_object_id=" + blob(32, 0x0c) + ";";
  scene(replaced);
  EXPECT_EQ(candidates(core::RefreshSuccessorMode::replaced).size(), 1u);
  // Two refreshes of the same file: listed both, explained by neither.
  scene(replaced + "UPDATE remote_apply_checkpoints SET idempotency_key='idem-refresh-x';" +
        refresh_rows("refresh-2", 2));
  EXPECT_EQ(candidates(core::RefreshSuccessorMode::replaced).size(), 2u);
  auto answer = followup(core::RefreshSuccessorMode::replaced);
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_FALSE(*answer);
  for (const char* changed : {"UPDATE sync_root_platforms SET registration_tag=zeroblob(16);",
                              "UPDATE sync_root_platforms SET provider_registration_version=2;",
                              "UPDATE root_authority_generations SET provider_version=2;"}) {
    SCOPED_TRACE(changed);
    scene(replaced + changed);
    EXPECT_TRUE(candidates(core::RefreshSuccessorMode::replaced).empty());
  }
}

TEST_F(RefreshedSuccessorTest, a_failing_read_is_a_load_failure) {
  scene("DROP TABLE remote_apply_lease_facts;");
  auto answer = followup(core::RefreshSuccessorMode::linked);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().database.operation, core::StoreOperation::load);
  EXPECT_EQ(answer.error().database.kind, core::StoreErrorKind::sqlite);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
