#include "store/operation_tasks/remote_item_rows.h"

#include <gtest/gtest.h>

#include <string>

#include "support/checked_keys.h"
#include "support/placeholder_plan_rows.h"
#include "support/store_file_test.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::PlaceholderTargetRow;
namespace sql = core::sql;

// item-1 planned by the placeholder planning (link, runtime state, name
// reservation, create-item-1 with its runnable attempt 0), the attempt leased.
class PlaceholderTargetRowTest : public StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    exec(placeholder_rows::seed_sql);
    auto plan = placeholder_rows::plan_item_1(store());
    ASSERT_TRUE(plan) << plan.error().describe();
    exec("UPDATE operation_attempts SET lease_generation=3 WHERE operation_id='create-item-1'");
  }

  sql::Result<std::optional<PlaceholderTargetRow>> load(std::string_view operation = "create-item-1") {
    return core::load_placeholder_target_row(conn(), as_root("root-a"), "item-1", as_operation(operation));
  }
};

TEST_F(PlaceholderTargetRowTest, the_planned_item_reads_with_its_reservation_link_and_attempt) {
  auto r = load();
  ASSERT_TRUE(r) << r.error().describe();
  ASSERT_TRUE(r->has_value());
  const PlaceholderTargetRow& row = **r;
  EXPECT_EQ(row.selected_name, "a.txt");
  EXPECT_EQ(row.collision_key, "a.txt");
  EXPECT_EQ(row.kind, "file");
  EXPECT_EQ(row.revision, 5);
  EXPECT_EQ(row.size, std::optional<std::int64_t>(10));
  EXPECT_EQ(row.parent_item_id, "folder-1");
  EXPECT_EQ(row.scope_id, "scope-1");
  EXPECT_EQ(row.role, "owner");
  EXPECT_EQ(row.virtual_path, "/");
  EXPECT_EQ(row.link_state, "planned");
  EXPECT_EQ(row.link_token.size(), 32u);
  EXPECT_EQ(row.identity_generation, row.platform_identity_generation);
  EXPECT_EQ(row.registration_tag,
            sql::Bytes(placeholder_rows::registration_tag.begin(), placeholder_rows::registration_tag.end()));
  EXPECT_EQ(row.parent_kind, std::optional<std::string>("folder"));
  EXPECT_EQ(row.parent_is_scope_root, 0);
  EXPECT_EQ(row.item_is_scope_root, 0);
  EXPECT_FALSE(row.parent_link_state.has_value());
  EXPECT_FALSE(row.parent_platform_identity.has_value());
  EXPECT_EQ(row.remote_lifecycle, "active");
  EXPECT_EQ(row.placeholder_presence, "missing");
  EXPECT_EQ(row.attempt_state, "runnable");
  EXPECT_EQ(row.lease_generation, 3);

  exec("INSERT INTO scope_root_identities(root_key,scope_id,item_id) VALUES ('root-a','scope-1','folder-1')");
  auto anchored = load();
  ASSERT_TRUE(anchored && anchored->has_value());
  EXPECT_EQ((*anchored)->parent_is_scope_root, 1);
}

TEST_F(PlaceholderTargetRowTest, a_row_missing_a_joined_fact_reads_as_none) {
  struct Case {
    const char* name;
    std::string change;
    std::string operation = "create-item-1";
  };
  const Case cases[] = {
      {"another operation", "", "create-item-2"},
      {"the item tombstoned", "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='item-1'"},
      {"the tree moved to another revision", "UPDATE sync_tree_items SET revision=6 WHERE item_id='item-1'"},
      {"the reservation under another name", "UPDATE namespace_reservations SET selected_name='b.txt'"},
      {"no Windows registration", "DELETE FROM sync_root_platforms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_store_file();
    SetUp();
    if (!c.change.empty()) seed_unchecked(c.change);
    auto r = load(c.operation);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_FALSE(r->has_value());
  }
}

// A scope root's reservation is taken whatever its selected name.
TEST_F(PlaceholderTargetRowTest, a_scope_root_reads_under_any_reserved_name) {
  exec("UPDATE namespace_reservations SET selected_name='Other';"
       "INSERT INTO scope_root_identities(root_key,scope_id,item_id) VALUES ('root-a','scope-1','item-1')");
  auto r = load();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->selected_name, "Other");
  EXPECT_EQ((*r)->item_is_scope_root, 1);
}

// The creation is checked once leased; an attempt without a lease does not
// map.
TEST_F(PlaceholderTargetRowTest, an_attempt_without_a_lease_fails_the_read) {
  exec("UPDATE operation_attempts SET lease_generation=NULL");
  auto r = load();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is_no_rows());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
