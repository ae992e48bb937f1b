#include "store/conflicts/conflict_family_operations.h"

#include <utility>

#include "model/operation/payload.h"
#include "model/operation/payload_checks.h"
#include "model/remote_apply/task_payload.h"
#include "store/conflicts/conflict_operation_ids.h"

namespace velmora::core {
namespace {

bool sized(const std::string& text) { return !text.empty() && text.size() <= 1024; }

OperationPayload apply_payload(ConflictPendingKind action, const std::string& preserve_id) {
  RemoteApplyTask task;
  task.effect = action == ConflictPendingKind::tombstone ? RemoteApplyTaskEffect::remove_same_link
                                                         : RemoteApplyTaskEffect::update_online_only;
  task.logical_size = 0;
  task.modified_unix_ms = 0;
  task.depends_on_operation_id = preserve_id;
  return OperationPayload{MetadataPayload{TaskPayload{std::move(task)}}};
}

}  // namespace

std::optional<ConflictDraft> new_remote_conflict_draft(RemoteConflictDraftParts p) {
  for (const std::string* text : {&p.root_key, &p.original_item_id, &p.conflict_id, &p.local_object_key,
                                  &p.base_fingerprint, &p.reservation_token}) {
    if (!sized(*text)) return std::nullopt;
  }
  if (p.original_item_id == p.local_object_key || p.base_content_version == 0 ||
      p.base_revision >= p.pending_revision || p.remote_source_position == 0 || p.frozen_local_sequence == 0 ||
      p.lifecycle_generation == 0) {
    return std::nullopt;
  }
  ConflictDraft d;
  d.root_key = std::move(p.root_key);
  d.original_item_id = std::move(p.original_item_id);
  d.conflict_id = std::move(p.conflict_id);
  d.local_object_key = std::move(p.local_object_key);
  d.base_fingerprint = std::move(p.base_fingerprint);
  d.reservation_token = std::move(p.reservation_token);
  d.base_revision = p.base_revision;
  d.base_content_version = p.base_content_version;
  d.pending_revision = p.pending_revision;
  d.remote_source_position = p.remote_source_position;
  d.frozen_local_sequence = p.frozen_local_sequence;
  d.lifecycle_generation = p.lifecycle_generation;
  d.pending_action = p.pending_action;
  return d;
}

std::optional<ConflictDraft> set_conflict_draft_preservation_id(ConflictDraft draft, std::string operation_id) {
  if (!sized(operation_id)) return std::nullopt;
  draft.preservation_operation_id = std::move(operation_id);
  return draft;
}

std::optional<ConflictOperationPayload> build_conflict_operation_payload(const ConflictDraft& d) {
  ConflictOperationPayload p;
  p.mode = ConflictPayloadMode::unique_content;
  p.root_key = d.root_key;
  p.conflict_id = d.conflict_id;
  p.original_item_id = d.original_item_id;
  p.local_object_id = d.local_object_key;
  p.lifecycle_generation = d.lifecycle_generation;
  p.base_revision = d.base_revision;
  p.base_content_version = d.base_content_version;
  p.base_fingerprint = d.base_fingerprint;
  p.pending_revision = d.pending_revision;
  p.pending_action = d.pending_action;
  p.frozen_local_sequence = d.frozen_local_sequence;
  p.reservation_token = d.reservation_token;
  if (!validate_conflict_operation_payload(p)) return std::nullopt;
  return p;
}

std::expected<std::vector<OperationDefinition>, ConflictPlanRefusal> build_conflict_family_operations(
    const ConflictDraft& d, bool include_preserve) {
  // The ids hang on the pending revision, so a newer revision gets a new apply
  // and upload while a reused preserve id keeps the finished preservation.
  const std::string preserve_id =
      d.preservation_operation_id
          ? *d.preservation_operation_id
          : derive_conflict_operation_id(d.root_key, d.conflict_id, d.frozen_local_sequence, d.pending_revision,
                                         conflict_role_preserve, false);
  const std::string apply_id = derive_conflict_operation_id(d.root_key, d.conflict_id, d.frozen_local_sequence,
                                                            d.pending_revision, conflict_role_apply, false);
  const std::string upload_id = derive_conflict_operation_id(d.root_key, d.conflict_id, d.frozen_local_sequence,
                                                             d.pending_revision, conflict_role_upload, false);

  const std::vector<std::string> source_events = {"remote-change:" + std::to_string(d.remote_source_position)};
  const std::vector<std::string> preconditions = {"conflict operation revision:" +
                                                  std::to_string(d.operation_revision)};
  const std::vector<std::string> item_and_object = {d.original_item_id, d.local_object_key};

  auto make = [&](const std::string& id, OperationIntent intent, std::vector<std::string> affected,
                  OperationPayload payload, std::vector<std::string> dependencies, OperationLane lane) {
    OperationDefinitionParts p;
    p.operation_id = id;
    p.source_event_ids = source_events;
    p.affected_identities = std::move(affected);
    p.expected_revision = d.pending_revision;
    p.preconditions = preconditions;
    p.intent = intent;
    p.payload = std::move(payload);
    p.dependencies = std::move(dependencies);
    p.priority = lane;
    p.generation = d.lifecycle_generation;
    p.idempotency_key = id;
    p.durability = OperationDurability::durable;
    return build_operation_definition(std::move(p));
  };

  std::vector<OperationDefinition> out;
  if (include_preserve) {
    auto payload = build_conflict_operation_payload(d);
    if (!payload) return std::unexpected(ConflictPlanRefusal::invalid_payload);
    // A remote draft never has a predecessor, so its preserve waits for nothing.
    auto preserve = make(preserve_id, OperationIntent::preserve_conflict, item_and_object,
                         OperationPayload{std::move(*payload)}, {}, OperationLane::p2_safety);
    if (!preserve) return std::unexpected(ConflictPlanRefusal::invalid_definition);
    out.push_back(std::move(*preserve));
  }
  const OperationIntent apply_intent = d.pending_action == ConflictPendingKind::tombstone
                                           ? OperationIntent::apply_remote_tombstone
                                           : OperationIntent::apply_remote_placement;
  auto apply = make(apply_id, apply_intent, {d.original_item_id}, apply_payload(d.pending_action, preserve_id),
                    {preserve_id}, OperationLane::p2_safety);
  if (!apply) return std::unexpected(ConflictPlanRefusal::invalid_definition);
  out.push_back(std::move(*apply));
  auto upload = make(upload_id, OperationIntent::upload_content, item_and_object,
                     OperationPayload{TransferProgressPayload{UnknownTotalProgress{}}}, {apply_id},
                     OperationLane::p3_user_mutation);
  if (!upload) return std::unexpected(ConflictPlanRefusal::invalid_definition);
  out.push_back(std::move(*upload));
  return out;
}

}  // namespace velmora::core
