#include "model/remote_apply/remote_apply_tasks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/local_objects/bootstrap_absence.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using E = RemoteApplyEffect;
using T = RemoteApplyTaskEffect;

const std::vector<std::string> fence = {"remote apply requires an exact current writer fence"};

// A clean item with a present placeholder, expecting revision 5.
ItemRuntimeFacts clean_present_facts() {
  ItemRuntimeFactsParts parts;
  parts.scope_id = "scope";
  parts.readiness.passed = {true, true, true};
  parts.applied_revision = 4;
  parts.counters = {1, 1, 1};
  parts.link.identity_generation = 3;
  parts.placeholder_present = true;
  parts.content_presence = ContentPresence::resident;
  auto facts = build_item_runtime_facts("x", parts);
  EXPECT_TRUE(facts.has_value());
  return *facts;
}

RemoteItemChange change_at(std::uint64_t revision, bool placement_changed, bool content_changed,
                           RemoteItemOperation op = RemoteItemOperation::upsert) {
  RemoteItemChange c;
  c.operation = op;
  c.placement_changed = placement_changed;
  c.content_changed = content_changed;
  c.revision = revision;
  return c;
}

TEST(RemoteApplyDecision, a_change_at_the_next_revision_is_decided_as_the_item_state_decides) {
  const ItemRuntimeFacts facts = clean_present_facts();
  ASSERT_EQ(facts.next_revision, 5u);
  for (const bool placement : {false, true}) {
    for (const bool content : {false, true}) {
      for (const auto op : {RemoteItemOperation::upsert, RemoteItemOperation::tombstone}) {
        const RemoteItemChange c = change_at(5, placement, content, op);
        EXPECT_EQ(decide_remote_apply_effects(facts, c), remote_item_update_fields(facts, c));
      }
    }
  }
  const RemoteItemUpdate moved = decide_remote_apply_effects(facts, change_at(5, true, true));
  EXPECT_TRUE(moved.apply);
  EXPECT_EQ(moved.effect, E::relocate_same_link);
  EXPECT_EQ(moved.follow_up_effect, E::refresh_resident);
}

TEST(RemoteApplyDecision, a_change_at_another_revision_only_leaves_its_action_pending) {
  const ItemRuntimeFacts facts = clean_present_facts();
  struct Case {
    const char* name;
    RemoteItemChange change;
    PendingRemoteAction pending;
  };
  const Case cases[] = {
      {"metadata ahead", change_at(6, true, false), PendingRemoteAction::metadata},
      {"content ahead", change_at(9, false, true), PendingRemoteAction::content},
      {"tombstone ahead", change_at(6, false, true, RemoteItemOperation::tombstone), PendingRemoteAction::tombstone},
      {"already applied", change_at(4, false, true), PendingRemoteAction::content},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RemoteItemUpdate u = decide_remote_apply_effects(facts, c.change);
    EXPECT_FALSE(u.apply);
    EXPECT_EQ(u.effect, std::nullopt);
    EXPECT_EQ(u.follow_up_effect, std::nullopt);
    EXPECT_EQ(u.pending_action, c.pending);
    EXPECT_EQ(u.revision, c.change.revision);
    EXPECT_EQ(u.applied_revision, 4u);
    EXPECT_TRUE(u.has_link);
  }
}

TEST(RemoteApplyTasks, a_relocation_with_a_content_follow_up_yields_two_ordered_tasks) {
  const auto tasks =
      build_remote_apply_task("x", FeedApplySource{17}, 8, E::relocate_same_link, E::refresh_resident, 100, 200, 300);
  ASSERT_EQ(tasks.size(), 2u);

  PlanTaskRecord placement;
  placement.task_id = "remote-apply:17:placement:x";
  placement.causes = {"remote-change:17"};
  placement.affected = {"x"};
  placement.preconditions = fence;
  placement.expected_revision = 8;
  placement.intent = PlanTaskIntent::apply_remote_placement;
  placement.idempotency_key = "remote-apply:17:placement:x";
  placement.payload = RemoteApplyTask{T::relocate_same_link, 100, 300, std::nullopt};
  EXPECT_EQ(tasks[0], placement);

  PlanTaskRecord refresh = placement;
  refresh.task_id = refresh.idempotency_key = "remote-apply:17:refresh:x";
  refresh.intent = PlanTaskIntent::refresh_resident_content;
  refresh.payload = RemoteApplyTask{T::refresh_resident, 200, 300, "remote-apply:17:placement:x"};
  EXPECT_EQ(tasks[1], refresh);
}

TEST(RemoteApplyTasks, each_effect_maps_to_its_kind_word_intent_and_size) {
  struct Case {
    RemoteApplyEffect effect;
    std::optional<std::string> task_id;  // none: no task
    T task_effect;
    PlanTaskIntent intent;
    std::uint64_t size;
  };
  const Case cases[] = {
      {E::update_online_only, "remote-apply:3:metadata:it", T::update_online_only, PlanTaskIntent::apply_remote_placement, 20},
      {E::invalidate_online_only, "remote-apply:3:invalidate:it", T::invalidate_online_only,
       PlanTaskIntent::apply_remote_placement, 20},
      {E::refresh_resident, "remote-apply:3:refresh:it", T::refresh_resident, PlanTaskIntent::refresh_resident_content, 20},
      {E::relocate_same_link, "remote-apply:3:placement:it", T::relocate_same_link, PlanTaskIntent::apply_remote_placement, 10},
      {E::remove_same_link, "remote-apply:3:tombstone:it", T::remove_same_link, PlanTaskIntent::apply_remote_tombstone, 20},
      {E::create_placeholder, std::nullopt, T::update_online_only, PlanTaskIntent::upsert, 0},
      {E::dehydrate_residency, std::nullopt, T::update_online_only, PlanTaskIntent::upsert, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(word(c.effect));
    const auto tasks = build_remote_apply_task("it", FeedApplySource{3}, 1, c.effect, std::nullopt, 10, 20, 0);
    if (!c.task_id) {
      EXPECT_TRUE(tasks.empty());
      continue;
    }
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].task_id, *c.task_id);
    EXPECT_EQ(tasks[0].intent, c.intent);
    EXPECT_EQ(tasks[0].payload, TaskPayload{(RemoteApplyTask{c.task_effect, c.size, 0, std::nullopt})});
    EXPECT_TRUE(tasks[0].guards.empty());
  }
  EXPECT_TRUE(build_remote_apply_task("it", FeedApplySource{3}, 1, std::nullopt, std::nullopt, 1, 1, 1).empty());
  // A follow-up alone still plans, without a dependency.
  const auto alone = build_remote_apply_task("it", FeedApplySource{3}, 1, E::create_placeholder, E::refresh_resident, 1, 2, 3);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].payload.remote_apply()->depends_on_operation_id, std::nullopt);
}

TEST(RemoteApplyTasks, bootstrap_sources_name_label_generation_and_revision) {
  const BootstrapApplySource source = completed_bootstrap_source(12);
  EXPECT_EQ(source.label, "generation:12");
  EXPECT_EQ(source.generation, 12u);
  const auto tasks = build_remote_apply_task("it", source, 4, E::relocate_same_link, E::update_online_only, 1, 2, 3);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].task_id, "bootstrap-remote:generation:12:12:it:4:placement");
  EXPECT_EQ(tasks[0].causes, std::vector<std::string>{"bootstrap-remote:generation:12:12:it:4"});
  EXPECT_EQ(tasks[1].task_id, "bootstrap-remote:generation:12:12:it:4:metadata");
  EXPECT_EQ(tasks[1].idempotency_key, tasks[1].task_id);
  EXPECT_EQ(tasks[1].causes, tasks[0].causes);
  EXPECT_EQ(tasks[1].payload.remote_apply()->depends_on_operation_id, tasks[0].task_id);
}

ManifestItem item(std::string id, std::uint64_t revision, std::optional<std::uint64_t> size) {
  ManifestItem i;
  i.item_id = std::move(id);
  i.name = "a.txt";
  i.revision = revision;
  i.modified_unix_ms = 1'700'000'000'000;
  i.size = size;
  return i;
}

TEST(RemoteApplyTasks, a_feed_change_takes_its_sizes_and_time_from_its_item) {
  RemoteItemUpdate update;
  update.apply = true;
  update.effect = E::relocate_same_link;
  update.follow_up_effect = E::refresh_resident;

  const RemoteChange with_size = new_upsert_change(item("x", 8, 4096), std::nullopt, 17);
  auto tasks = plan_remote_apply_for_change(with_size, update, 99);
  ASSERT_TRUE(tasks.has_value());
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ((*tasks)[0].payload, TaskPayload{(RemoteApplyTask{T::relocate_same_link, 99, 1'700'000'000'000, std::nullopt})});
  EXPECT_EQ((*tasks)[1].payload.remote_apply()->logical_size, 4096u);
  EXPECT_EQ((*tasks)[1].expected_revision, 8u);
  EXPECT_EQ((*tasks)[1].task_id, "remote-apply:17:refresh:x");

  const RemoteChange sizeless = new_upsert_change(item("x", 8, std::nullopt), std::nullopt, 17);
  tasks = plan_remote_apply_for_change(sizeless, update, 99);
  ASSERT_TRUE(tasks.has_value());
  EXPECT_EQ((*tasks)[1].payload.remote_apply()->logical_size, 99u);

  RemoteChange tombstone;
  tombstone.operation = RemoteChangeOperation::tombstone;
  tombstone.item_id = "x";
  tombstone.revision = 9;
  tombstone.position = 18;
  RemoteItemUpdate removal;
  removal.apply = true;
  removal.effect = E::remove_same_link;
  tasks = plan_remote_apply_for_change(tombstone, removal, 55);
  ASSERT_TRUE(tasks.has_value());
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0].task_id, "remote-apply:18:tombstone:x");
  EXPECT_EQ((*tasks)[0].intent, PlanTaskIntent::apply_remote_tombstone);
  EXPECT_EQ((*tasks)[0].payload, TaskPayload{(RemoteApplyTask{T::remove_same_link, 55, 0, std::nullopt})});

  // No effect: nothing planned.
  tasks = plan_remote_apply_for_change(tombstone, RemoteItemUpdate{}, 55);
  ASSERT_TRUE(tasks.has_value());
  EXPECT_TRUE(tasks->empty());
}

TEST(RemoteApplyTasks, a_change_the_tree_store_cannot_record_plans_nothing) {
  RemoteItemUpdate update;
  update.apply = true;
  update.effect = E::update_online_only;

  RemoteChange missing;
  missing.item_id = "x";
  missing.revision = 1;
  EXPECT_EQ(plan_remote_apply_for_change(missing, update, 1), std::unexpected(RemoteItemStateError::MissingUpsertItem));

  RemoteChange mismatch = new_upsert_change(item("x", 8, 1), std::nullopt, 1);
  mismatch.item_id = "y";
  EXPECT_EQ(plan_remote_apply_for_change(mismatch, update, 1), std::unexpected(RemoteItemStateError::UpsertItemMismatch));
}

TEST(RemoteApplyTasks, a_fresh_item_of_a_pending_scope_never_gets_a_remote_apply_task) {
  // The facts the reconciler builds for such an item: nothing local yet.
  ItemRuntimeFactsParts parts;
  parts.scope_id = "pending";
  parts.readiness.passed = {true, true, true};
  parts.counters = {1, 1, 1};
  auto facts = build_item_runtime_facts("x", parts);
  ASSERT_TRUE(facts.has_value());
  const RemoteChange change = new_upsert_change(item("x", 1, 10), "pending", 4);
  const RemoteItemUpdate update = decide_remote_apply_effects(*facts, change_at(change.revision, false, true));
  EXPECT_EQ(update.effect, E::create_placeholder);
  auto tasks = plan_remote_apply_for_change(change, update, 0);
  ASSERT_TRUE(tasks.has_value());
  EXPECT_TRUE(tasks->empty());
}

TEST(RemoteApplyTasks, a_bootstrap_absence_removal_is_recognised_by_its_prefix) {
  const PlanTaskRecord task = build_bootstrap_absence_removal_task({"x", 6, 321, 999}, "generation:4", 4);
  PlanTaskRecord expected;
  expected.task_id = "bootstrap-absence:generation:4:4:x:6:tombstone";
  expected.causes = {"bootstrap-absence:generation:4:4:x:6"};
  expected.affected = {"x"};
  expected.preconditions = {"removal requires the exact committed complete snapshot and protected physical lineage"};
  expected.expected_revision = 6;
  expected.intent = PlanTaskIntent::apply_remote_tombstone;
  expected.idempotency_key = expected.task_id;
  expected.payload = RemoteApplyTask{T::remove_same_link, 321, 999, std::nullopt};
  EXPECT_EQ(task, expected);

  EXPECT_TRUE(is_bootstrap_absence_removal(task.task_id));
  EXPECT_FALSE(is_bootstrap_absence_removal("bootstrap-remote:generation:4:4:x:6:tombstone"));
  EXPECT_FALSE(is_bootstrap_absence_removal("Bootstrap-absence:generation:4:4:x:6:tombstone"));
  EXPECT_FALSE(is_bootstrap_absence_removal("bootstrap-absence"));
}

TEST(RemoteApplyTasks, every_built_task_passes_the_planned_task_check) {
  std::vector<PlanTaskRecord> all;
  for (const auto effect : {E::update_online_only, E::invalidate_online_only, E::refresh_resident,
                            E::relocate_same_link, E::remove_same_link}) {
    for (auto& t : build_remote_apply_task("x", FeedApplySource{1}, 2, effect, E::refresh_resident, 1, 2, 3)) {
      all.push_back(std::move(t));
    }
  }
  all.push_back(build_bootstrap_absence_removal_task({"x", 1, 2, 3}, "generation:1", 1));
  for (const auto& t : all) {
    SCOPED_TRACE(t.task_id);
    EXPECT_TRUE(validate_plan_task(t).has_value());
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
