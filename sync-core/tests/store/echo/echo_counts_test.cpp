#include "store/echo/echo_counts.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "store/operation_tasks/cancellation_page_counts.h"
#include "support/checked_keys.h"
#include "support/filled_identity.h"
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

std::string attempt(const std::string& op, int number, const std::string& state, const std::string& category) {
  return "INSERT INTO operation_attempts VALUES ('root-a','" + op + "'," + std::to_string(number) + ",'" + state +
         "',1,NULL,10,20,0," + category + ",0);";
}

// A cancellation page of the delete "del-1" with these extra members.
std::string page(const std::string& op, const std::string& members) {
  return "INSERT INTO operation_tasks VALUES ('root-a','" + op + "','p',1,'reconcile_local_observation','metadata',"
         "'p4_background','[]','[]',NULL,'[]','{\"payload\":{\"DirectoryDeleteCancellationV1\":"
         "{\"parent_source_operation_id\":\"del-1\",\"parent_sequence\":3,\"authority_generation\":1" + members +
         "}}}','idem-" + op + "',0);";
}

class EchoCounts : public FreshStoreTest {
 protected:
  void seed() { exec(root_authority_rows() + scope_folder_rows()); }
};

TEST_F(EchoCounts, each_count_answers_its_number) {
  const auto root = as_root("root-a");
  const auto object = filled<core::LocalObjectId>(0x0a);
  const std::string echo_columns =
      "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
      "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_parent_item_id,"
      "expected_revision,expected_placement,response_state,scan_state,echo_state,authoritative_echo_revision,"
      "created_unix_ms) VALUES ('root-a',1,";

  // ren-1 renamed item-1 and came back at 5; dep-1 waits on it.
  const auto renamed = [&](const std::string& mutation_state, const std::string& more) {
    return loose(echo_columns + "'ren-1'," + x(hex(32, 0xe1)) + "," + x(object_id_hex) +
                 ",1,'rename','file','item-1',NULL,4,NULL,'responded','observed','echoed',5,0);"
                 "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'ren-1','mut-1',0);" +
                 attempt("mut-1", 1, mutation_state, "NULL") +
                 "INSERT INTO operation_dependencies VALUES ('root-a','dep-1','ren-1');" + more);
  };
  const core::EchoedMoveKey move{"ren-1", "dep-1", object, 1, 1, 5, "item-1"};
  core::EchoedMoveKey move_of_other_plan = move;
  move_of_other_plan.dependent_operation_id = "dep-2";
  const auto ready = [&](const core::EchoedMoveKey& key) {
    return [&](Conn& c) { return core::echoed_move_dependency_ready(c, root, key); };
  };
  const std::string generation_moved_on =
      "INSERT INTO root_authority_generations VALUES ('root-a',2," + x(hex(32, 1)) + "," + x(hex(32, 2)) + "," +
      x(root_dir_hex) + "," + x(hex(32, 3)) + "," + x(tag_hex) + ",1,2);"
      "UPDATE root_authority_state SET active_authority_generation=2;";

  // cr-1's create of a.txt in docs ran into item-1, which the conflict now
  // preserves; its object is still the unlinked dirty one.
  const auto conflicted = [&](const std::string& more) {
    return loose(
        echo_columns + "'cr-1'," + x(hex(32, 0xe2)) + "," + x(object_id_hex) +
        ",1,'file_create','file',NULL,'folder-1',NULL,'" +
        placement_json("a.txt", "a.txt", "platform_directory", folder_key_hex, 555) +
        "','responded','observed','conflicted',3,0);"
        "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'cr-1','mut-1',0);" +
        attempt("mut-1", 1, "blocked", "'reconcile_mutation'") +
        "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) +
        ",1,100,X'0102030405060708',400,'file','present','dirty',NULL,NULL,'" + object_placement(true) +
        "',10,0,1,NULL,NULL,NULL,NULL,'ev-1',0,3);"
        "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
        "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
        "planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','ev-1'," +
        x(object_id_hex) + ",1,'watcher_scan','created'," + x(file_key_hex) +
        ",1,100,10,0,'cr-1','blocked',0,1,zeroblob(32));"
        "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
        "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
        "pending_revision,platform_identity_generation) VALUES ('root-a','item-1','scope-1',3,'active','missing',"
        "'online_only','clean','metadata','blocked_preserving_original','unspecified',3,1);"
        "INSERT INTO sync_tree_items VALUES ('root-a','item-1','folder-1','scope-1','file','a.txt',3,0,0,1,10,'fp');" +
        more);
  };
  const core::ConflictedCreateKey created{"item-1", 3, "scope-1", R"({"parent_item_id":"folder-1"})", "a.txt",
                                          "a.txt", 1};
  core::ConflictedCreateKey created_other_name = created;
  created_other_name.name = "b.txt";
  const auto conflicted_count = [&](const core::ConflictedCreateKey& key) {
    return [&](Conn& c) { return core::conflicted_create_echo_count(c, root, key); };
  };

  const std::string first_pages =
      page("pg-1", "") + page("pg-2", ",\"page_after_source_operation_id\":null") +
      page("pg-3", ",\"page_after_source_operation_id\":\"c-1\"") +
      page("pg-4", ",\"page_after_source_operation_id\":\"c-1\",\"scan_predecessor_operation_id\":\"scan-1\"");
  const auto pages_after = [&](std::optional<std::string_view> after, std::optional<std::string_view> pass) {
    return [&, after, pass](Conn& c) { return core::cancellation_page_count(c, root, "del-1", after, pass); };
  };
  const std::string children =
      page("pg-1", ",\"children\":[{\"source_operation_id\":\"c-1\"},{\"source_operation_id\":\"c-2\"}]");
  const auto ending_with = [&](std::string_view child) {
    return [&, child](Conn& c) {
      return core::cancellation_last_child_page_count(c, root, {"del-1", 3, 1}, child, std::nullopt);
    };
  };

  struct Case {
    const char* name;
    std::string change;
    std::function<Outcome(Conn&)> run;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"echoed move ready for its dependent", renamed("succeeded", ""), ready(move), "1"},
      {"echoed move of another dependent", renamed("succeeded", ""), ready(move_of_other_plan), "0"},
      {"echoed move whose mutation failed", renamed("failed", ""), ready(move), "0"},
      {"echoed move of an older generation", renamed("succeeded", generation_moved_on), ready(move), "0"},
      {"conflicted create", conflicted(""), conflicted_count(created), "1"},
      {"conflicted create of another name", conflicted(""), conflicted_count(created_other_name), "0"},
      {"conflicted create whose item got a link",
       conflicted("INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + x(token_hex) +
                  ",1,NULL,NULL,'planned');"),
       conflicted_count(created), "0"},
      {"first page of the first pass", first_pages, pages_after(std::nullopt, std::nullopt), "1"},
      {"pages after a child", first_pages, pages_after("c-1", std::nullopt), "1"},
      {"pages after a child in a later pass", first_pages, pages_after("c-1", "scan-1"), "1"},
      {"pages after an unknown child", first_pages, pages_after("c-9", std::nullopt), "0"},
      {"page ending with the child", children, ending_with("c-2"), "1"},
      {"page holding the child earlier", children, ending_with("c-1"), "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    seed();
    exec(c.change);
    const std::string before = tables();
    EXPECT_EQ(shown(c.run(conn())), c.expected);
    EXPECT_EQ(tables(), before);
  }
}

TEST_F(EchoCounts, a_page_without_children_fails_the_last_child_count) {
  seed();
  exec(page("pg-1", ",\"children\":[]"));
  auto answer = core::cancellation_last_child_page_count(conn(), as_root("root-a"), {"del-1", 3, 1}, "c-1",
                                                         std::nullopt);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, core::sql::DatabaseErrorKind::sqlite_failure);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
