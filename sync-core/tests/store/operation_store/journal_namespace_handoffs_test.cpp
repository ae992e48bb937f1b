#include "store/operation_store/journal_namespace_handoffs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "support/checked_keys.h"
#include "support/removed_item_fixture.h"
#include "support/schema_db.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

RemoteItemRecord live(std::string id, std::string name, std::optional<std::string> parent,
                      std::optional<ItemKind> kind = ItemKind::file) {
  return {std::move(id), 8, RemoteLiveItem{kind, std::move(name), std::move(parent)}};
}

NamespaceHandoffCandidate candidate(std::string kind, std::optional<std::string> item,
                                    std::optional<std::string> parent, std::optional<std::string> component) {
  NamespaceHandoffCandidate c;
  c.expected_mutation_kind = std::move(kind);
  c.expected_item_id = std::move(item);
  c.expected_parent_item_id = std::move(parent);
  c.expected_component = std::move(component);
  return c;
}

TEST(NamespaceHandoffMatch, changes_match_by_item_and_creates_by_parent_and_name) {
  const RemoteItemRecord tombstone{"item-1", 8, RemoteItemTombstone{}};
  struct Case {
    const char* name;
    NamespaceHandoffCandidate candidate;
    RemoteItemRecord record;
    bool matches;
  };
  const Case cases[] = {
      {"rename of the item", candidate("rename", "item-1", "folder-1", "b.txt"), live("item-1", "x", "folder-9"),
       true},
      {"move of another item", candidate("move", "item-1", "folder-1", "b.txt"), live("item-2", "b.txt", "folder-1"),
       false},
      {"delete answered by a tombstone", candidate("delete", "item-1", std::nullopt, std::nullopt), tombstone, true},
      {"item id compared byte for byte", candidate("rename", "item-1", "folder-1", "b.txt"),
       live("ITEM-1", "b.txt", "folder-1"), false},
      {"file create of that name", candidate("file_create", std::nullopt, "folder-1", "new.txt"),
       live("item-7", "new.txt", "folder-1"), true},
      {"create answered by a folder", candidate("file_create", std::nullopt, "folder-1", "new.txt"),
       live("item-7", "new.txt", "folder-1", ItemKind::folder), true},
      {"create answered by a record without kind", candidate("file_create", std::nullopt, "folder-1", "new.txt"),
       live("item-7", "new.txt", "folder-1", std::nullopt), false},
      {"create of another name", candidate("file_create", std::nullopt, "folder-1", "new.txt"),
       live("item-7", "New.txt", "folder-1"), false},
      {"create under the root, record under a parent", candidate("folder_create", std::nullopt, std::nullopt, "d"),
       live("item-7", "d", "folder-1", ItemKind::folder), false},
      {"create under the root", candidate("folder_create", std::nullopt, std::nullopt, "d"),
       live("item-7", "d", std::nullopt, ItemKind::folder), true},
      {"create whose placement has no name", candidate("file_create", std::nullopt, "folder-1", std::nullopt),
       live("item-7", "", "folder-1"), false},
      {"create answered by a tombstone", candidate("file_create", std::nullopt, "folder-1", "new.txt"),
       RemoteItemRecord{"item-7", 8, RemoteItemTombstone{}}, false},
      {"create that already names its item", candidate("file_create", "item-7", "folder-1", "new.txt"),
       live("item-7", "new.txt", "folder-1"), false},
      {"content update is no namespace change", candidate("file_update", "item-1", "folder-1", "a.txt"),
       live("item-1", "a.txt", "folder-1"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.candidate.matches_remote_record(c.record), c.matches);
  }
}

// Held-back hand-offs of local objects 0xa0+n in root-a, whose items live in
// folder-1 of the owner scope.
class BlockedHandoffs : public test::removed_item::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    exec("UPDATE item_runtime_states SET remote_lifecycle='active', applied_revision=7;");
  }

  // Object n renamed (or otherwise changed, by `kind`) under plan-n, handed
  // off to mut-n, whose attempt 1 is blocked with `category`.
  void handoff(int n, const std::string& kind, const std::string& component,
               const std::string& category = "namespace_changes_required") {
    const std::string plan = "plan-" + std::to_string(n);
    const std::string mutation = "mut-" + std::to_string(n);
    const bool create = kind == "file_create" || kind == "folder_create";
    const std::string item = create ? "NULL, NULL" : "'item-1', 7";
    const std::string item_kind = kind == "folder_create" ? "'folder'" : "'file'";
    const std::string content = kind == "file_create" ? "'fp', 10" : kind == "folder_create" ? "NULL, 0" : "NULL, NULL";
    // Objects stay unlinked: the listing does not look at links, and two
    // objects may not share item-1.
    std::string object = test::replaced(test::removed_item::local_object_sql(n, "present", false), "'clean'",
                                        "'dirty'");
    object = test::replaced(object, "observed_modified_100ns, status", "observed_modified_100ns, planned_operation_id, status");
    object = test::replaced(object, ", 0, 'settled', 0, ", ", 0, '" + plan + "', 'planned', 0, ");
    exec(test::mutation_task_row("root-a", plan) + ";" + test::mutation_task_row("root-a", mutation) + ";" + object +
         "INSERT INTO mutation_echo_expectations(root_key, authority_generation, operation_id, client_mutation_id, "
         "local_object_id, sequence, expected_mutation_kind, expected_item_kind, expected_item_id, "
         "expected_revision, expected_parent_item_id, expected_fingerprint, expected_size, expected_placement, "
         "response_state, scan_state, echo_state, created_unix_ms) VALUES ('root-a', 1, '" + plan + "', " +
         test::blob(32, static_cast<std::uint8_t>(0xe0 + n)) + ", " +
         test::blob(32, static_cast<std::uint8_t>(0xa0 + n)) + ", 1, '" + kind + "', " + item_kind + ", " + item +
         ", 'folder-1', " + content + ", " + test::placement(component) + ", 'pending', 'pending', 'pending', 0);"
         "INSERT INTO mutation_echo_handoffs VALUES ('root-a', 1, '" + plan + "', '" + mutation + "', 0);"
         "INSERT INTO operation_attempts VALUES ('root-a', '" + mutation + "', 1, 'blocked', 1, NULL, 10, NULL, 0, '" +
         category + "', 0);");
  }

  std::vector<std::string> listed() {
    auto r = list_blocked_namespace_handoffs(store(), test::as_root("root-a"));
    EXPECT_TRUE(r) << (r ? "" : r.error().describe());
    std::vector<std::string> ids;
    if (r) for (const auto& c : *r) ids.push_back(c.mutation_operation_id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  bool check(const RemoteItemRecord& record) {
    auto r = check_echo_handoff_for_record(store(), test::as_root("root-a"), record);
    EXPECT_TRUE(r) << (r ? "" : r.error().describe());
    return r && *r;
  }
};

TEST_F(BlockedHandoffs, only_hand_offs_held_for_the_namespace_are_listed_with_their_facts) {
  handoff(1, "rename", "b.txt");
  handoff(2, "move", "c.txt", "reconcile_mutation");
  handoff(3, "file_create", "new.txt");
  EXPECT_EQ(listed(), (std::vector<std::string>{"mut-1", "mut-3"}));
  auto all = list_blocked_namespace_handoffs(store(), test::as_root("root-a"));
  ASSERT_TRUE(all);
  const auto rename = std::find_if(all->begin(), all->end(), [](const auto& c) { return c.echo_operation_id == "plan-1"; });
  ASSERT_NE(rename, all->end());
  std::string object_hex;
  for (int i = 0; i < 32; ++i) object_hex += "a1";
  EXPECT_EQ(rename->local_object_id.hex(), object_hex);
  EXPECT_EQ(rename->expected_item_id, std::optional<std::string>("item-1"));
  EXPECT_EQ(rename->expected_revision, std::optional<std::int64_t>(7));
  EXPECT_EQ(rename->expected_component, std::optional<std::string>("b.txt"));
  EXPECT_EQ(rename->authority_generation, 1);

  struct Case {
    const char* name;
    std::string sql;
    std::size_t still_listed;
  };
  const Case hidden[] = {
      {"a later attempt runs",
       "INSERT INTO operation_attempts VALUES ('root-a','mut-1',2,'running',2,NULL,20,NULL,0,NULL,0);", 1},
      {"the object moved on", "UPDATE local_objects SET local_change_sequence=2 WHERE last_event_id='e1';", 1},
      {"another authority is active", "UPDATE root_authority_state SET active_authority_generation=NULL;", 0},
      {"the parent is gone", "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='folder-1';", 0},
      {"the scope is read-only", "UPDATE sync_scopes SET role='viewer';", 0},
  };
  for (const Case& c : hidden) {
    SCOPED_TRACE(c.name);
    exec("SAVEPOINT change;" + c.sql);
    EXPECT_EQ(listed().size(), c.still_listed);
    exec("ROLLBACK TO change; RELEASE change;");
  }
}

TEST_F(BlockedHandoffs, exactly_one_match_answers_the_record) {
  handoff(1, "rename", "b.txt");
  EXPECT_TRUE(check(live("item-1", "b.txt", "folder-1")));
  EXPECT_TRUE(check(RemoteItemRecord{"item-1", 8, RemoteItemTombstone{}}));
  EXPECT_FALSE(check(RemoteItemRecord{"item-1", 8, RemoteUnknownTombstone{}}));
  EXPECT_FALSE(check(live("item-2", "b.txt", "folder-1")));
  // A second held-back change of the same item makes the record ambiguous.
  handoff(2, "move", "c.txt");
  EXPECT_FALSE(check(live("item-1", "b.txt", "folder-1")));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
