#include "preservation/preservation_step.h"

#include "preservation/tree_copy.h"

namespace velmora::windows {

namespace {

using namespace preservation_code;
using core::PreservationPhase;

using StepResult = std::expected<core::PreservationPhaseStep, std::uint8_t>;

StepResult advance_only(const PreservationStepRequest& request, PreservationPhase next) {
  auto advanced = core::identity_observation_step(request.state, next);
  if (!advanced) return std::unexpected(stale_action);
  return std::move(*advanced);
}

// The new temporary entry, of the source's kind, recorded by its key and its parent's.
StepResult create_destination(const PreservationRoot& root, const PreservationStepRequest& request) {
  const bool folder = request.source->folder;
  auto parent = resolve_destination_parent(root, request);
  if (!parent) return std::unexpected(parent.error());
  auto entry = create_child_new(parent->get(), request.temporary_component, folder);
  if (!entry) return std::unexpected(access_or_space_unavailable);
  if (!*entry) return std::unexpected(destination_collision);
  const auto plain = is_plain_folder((*entry)->get());
  if (!plain || *plain != folder) return std::unexpected(verification_failed);
  if (const auto code = flush_handle((*entry)->get()); code != success) return std::unexpected(code);
  const auto parent_key = platform_key_of_handle(parent->get());
  const auto entry_key = platform_key_of_handle((*entry)->get());
  if (!parent_key || !entry_key) return std::unexpected(platform_operation_failed);
  auto record = core::build_identity_record(request.creation_token, request.temporary_component,
                                            {parent_key->bytes().begin(), parent_key->bytes().end()},
                                            {entry_key->bytes().begin(), entry_key->bytes().end()});
  if (!record) return std::unexpected(platform_operation_failed);
  auto advanced = core::identity_observation_step(request.state, PreservationPhase::destination_created);
  if (!advanced) return std::unexpected(stale_action);
  auto applied = core::apply_identity_observation(std::move(*advanced), std::move(*record));
  if (!applied) return std::unexpected(verification_failed);
  return std::move(*applied);
}

// A destination that already holds the source's content is not copied
// again: a step repeated after an interruption finds its own earlier copy.
StepResult copy_content(const PreservationRoot& root, const PreservationStepRequest& request, win::HANDLE source,
                        const std::string& source_digest) {
  auto opened = open_step_destination(root, request);
  if (!opened) return std::unexpected(opened.error());
  opened->first.reset();
  const bool folder = request.source->folder;
  const auto present = tree_digest_hex(opened->second.get(), folder);
  if (!present || *present != source_digest) {
    // Reading the digest moved the file's position to its end.
    if (!folder && !seek_file(opened->second.get())) return std::unexpected(destination_write_failed);
    const std::uint8_t copied =
        folder ? copy_tree(source, opened->second.get()) : copy_file_content(source, opened->second.get());
    if (copied != success) return std::unexpected(copied);
  }
  return step_outcome_at_phase(request, PreservationPhase::content_copied, false, false);
}

StepResult verify_content(const PreservationRoot& root, const PreservationStepRequest& request,
                          const std::string& source_digest) {
  auto opened = open_step_destination(root, request);
  if (!opened) return std::unexpected(opened.error());
  const auto digest = tree_digest_hex(opened->second.get(), request.source->folder);
  if (!digest || *digest != source_digest) return std::unexpected(verification_failed);
  return step_outcome_at_phase(request, PreservationPhase::content_verified, true, false);
}

StepResult detach_identity(const PreservationRoot& root, const PreservationStepRequest& request) {
  auto opened = open_step_destination(root, request);
  if (!opened) return std::unexpected(opened.error());
  const auto identity = query_placeholder_identity(opened->second.get());
  if (identity || identity.error() != PlaceholderQueryFailure::NotAPlaceholder)
    return std::unexpected(verification_failed);
  return step_outcome_at_phase(request, PreservationPhase::identity_detached, true, true);
}

StepResult place_copy(const PreservationRoot& root, const PreservationStepRequest& request,
                      const std::string& source_digest) {
  auto placed = place_step_destination(root, request);
  if (!placed) return std::unexpected(placed.error());
  placed->first.reset();
  auto source = open_preservation_source(root, request);
  if (!source) return std::unexpected(source.error());
  const auto source_key = platform_key_of_handle(source->get());
  const auto placed_key = platform_key_of_handle(placed->second.get());
  if (!source_key || !placed_key || *source_key == *placed_key) return std::unexpected(verification_failed);
  const auto digest = tree_digest_hex(placed->second.get(), request.source->folder);
  if (!digest || *digest != source_digest) return std::unexpected(verification_failed);
  return step_outcome_at_phase(request, PreservationPhase::platform_acknowledged, true, true);
}

StepResult advance_digest_form(const PreservationRoot& root, const PreservationStepRequest& request) {
  if (request.root_binding != root.binding) return std::unexpected(stale_action);
  const PreservationPhase phase = request.state.phase;
  if (phase > PreservationPhase::platform_acknowledged) return std::unexpected(stale_action);
  auto source = open_preservation_source(root, request);
  if (!source) return std::unexpected(source.error());
  const auto source_digest = tree_digest_hex(source->get(), request.source->folder);
  if (!source_digest || *source_digest != request.state.facts.frozen_fingerprint)
    return std::unexpected(source_changed);
  switch (phase) {
    case PreservationPhase::preservation_pending: return advance_only(request, PreservationPhase::preserving_local);
    case PreservationPhase::preserving_local: return create_destination(root, request);
    case PreservationPhase::destination_created: return copy_content(root, request, source->get(), *source_digest);
    case PreservationPhase::content_copied: return verify_content(root, request, *source_digest);
    case PreservationPhase::content_verified: return detach_identity(root, request);
    case PreservationPhase::identity_detached: return place_copy(root, request, *source_digest);
    default: return std::unexpected(platform_operation_failed);
  }
}

}  // namespace

StepResult advance_preservation(const PreservationRoot& root, const PreservationStepRequest& request) {
  // The copy of a stable snapshot is not available here yet; such a step
  // reads nothing and fails as a source that could not be read.
  if (!request.digest_form) return std::unexpected(source_read_failed);
  return advance_digest_form(root, request);
}

}  // namespace velmora::windows
