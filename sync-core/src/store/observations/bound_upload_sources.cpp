#include "store/observations/bound_upload_sources.h"

#include <utility>

namespace velmora::core {

std::expected<void, LocalPlanningFailure> admit_local_observation_sources(StateStore&, const RootKey&,
                                                                          std::span<const std::string>) {
  return std::unexpected(planning_failure(LocalPlanningFailureKind::invalid_input));
}

std::expected<UploadContentPayloadV1, UploadPayloadRefusal> build_upload_content_payload(
    const BoundUploadFacts& facts) {
  if (!is_bounded_identifier(facts.item_id)) return std::unexpected(UploadPayloadRefusal::blank_item);
  if (!is_bounded_identifier(facts.parent_item_id)) return std::unexpected(UploadPayloadRefusal::blank_parent);
  UploadContentPayloadV1 payload;
  payload.snapshot_provenance = facts.provenance;
  payload.expected_item_id = facts.item_id;
  payload.expected_parent_item_id = facts.parent_item_id;
  payload.expected_revision = facts.revision;
  payload.client_mutation_id = facts.client_mutation_id;
  payload.snapshot_size = facts.snapshot_size;
  payload.snapshot_md5 = facts.snapshot_md5;
  payload.creation_evidence = facts.creation_evidence;
  payload.modified_100ns = facts.modified_100ns;
  payload.observed_usn = facts.observed_usn;
  return payload;
}

std::expected<UploadContentPayloadV1, UploadPayloadRefusal> attach_newer_save_predecessor(
    UploadContentPayloadV1 payload, std::optional<std::string> predecessor) {
  if (predecessor && !is_bounded_identifier(*predecessor)) {
    return std::unexpected(UploadPayloadRefusal::unbounded_predecessor);
  }
  payload.newer_save_predecessor = std::move(predecessor);
  return payload;
}

}  // namespace velmora::core
