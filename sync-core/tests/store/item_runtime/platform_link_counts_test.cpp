#include "store/item_runtime/platform_link_counts.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using Conn = core::sql::Connection;
using Outcome = core::sql::Result<std::int64_t>;

// A number or the word of the library's failure.
std::string shown(const Outcome& outcome) {
  if (!outcome) return std::string(core::sql::word(outcome.error().kind));
  return std::to_string(*outcome);
}

// item-2 in docs at revision 8, its runtime state at `state_generation`
// (or none) and its link `link_values` (generation onwards).
std::string item_2(const std::string& state_generation, const std::string& link_values) {
  std::string sql =
      "INSERT INTO sync_tree_items VALUES ('root-a','item-2','folder-1','scope-1','file','b.txt',8,0,0,1,5,'fp');"
      "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
      "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
      "pending_revision,platform_identity_generation) VALUES ('root-a','item-2','scope-1',8,'active','present',"
      "'online_only','clean','none','none','unspecified',NULL," + state_generation + ");";
  if (!link_values.empty()) {
    sql += "INSERT INTO platform_item_links VALUES ('root-a','item-2','scope-1'," + link_values + ");";
  }
  return loose(sql);
}

// A remote-apply checkpoint of item-2's link at `generation` in `phase`.
std::string open_checkpoint(int generation, const std::string& phase) {
  return loose("INSERT INTO remote_apply_checkpoints VALUES ('root-a','apply-op-1','idem-apply-1',1,'item-2',8," +
               x(token_hex) + "," + std::to_string(generation) + ",'update_online_only','online_only','" + phase +
               "',NULL,NULL);");
}

// Root "root-a" on Windows (16-byte tag) with scope-1 and the linked,
// consistent folder docs (folder-1).
class PlatformLinkCounts : public FreshStoreTest {
 protected:
  void seed() { exec(root_authority_rows() + scope_folder_rows() + linked_folder_rows()); }
};

TEST_F(PlatformLinkCounts, each_count_answers_its_number) {
  const auto root = as_root("root-a");
  const std::string token = x(token_hex);
  const std::string key = x(file_key_hex);
  const auto link = [&](int generation, const std::string& identity_and_usn, const std::string& state) {
    return token + "," + std::to_string(generation) + "," + identity_and_usn + ",'" + state + "'";
  };
  const auto inconsistent = [&](Conn& c) { return core::inconsistent_platform_link_count(c, root); };
  const auto unlinked = [&](Conn& c) { return core::unlinked_identity_state_count(c, root); };

  // ph-1 created item-2's placeholder at revision 8.
  const auto created = [&](const std::string& attempts, const std::string& tag) {
    return item_2("1", link(1, key + ",500", "present")) +
           "INSERT INTO operation_tasks VALUES ('root-a','ph-1','p',1,'create_placeholder','platform','p2_safety',"
           "'[]','[\"item-2\"]',8,'[]','{}','idem-ph-1',0);" + attempts +
           (tag.empty() ? "" : loose("UPDATE sync_root_platforms SET registration_tag=" + tag + ";"));
  };
  const std::string succeeded =
      "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES ('root-a','ph-1',1,"
      "'succeeded');";
  const std::string failed_after_success =
      succeeded + "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES ('root-a',"
                  "'ph-1',2,'failed');";
  const auto settled = [&](Conn& c) {
    return core::created_placeholder_settled(c, root, "item-2", "scope-1", 8, "ph-1");
  };

  // restore-1 holds item-2's relocation lease while the state has no
  // generation.
  const std::string restoring =
      item_2("NULL", link(1, key + ",500", "present")) +
      loose("INSERT INTO operation_tasks VALUES ('root-a','restore-1','p',1,'reconcile_local_observation',"
            "'metadata','p3_user_mutation','[]','[\"item-2\"]',NULL,'[]','{\"payload\":{\"NamespaceRestorationV1\":"
            "{\"stable_item_id\":\"item-2\",\"scope_id\":\"scope-1\",\"identity_generation\":1,"
            "\"expected_revision\":8}}}','restore-1',0);"
            "INSERT INTO operation_attempts VALUES ('root-a','restore-1',1,'running',1,NULL,1000,NULL,0,NULL,0);"
            "INSERT INTO remote_apply_checkpoints VALUES ('root-a','restore-1','restore-1',1,'item-2',8," + token +
            ",1,'relocate_same_link','online_only','running_lease',NULL,NULL);");

  struct Case {
    const char* name;
    std::string change;
    std::function<Outcome(Conn&)> run;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"consistent links", "", inconsistent, "0"},
      {"a link without a state",
       loose("INSERT INTO platform_item_links VALUES ('root-a','item-9','scope-1'," + link(1, "NULL,NULL", "planned") +
             ");"),
       inconsistent, "1"},
      {"a state without a generation", item_2("NULL", link(1, key + ",500", "present")), inconsistent, "1"},
      {"a state without a generation under a restoration's lease", restoring, inconsistent, "0"},
      {"a state without a generation after the restoration finished",
       test::replaced(restoring, "1,'running',1,NULL,1000,NULL", "1,'succeeded',1,NULL,1000,2000"), inconsistent,
       "1"},
      {"a link one generation ahead of an open checkpoint",
       item_2("1", link(2, key + ",500", "present")) + open_checkpoint(2, "running_lease"), inconsistent, "0"},
      {"a link one generation ahead of a committed checkpoint",
       item_2("1", link(2, key + ",500", "present")) + open_checkpoint(2, "writer_committed"), inconsistent, "1"},
      {"a link two generations ahead of an open checkpoint",
       item_2("1", link(3, key + ",500", "present")) + open_checkpoint(3, "running_lease"), inconsistent, "1"},
      {"a planned link with a local identity", item_2("1", link(1, key + ",NULL", "planned")), inconsistent, "1"},
      {"a present link without one", item_2("1", link(1, "NULL,500", "present")), inconsistent, "1"},
      {"a link token of 31 bytes", item_2("1", blob(31, 0x33) + ",1," + key + ",500,'present'"), inconsistent, "1"},
      {"an empty local identity", item_2("1", link(1, "X'',500", "present")), inconsistent, "1"},
      {"a negative validated USN", item_2("1", link(1, key + ",-1", "present")), inconsistent, "1"},
      {"every state linked", "", unlinked, "0"},
      {"a state with a generation and no link", item_2("1", ""), unlinked, "1"},
      {"a state without a generation or link", item_2("NULL", ""), unlinked, "0"},
      {"created placeholder settled", created(succeeded, ""), settled, "1"},
      {"created placeholder whose latest attempt failed", created(failed_after_success, ""), settled, "0"},
      {"created placeholder under a short registration tag", created(succeeded, blob(15, 0x77)), settled, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    seed();
    if (!c.change.empty()) exec(c.change);
    const std::string before = tables();
    EXPECT_EQ(shown(c.run(conn())), c.expected);
    EXPECT_EQ(tables(), before);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
