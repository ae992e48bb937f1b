#include "store/item_runtime/placeholder_position_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/db/sql.h"
#include "support/checked_keys.h"
#include "support/removed_item_fixture.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_root;
namespace fixture = test::removed_item;

// The task the subtree cause of the fixture (position 9, revision 7) produced.
struct Task {
  std::string id = "placeholder:item-1:7:subtree:9";
  std::vector<std::string> causes = {"remote-change:9"};
  std::string scope = std::string(fixture::scope);
  std::string item = std::string(fixture::item);
  std::int64_t revision = fixture::returned_at;

  PlaceholderTaskFacts facts() const { return {id, causes, scope, item, revision}; }
};

class PlaceholderPositionCheck : public fixture::StoreTest {
 protected:
  std::expected<bool, StoreError> matches(const Task& task = {}, std::string_view root = fixture::root) {
    return placeholder_position_matches_subtree_cause(store(), as_root(root), task.facts(), fixture::link_generation,
                                                      fixture::removed_at);
  }
};

TEST_F(PlaceholderPositionCheck, the_task_of_the_subtree_cause_may_reuse_a_settled_removed_link) {
  auto r = matches();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_TRUE(*r);
}

TEST_F(PlaceholderPositionCheck, each_broken_condition_answers_no) {
  struct Case {
    const char* name;
    std::string setup;
    Task task = {};
  };
  const auto with_id = [](std::string id) {
    Task t;
    t.id = std::move(id);
    return t;
  };
  const auto with_causes = [](std::vector<std::string> causes) {
    Task t;
    t.causes = std::move(causes);
    return t;
  };
  Task other_revision;
  other_revision.revision = 8;
  const Case cases[] = {
      {"item busy with a pending echo",
       fixture::local_object_sql(1, "replaced") + fixture::echo_sql("op-1", 1, "rename", "pending")},
      {"no cause of the item", "DELETE FROM remote_item_causes"},
      {"cause without a placeholder position", "UPDATE remote_item_causes SET placeholder_position=NULL"},
      {"cause of another revision", "UPDATE remote_item_causes SET placeholder_revision=8"},
      {"task for another revision", "", other_revision},
      {"cause at another position", "UPDATE remote_item_causes SET placeholder_position=10"},
      {"negative position named by the task",
       "UPDATE remote_item_causes SET placeholder_position=-9", [] {
         Task t;
         t.id = "placeholder:item-1:7:subtree:-9";
         t.causes = {"remote-change:-9"};
         return t;
       }()},
      {"removal not settled", "UPDATE operation_attempts SET state='running'"},
      {"removal at another generation", "UPDATE platform_item_links SET identity_generation=3"},
      // How a task must name its cause.
      {"no cause", "", with_causes({})},
      {"a second cause", "", with_causes({"remote-change:9", "remote-change:10"})},
      {"cause of another position", "", with_causes({"remote-change:10"})},
      {"cause with a leading zero", "", with_causes({"remote-change:09"})},
      {"cause of another source", "", with_causes({"local-scan:9"})},
      {"id without the subtree suffix", "", with_id("placeholder:item-1:7")},
      {"id of another position", "", with_id("placeholder:item-1:7:subtree:19")},
      {"id with the suffix inside", "", with_id("placeholder:item-1:7:subtree:9:again")},
      {"id with another separator", "", with_id("placeholder:item-1:7-subtree-9")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    exec(c.setup);
    auto r = matches(c.task);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_FALSE(*r);
  }
}

TEST_F(PlaceholderPositionCheck, a_task_named_only_by_its_position_suffix_matches) {
  Task t;
  t.id = ":subtree:9";
  auto r = matches(t);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_TRUE(*r);
}

TEST_F(PlaceholderPositionCheck, malformed_requests_are_invalid_input) {
  struct Case {
    const char* name;
    Task task;
    std::string root = std::string(fixture::root);
  };
  Task negative;
  negative.revision = -1;
  Task blank_item;
  blank_item.item = "  ";
  Task blank_scope;
  blank_scope.scope = "";
  Task long_item;
  long_item.item = std::string(1025, 'i');
  const Case cases[] = {
      {"negative placeholder revision", negative},
      {"blank item", blank_item},
      {"blank scope", blank_scope},
      {"item id over 1024 bytes", long_item},
      {"blank root", {}, " "},
  };
  int refused_keys = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A blank root key never reaches the store: its factory refuses it.
    if (!RootKey::from(c.root)) {
      ++refused_keys;
      continue;
    }
    auto r = matches(c.task, c.root);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input);
  }
  EXPECT_EQ(refused_keys, 1);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
