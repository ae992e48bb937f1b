#include "store/attempts/remote_apply_target_row.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

class RemoteApplyTargetRowTest : public LocalObjectStoreTest {
 protected:
  core::sql::Result<core::RemoteApplyTargetRow> read(const std::string& item, bool tombstoned_counts = false) {
    return core::read_remote_apply_target_row(store(), as_root("root-a"), item, "remove-op-1", tombstoned_counts);
  }
};

TEST_F(RemoteApplyTargetRowTest, a_file_under_an_unlinked_parent_reads_without_parent_link) {
  seed(false);
  auto r = read("item-1");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->name, "a.txt");
  EXPECT_EQ(r->kind, core::RemoteItemKind::file);
  EXPECT_EQ(r->size, std::optional<std::int64_t>(5));
  EXPECT_EQ(r->scope_role, core::ScopeRole::owner);
  EXPECT_EQ(r->scope_virtual_path, "/");
  EXPECT_EQ(r->parent_kind, core::RemoteItemKind::folder);
  EXPECT_FALSE(r->parent_is_scope_top);
  EXPECT_EQ(r->link_state, core::PlatformLinkState::present);
  EXPECT_EQ(r->link_identity_generation, 3);
  EXPECT_EQ(r->platform_identity_generation, std::optional<std::int64_t>(2));
  EXPECT_FALSE(r->parent_platform_local_identity || r->parent_link_state || r->parent_link_token ||
               r->parent_identity_generation);
  EXPECT_FALSE(r->content_version || r->content_fingerprint || r->pending_content_version ||
               r->pending_content_fingerprint);
  EXPECT_EQ(r->task_payload, "{}");
}

TEST_F(RemoteApplyTargetRowTest, a_tombstoned_parent_counts_only_when_asked) {
  seed(true);
  auto live = read("item-1");
  ASSERT_TRUE(live.has_value()) << live.error().message;
  EXPECT_FALSE(live->parent_is_scope_top);
  EXPECT_EQ(live->parent_link_state, core::PlatformLinkState::present);
  EXPECT_EQ(live->parent_identity_generation, std::optional<std::int64_t>(1));
  run("UPDATE sync_tree_items SET tombstone=1 WHERE item_id='folder-1';");
  EXPECT_TRUE(read("item-1", false)->parent_is_scope_top);
  EXPECT_FALSE(read("item-1", true)->parent_is_scope_top);
  // An item whose parent is not in the tree at all sits at the top either way.
  run("UPDATE sync_tree_items SET parent_item_id='gone' WHERE item_id='item-1';");
  auto orphan = read("item-1", true);
  ASSERT_TRUE(orphan.has_value());
  EXPECT_TRUE(orphan->parent_is_scope_top);
  EXPECT_EQ(orphan->parent_kind, std::nullopt);
}

TEST_F(RemoteApplyTargetRowTest, a_folder_without_size_and_a_missing_task_or_link) {
  seed(true);
  auto folder = read("folder-1");
  ASSERT_TRUE(folder.has_value()) << folder.error().message;
  EXPECT_EQ(folder->kind, core::RemoteItemKind::folder);
  EXPECT_EQ(folder->size, std::nullopt);
  EXPECT_FALSE(folder->parent_is_scope_top);
  run("DELETE FROM remote_apply_lease_facts; DELETE FROM remote_apply_checkpoints;"
      "DELETE FROM operation_attempts; DELETE FROM operation_tasks;");
  auto no_task = read("item-1");
  ASSERT_FALSE(no_task.has_value());
  EXPECT_TRUE(no_task.error().is_no_rows());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
