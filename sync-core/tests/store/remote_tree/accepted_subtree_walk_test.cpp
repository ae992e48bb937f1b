#include "store/remote_tree/accepted_subtree_walk.h"

#include <gtest/gtest.h>

#include <string>

#include "support/checked_keys.h"
#include "support/removed_item_fixture.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_root;
namespace fixture = test::removed_item;

std::string stage_sql(std::string_view stage, int position, bool accepted) {
  return "INSERT INTO subtree_stage_headers(root_key,stage_id,owner,generations,platform,checkpoint_generation,"
         "position,cause_revision,root_item_id,manifest_id,mutation_id,namespace_generation,declared_scope,role,"
         "expected_count,accepted) VALUES ('root-a','" +
         std::string(stage) + "',zeroblob(32),'[]','windows',1," + std::to_string(position) +
         ",0,'i','m','u','n','s','owner',1," + (accepted ? "1" : "0") + ");";
}
std::string row_sql(std::string_view stage, std::string_view item) {
  return "INSERT INTO subtree_stage_rows(root_key,stage_id,item_id,component_key,ordinal,revision,item_json) VALUES "
         "('root-a','" + std::string(stage) + "','" + std::string(item) + "','" + std::string(item) + "',0,1,'{}');";
}

// item-1 waits for its resident bind; item-2 has no local work.
const std::string hold_item_1 = fixture::platform_task_sql("bind-1", "create_placeholder", "BindExistingResident",
                                                           {"running"});

class AcceptedSubtreeWalk : public fixture::StoreTest {
 protected:
  std::expected<bool, StoreError> walk() { return walk_accepted_subtree_rows(store(), as_root(fixture::root)); }
};

TEST_F(AcceptedSubtreeWalk, answers_yes_at_the_first_row_of_an_accepted_stage_that_can_be_applied) {
  // Enough held stages before the free one that the walk must turn a page.
  std::string held_pages;
  for (int i = 0; i < 260; ++i) {
    const std::string stage = "held-" + std::to_string(1000 + i);
    held_pages += stage_sql(stage, 1, true) + row_sql(stage, "item-1");
  }
  struct Case {
    const char* name;
    std::string setup;
    bool applicable;
  };
  const Case cases[] = {
      {"no stage", "", false},
      {"a free item in an accepted stage", stage_sql("s", 1, true) + row_sql("s", "item-2"), true},
      {"a free item in a stage not yet accepted", stage_sql("s", 1, false) + row_sql("s", "item-2"), false},
      {"only a held item", hold_item_1 + stage_sql("s", 1, true) + row_sql("s", "item-1"), false},
      {"the item without its hold", stage_sql("s", 1, true) + row_sql("s", "item-1"), true},
      {"a held item before a free one",
       hold_item_1 + stage_sql("a", 1, true) + row_sql("a", "item-1") + stage_sql("b", 2, true) + row_sql("b", "item-2"),
       true},
      {"260 held rows", hold_item_1 + held_pages, false},
      {"260 held rows, then a free one",
       hold_item_1 + held_pages + stage_sql("later", 2, true) + row_sql("later", "item-2"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    exec(c.setup);
    auto walked = walk();
    ASSERT_TRUE(walked) << walked.error().describe();
    EXPECT_EQ(*walked, c.applicable);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
