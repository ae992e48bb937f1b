#include "model/remote_apply/remote_apply_tasks.h"

#include <utility>

namespace velmora::core {
namespace {

std::string task_decimal(std::uint64_t n) { return std::to_string(n); }

struct TaskIds {
  std::string task_id;
  std::string cause;
};

TaskIds remote_apply_ids(std::string_view item_id, const RemoteApplySource& source, std::uint64_t revision,
                         std::string_view kind_word) {
  if (const auto* feed = std::get_if<FeedApplySource>(&source)) {
    const std::string position = task_decimal(feed->position);
    return {"remote-apply:" + position + ":" + std::string(kind_word) + ":" + std::string(item_id),
            "remote-change:" + position};
  }
  const auto& boot = std::get<BootstrapApplySource>(source);
  std::string cause = "bootstrap-remote:" + boot.label + ":" + task_decimal(boot.generation) + ":" + std::string(item_id) +
                      ":" + task_decimal(revision);
  std::string task_id = cause + ":" + std::string(kind_word);
  return {std::move(task_id), std::move(cause)};
}

}  // namespace

BootstrapApplySource completed_bootstrap_source(std::uint64_t generation) {
  return {"generation:" + task_decimal(generation), generation};
}

std::optional<RemoteApplyTaskMapping> remote_apply_task_mapping(RemoteApplyEffect effect) noexcept {
  using E = RemoteApplyEffect;
  using T = RemoteApplyTaskEffect;
  using I = PlanTaskIntent;
  switch (effect) {
    case E::update_online_only: return RemoteApplyTaskMapping{"metadata", T::update_online_only, I::apply_remote_placement};
    case E::invalidate_online_only:
      return RemoteApplyTaskMapping{"invalidate", T::invalidate_online_only, I::apply_remote_placement};
    case E::refresh_resident: return RemoteApplyTaskMapping{"refresh", T::refresh_resident, I::refresh_resident_content};
    case E::relocate_same_link:
      return RemoteApplyTaskMapping{"placement", T::relocate_same_link, I::apply_remote_placement};
    case E::remove_same_link: return RemoteApplyTaskMapping{"tombstone", T::remove_same_link, I::apply_remote_tombstone};
    case E::create_placeholder:
    case E::dehydrate_residency: break;
  }
  return std::nullopt;
}

RemoteItemUpdate decide_remote_apply_effects(const ItemRuntimeFacts& facts, const RemoteItemChange& change) {
  if (change.revision == facts.next_revision) return remote_item_update_fields(facts, change);
  // A change that skips or repeats a revision must not touch the placeholder;
  // what it would have changed stays pending until the missing revision lands.
  RemoteItemUpdate u;
  u.revision = change.revision;
  u.applied_revision = facts.applied_revision;
  u.has_link = facts.link.identity_generation != 0;
  u.apply = false;
  if (change.operation == RemoteItemOperation::tombstone) {
    u.pending_action = PendingRemoteAction::tombstone;
  } else {
    u.pending_action = change.content_changed ? PendingRemoteAction::content : PendingRemoteAction::metadata;
  }
  return u;
}

std::vector<PlanTaskRecord> build_remote_apply_task(std::string_view item_id, const RemoteApplySource& source,
                                                    std::uint64_t revision, std::optional<RemoteApplyEffect> effect,
                                                    std::optional<RemoteApplyEffect> follow_up_effect,
                                                    std::uint64_t relocation_size, std::uint64_t content_size,
                                                    std::uint64_t modified_unix_ms) {
  std::vector<PlanTaskRecord> tasks;
  for (const std::optional<RemoteApplyEffect>& e : {effect, follow_up_effect}) {
    if (!e) continue;
    const auto mapping = remote_apply_task_mapping(*e);
    if (!mapping) continue;
    TaskIds ids = remote_apply_ids(item_id, source, revision, mapping->kind_word);

    RemoteApplyTask payload;
    payload.effect = mapping->task_effect;
    payload.logical_size = *e == RemoteApplyEffect::relocate_same_link ? relocation_size : content_size;
    payload.modified_unix_ms = modified_unix_ms;
    if (!tasks.empty()) payload.depends_on_operation_id = tasks.back().task_id;

    PlanTaskRecord task;
    task.task_id = ids.task_id;
    task.causes = {std::move(ids.cause)};
    task.affected = {std::string(item_id)};
    task.preconditions = {"remote apply requires an exact current writer fence"};
    task.expected_revision = revision;
    task.intent = mapping->intent;
    task.idempotency_key = std::move(ids.task_id);
    task.payload = std::move(payload);
    tasks.push_back(std::move(task));
  }
  return tasks;
}

std::expected<std::vector<PlanTaskRecord>, RemoteItemStateError> plan_remote_apply_for_change(
    const RemoteChange& change, const RemoteItemUpdate& update, std::uint64_t fallback_size) {
  // Only a check: a change the tree store could not record plans nothing.
  if (auto state = item_state_from_remote_record(change); !state) return std::unexpected(state.error());

  std::uint64_t content_size = fallback_size;
  std::uint64_t modified_unix_ms = 0;
  if (change.item) {
    if (change.item->size) content_size = *change.item->size;
    modified_unix_ms = change.item->modified_unix_ms;
  }
  return build_remote_apply_task(change.item_id, FeedApplySource{change.position}, change.revision, update.effect,
                                 update.follow_up_effect, fallback_size, content_size, modified_unix_ms);
}

PlanTaskRecord build_bootstrap_absence_removal_task(const AbsentBootstrapItem& item, std::string_view label,
                                                    std::uint64_t generation) {
  std::string cause = std::string(bootstrap_absence_task_prefix) + std::string(label) + ":" + task_decimal(generation) +
                      ":" + item.item_id + ":" + task_decimal(item.revision);
  PlanTaskRecord task;
  task.task_id = cause + ":tombstone";
  task.idempotency_key = task.task_id;
  task.causes = {std::move(cause)};
  task.affected = {item.item_id};
  task.preconditions = {"removal requires the exact committed complete snapshot and protected physical lineage"};
  task.expected_revision = item.revision;
  task.intent = PlanTaskIntent::apply_remote_tombstone;
  task.payload = RemoteApplyTask{RemoteApplyTaskEffect::remove_same_link, item.logical_size, item.modified_unix_ms,
                                 std::nullopt};
  return task;
}

}  // namespace velmora::core
