#include "model/remote_apply/planned_tasks.h"

#include "model/digest.h"

namespace velmora::core {
namespace {

std::string decimal(std::uint64_t n) { return std::to_string(n); }

PlanTaskIntent intent_of(RemoteChangeOperation operation) {
  switch (operation) {
    case RemoteChangeOperation::upsert: return PlanTaskIntent::upsert;
    case RemoteChangeOperation::tombstone: return PlanTaskIntent::remove;
    case RemoteChangeOperation::subtree_resync: return PlanTaskIntent::resync;
  }
  return PlanTaskIntent::upsert;
}

}  // namespace

std::string_view word(PlaceholderCandidateRefusal refusal) noexcept {
  return refusal == PlaceholderCandidateRefusal::refused_by_caller ? "refused_by_caller" : "file_without_size";
}

std::expected<PlanTaskRecord, RemoteItemStateError> build_remote_change_task(const RemoteChange& change) {
  if (auto state = item_state_from_remote_record(change); !state) return std::unexpected(state.error());
  const std::string position = decimal(change.position);
  PlanTaskRecord task;
  std::string cause = "remote-change:" + position;
  task.task_id = "task:" + cause;
  task.causes = {std::move(cause)};
  task.affected = {change.item_id};
  task.preconditions = {"remote change page has passed cursor validation"};
  task.expected_revision = change.revision;
  task.intent = intent_of(change.operation);
  task.idempotency_key = "remote-change:" + position + ":" + change.item_id;
  return task;
}

PlanTaskRecord build_bootstrap_item_task(const BootstrapBatchEntry& entry) {
  const std::string revision = decimal(entry.revision);
  PlanTaskRecord task;
  std::string cause = "bootstrap-item:" + entry.item_id + ":" + revision;
  task.task_id = "task:" + cause;
  task.causes = {std::move(cause)};
  task.affected = {entry.item_id};
  task.preconditions = {"bootstrap manifest has passed validation"};
  task.expected_revision = entry.revision;
  task.intent = entry.intent;
  task.idempotency_key = "bootstrap:" + entry.item_id + ":" + revision;
  return task;
}

std::expected<PlanTaskRecord, PlaceholderCandidateRefusal> build_placeholder_candidate_task(
    std::string_view root_key, const PlaceholderCandidate& candidate, const SerializedPlacement& placement) {
  if (candidate.refused) return std::unexpected(PlaceholderCandidateRefusal::refused_by_caller);
  std::uint64_t logical_size = 0;
  if (!candidate.folder) {
    if (!candidate.size) return std::unexpected(PlaceholderCandidateRefusal::file_without_size);
    logical_size = *candidate.size;
  }

  CreatePlaceholderTask payload;
  payload.item_kind = candidate.folder ? PlaceholderItemKind::folder : PlaceholderItemKind::file;
  payload.materialization_mode = PlaceholderMaterializationMode::create_if_missing;
  payload.placement = placement;
  payload.logical_size = logical_size;
  payload.modified_unix_ms = candidate.modified_unix_ms;
  payload.downloaded_bytes = 0;

  const auto id = [&](std::string_view prefix) {
    return dry_run_placeholder_id(prefix, root_key, candidate.item_id, candidate.revision);
  };
  PlanTaskRecord task;
  task.task_id = id(placeholder_task_id_prefix);
  task.causes = {id(placeholder_event_id_prefix)};
  task.affected = {candidate.item_id};
  task.preconditions = {"placeholder candidate has passed metadata validation"};
  task.expected_revision = candidate.revision;
  task.intent = PlanTaskIntent::create_placeholder;
  task.idempotency_key = id(placeholder_idempotency_prefix);
  task.payload = std::move(payload);
  task.guards = {precondition::ItemActive{}, precondition::ExpectedRevision{candidate.revision},
                 precondition::ParentPlacementResolvable{}, precondition::NoDurableLink{},
                 precondition::TargetVacant{}};
  return task;
}

// sha256("sync-core/dry-run-placeholder/v1"            (raw, no length, no terminator)
//        || len64be(prefix) || prefix
//        || len64be("CreatePlaceholder") || "CreatePlaceholder"
//        || len64be(root_key) || root_key
//        || len64be(item_id) || item_id
//        || revision as u64be)
std::string dry_run_placeholder_id(std::string_view prefix, std::string_view root_key, std::string_view item_id,
                                   std::uint64_t revision) {
  Sha256Writer w;
  w.tag("sync-core/dry-run-placeholder/v1")
      .framed_be(prefix)
      .framed_be(std::string_view("CreatePlaceholder"))
      .framed_be(root_key)
      .framed_be(item_id)
      .u64_be(revision);
  return std::string(prefix) + ":" + hex_lower(w.finish());
}

}  // namespace velmora::core
