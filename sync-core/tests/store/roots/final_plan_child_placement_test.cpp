#include "store/roots/final_plan_child_placement.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

using FinalPlanChildPlacementTest = FreshStoreTest;

TEST_F(FinalPlanChildPlacementTest, child_lands_under_its_parents_plan_placement_or_nowhere) {
  const auto root = as_root("root-a");
  const std::string rows =
      "INSERT INTO sync_roots(root_key) VALUES ('root-a');"
      "INSERT INTO sync_tree_items VALUES ('root-a','docs','top','scope-1','folder','docs',1,0,0,1,NULL,NULL),"
      "('root-a','gone','top','scope-1','folder','gone',1,0,1,1,NULL,NULL),"
      "('root-a','file','top','scope-1','file','file',1,0,0,1,NULL,NULL);"
      "INSERT INTO final_plan_remote_placements(root_key,item_id,relative_path,collision_key,plan_order,"
      "descendants_resolvable) VALUES ('root-a','gone','gone','gone',1,1),('root-a','file','file','file',2,1);";
  struct Case {
    const char* name;
    std::string placement;  // the parent's final-plan row, when any
    std::optional<std::string_view> parent;
    std::string_view child;
    std::optional<std::string> path;  // none: no placement
    bool resolvable = false;
    bool broken = false;
  };
  const std::string docs_row =
      "INSERT INTO final_plan_remote_placements(root_key,item_id,relative_path,collision_key,plan_order,"
      "descendants_resolvable) VALUES ('root-a','docs',";
  const Case cases[] = {
      {"no parent", "", std::nullopt, "a.txt", std::nullopt},
      {"parent not yet placed", "", "docs", "a.txt", std::nullopt},
      {"parent under another folder", docs_row + "'Docs/Sub','docs/sub',3,1);", "docs", "a.txt",
       "Docs/Sub/a.txt", true},
      {"parent at the sync root", docs_row + "'','',3,0);", "docs", "a.txt", "a.txt", false},
      {"name refused on Windows", docs_row + "'Docs','docs',3,1);", "docs", "CON", std::nullopt},
      {"tombstoned parent", "", "gone", "a.txt", std::nullopt},
      {"parent is a file", "", "file", "a.txt", std::nullopt},
      {"parent in another scope", docs_row + "'Docs','docs',3,1);", "docs", "a.txt", std::nullopt},
      {"stored parent path broken", docs_row + "'Docs//Sub','docs//sub',3,1);", "docs", "a.txt", std::nullopt,
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(loose(rows + c.placement));
    const std::string_view scope = std::string_view(c.name) == "parent in another scope" ? "scope-2" : "scope-1";
    auto placed = resolve_final_plan_child_placement(conn(), root, scope, PlacementPlatform::windows, c.parent,
                                                     c.child);
    if (c.broken) {
      ASSERT_FALSE(placed);
      EXPECT_EQ(placed.error().database.kind, StoreErrorKind::invalid_stored_data);
      continue;
    }
    ASSERT_TRUE(placed) << placed.error().describe();
    ASSERT_EQ(placed->has_value(), c.path.has_value());
    if (!c.path) continue;
    EXPECT_EQ((*placed)->placement.relative_path, *c.path);
    EXPECT_EQ((*placed)->parent_descendants_resolvable, c.resolvable);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
