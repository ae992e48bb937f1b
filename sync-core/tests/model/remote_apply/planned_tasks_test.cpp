#include "model/remote_apply/planned_tasks.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

ManifestItem upsert_item(std::string id, std::uint64_t revision) {
  ManifestItem i;
  i.item_id = std::move(id);
  i.name = "n";
  i.revision = revision;
  return i;
}

TEST(PlannedTaskFeed, a_change_becomes_one_task_named_by_its_position) {
  const RemoteChange upsert = new_upsert_change(upsert_item("x", 7), std::nullopt, 42);
  auto task = build_remote_change_task(upsert);
  ASSERT_TRUE(task.has_value());
  PlanTaskRecord expected;
  expected.task_id = "task:remote-change:42";
  expected.causes = {"remote-change:42"};
  expected.affected = {"x"};
  expected.preconditions = {"remote change page has passed cursor validation"};
  expected.expected_revision = 7;
  expected.intent = PlanTaskIntent::upsert;
  expected.idempotency_key = "remote-change:42:x";
  EXPECT_EQ(*task, expected);

  RemoteChange other;
  other.item_id = "y";
  other.revision = 3;
  other.position = 43;
  other.operation = RemoteChangeOperation::tombstone;
  task = build_remote_change_task(other);
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->intent, PlanTaskIntent::remove);
  EXPECT_EQ(task->idempotency_key, "remote-change:43:y");
  other.operation = RemoteChangeOperation::subtree_resync;
  task = build_remote_change_task(other);
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->intent, PlanTaskIntent::resync);
  EXPECT_TRUE(task->payload.is_none());
  EXPECT_TRUE(validate_plan_task(*task).has_value());
}

TEST(PlannedTaskFeed, a_change_the_tree_store_cannot_record_is_refused) {
  RemoteChange missing;
  missing.item_id = "x";
  missing.revision = 1;
  missing.position = 1;
  EXPECT_EQ(build_remote_change_task(missing), std::unexpected(RemoteItemStateError::MissingUpsertItem));
  RemoteChange mismatch = new_upsert_change(upsert_item("x", 2), std::nullopt, 1);
  mismatch.revision = 3;
  EXPECT_EQ(build_remote_change_task(mismatch), std::unexpected(RemoteItemStateError::UpsertItemMismatch));
}

TEST(PlannedTaskBootstrap, an_entry_becomes_one_task_named_by_item_and_revision) {
  PlanTaskRecord expected;
  expected.task_id = "task:bootstrap-item:x:3";
  expected.causes = {"bootstrap-item:x:3"};
  expected.affected = {"x"};
  expected.preconditions = {"bootstrap manifest has passed validation"};
  expected.expected_revision = 3;
  expected.intent = PlanTaskIntent::remove;
  expected.idempotency_key = "bootstrap:x:3";
  EXPECT_EQ(build_bootstrap_item_task({"x", 3, PlanTaskIntent::remove}), expected);
  EXPECT_EQ(build_bootstrap_item_task({"x", 18446744073709551615u, PlanTaskIntent::upsert}).task_id,
            "task:bootstrap-item:x:18446744073709551615");
}

TEST(PlannedTaskPlaceholder, ids_are_digests_of_prefix_root_item_and_revision) {
  // sha256(b"sync-core/dry-run-placeholder/v1" + len64be(prefix) + prefix
  //        + len64be(b"CreatePlaceholder") + b"CreatePlaceholder" + len64be(root) + root
  //        + len64be(item) + item + u64be(revision)), computed with hashlib.
  EXPECT_EQ(dry_run_placeholder_id("placeholder-task", "root-1", "x", 7),
            "placeholder-task:0ad361372a04a9d52596f43fbee08a3631037d5dfd21f4dc2b0f455be0849d39");
  EXPECT_EQ(dry_run_placeholder_id("placeholder-event", "root-1", "x", 7),
            "placeholder-event:6bac0c0aca0ce51cd8596d813ae11fdda54b39f2992045751f18bdfd92525f94");
  EXPECT_EQ(dry_run_placeholder_id("placeholder-idempotency", "root-1", "x", 7),
            "placeholder-idempotency:6e6f312c75a23b47b2161898398aeb400500175a2412f91cbb2c357fa0e9c76d");
  EXPECT_EQ(dry_run_placeholder_id("placeholder-task", "", "", 0),
            "placeholder-task:5e3a7529389bb2fa35501e4533fa00d6840eb7c6c6bcd5ac72776617208e6ee5");

  // Length prefixes keep neighbouring parts apart, and every part counts.
  const std::string base = dry_run_placeholder_id("placeholder-task", "root-1", "x", 7);
  const std::set<std::string> variants = {
      base,
      dry_run_placeholder_id("placeholder-task", "root-", "1x", 7),
      dry_run_placeholder_id("placeholder-task", "root-2", "x", 7),
      dry_run_placeholder_id("placeholder-task", "root-1", "x", 8),
      dry_run_placeholder_id("placeholder-task", "root-1", "y", 7),
  };
  EXPECT_EQ(variants.size(), 5u);
}

SerializedPlacement target() { return {PlacementPlatform::windows, "Docs/a.txt", "docs/a.txt"}; }

TEST(PlannedTaskPlaceholder, a_candidate_becomes_a_create_if_missing_task) {
  PlaceholderCandidate file{"x", 7, 4096, 1'700'000'000'000, false, false};
  auto task = build_placeholder_candidate_task("root-1", file, target());
  ASSERT_TRUE(task.has_value());

  PlanTaskRecord expected;
  expected.task_id = dry_run_placeholder_id("placeholder-task", "root-1", "x", 7);
  expected.causes = {dry_run_placeholder_id("placeholder-event", "root-1", "x", 7)};
  expected.affected = {"x"};
  expected.preconditions = {"placeholder candidate has passed metadata validation"};
  expected.expected_revision = 7;
  expected.intent = PlanTaskIntent::create_placeholder;
  expected.idempotency_key = dry_run_placeholder_id("placeholder-idempotency", "root-1", "x", 7);
  expected.payload = CreatePlaceholderTask{PlaceholderItemKind::file,
                                           PlaceholderMaterializationMode::create_if_missing,
                                           target(),
                                           4096,
                                           1'700'000'000'000,
                                           0,
                                           std::nullopt};
  expected.guards = {precondition::ItemActive{}, precondition::ExpectedRevision{7},
                     precondition::ParentPlacementResolvable{}, precondition::NoDurableLink{},
                     precondition::TargetVacant{}};
  EXPECT_EQ(*task, expected);
  EXPECT_TRUE(validate_plan_task(*task).has_value());
  // Planning the same candidate again gives the same task.
  EXPECT_EQ(build_placeholder_candidate_task("root-1", file, target()), task);

  // A folder needs no size and always has logical size 0.
  PlaceholderCandidate folder{"f", 2, std::nullopt, 5, true, false};
  auto folder_task = build_placeholder_candidate_task("root-1", folder, target());
  ASSERT_TRUE(folder_task.has_value());
  const auto& body = *folder_task->payload.create_placeholder();
  EXPECT_EQ(body.item_kind, PlaceholderItemKind::folder);
  EXPECT_EQ(body.logical_size, 0u);
  folder.size = 77;
  EXPECT_EQ(build_placeholder_candidate_task("root-1", folder, target())->payload.create_placeholder()->logical_size,
            0u);
}

TEST(PlannedTaskPlaceholder, refusals_come_in_their_fixed_order) {
  struct Case {
    const char* name;
    PlaceholderCandidate candidate;
    PlaceholderCandidateRefusal refusal;
  };
  const Case cases[] = {
      {"file without size", {"x", 1, std::nullopt, 0, false, false}, PlaceholderCandidateRefusal::file_without_size},
      {"refused valid file", {"x", 1, 10, 0, false, true}, PlaceholderCandidateRefusal::refused_by_caller},
      {"refused file without size", {"x", 1, std::nullopt, 0, false, true}, PlaceholderCandidateRefusal::refused_by_caller},
      {"refused folder", {"x", 1, std::nullopt, 0, true, true}, PlaceholderCandidateRefusal::refused_by_caller},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_placeholder_candidate_task("root", c.candidate, target()), std::unexpected(c.refusal));
  }
  EXPECT_EQ(static_cast<int>(PlaceholderCandidateRefusal::refused_by_caller), 0);
  EXPECT_EQ(static_cast<int>(PlaceholderCandidateRefusal::file_without_size), 1);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
