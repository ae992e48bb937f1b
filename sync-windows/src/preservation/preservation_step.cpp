#include "preservation/preservation_step.h"

#include "preservation/tree_copy.h"
#include "raw/placeholder_info.h"
#include "scanner_identity/opened_source.h"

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

// The new temporary entry recorded by its key and its parent's.
StepResult record_created_destination(const PreservationStepRequest& request, win::HANDLE parent, win::HANDLE entry) {
  const auto parent_key = platform_key_of_handle(parent);
  const auto entry_key = platform_key_of_handle(entry);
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

// The new temporary entry, of the source's kind.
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
  return record_created_destination(request, parent->get(), (*entry)->get());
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

// The snapshot form: a file frozen as a stable snapshot, copied under an
// oplock and compared with the snapshot's size and digests at every step.
class SnapshotStep {
 public:
  SnapshotStep(const PreservationRoot& root, const PreservationStepRequest& request,
               const PreservationStepWatch& watch)
      : root_(root), request_(request), snapshot_(*request.stable_source), watch_(watch) {}

  StepResult advance() {
    switch (request_.state.phase) {
      case PreservationPhase::preservation_pending: return advance_only(request_, PreservationPhase::preserving_local);
      case PreservationPhase::preserving_local: return create_entry();
      case PreservationPhase::destination_created: return copy_content();
      case PreservationPhase::content_copied: return verify_copy(PreservationPhase::content_verified);
      case PreservationPhase::content_verified: return verify_copy(PreservationPhase::identity_detached);
      case PreservationPhase::identity_detached: return verify_copy(PreservationPhase::platform_acknowledged);
      default: return std::unexpected(stale_action);
    }
  }

 private:
  bool is_snapshot_content(const ContentDigests& digests) const {
    return digests.length == snapshot_.expected_size && digests.sha256 == snapshot_.expected_sha256 &&
           digests.md5 == snapshot_.expected_md5;
  }

  StepResult create_entry() {
    auto parent = resolve_destination_parent(root_, request_);
    if (!parent) return std::unexpected(parent.error());
    auto entry = open_or_create_step_entry(parent->get(), request_.temporary_component, false, true, true);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return std::unexpected(destination_collision);
    const auto plain = is_plain_folder((*entry)->get());
    if (!plain) return std::unexpected(plain.error());
    if (*plain) return std::unexpected(verification_failed);
    if (flush_handle((*entry)->get()) != success) return std::unexpected(destination_flush_failed);
    return record_created_destination(request_, parent->get(), (*entry)->get());
  }

  // A destination that already holds the snapshot's content is not copied
  // again; otherwise the copy starts over from the entry's beginning.
  StepResult copy_content() {
    {
      auto opened = open_step_destination(root_, request_);
      if (!opened) return std::unexpected(opened.error());
      opened->first.reset();
      const win::HANDLE entry = opened->second.get();
      const auto present = content_digests(entry, watch_.go_on);
      if (!present) return std::unexpected(present.error());
      if (is_snapshot_content(*present)) {
        if (flush_handle(entry) != success) return std::unexpected(destination_flush_failed);
        return step_outcome_at_phase(request_, PreservationPhase::content_copied, false, false);
      }
      if (!snapshot_.content_known) return std::unexpected(source_changed);
      if (!seek_file(entry)) return std::unexpected(destination_write_failed);
      if (const std::uint8_t copied = copy_snapshot(entry); copied != success) return std::unexpected(copied);
      if (flush_destination_folder(entry) != success) return std::unexpected(destination_flush_failed);
    }
    auto reopened = open_step_destination(root_, request_);
    if (!reopened) return std::unexpected(reopened.error());
    reopened->first.reset();
    const auto copied = content_digests(reopened->second.get(), watch_.go_on);
    if (!copied) return std::unexpected(copied.error());
    if (!is_snapshot_content(*copied)) return std::unexpected(verification_failed);
    return step_outcome_at_phase(request_, PreservationPhase::content_copied, false, false);
  }

  std::uint8_t copy_snapshot(win::HANDLE entry) {
    const auto anchor = open_root_anchor(root_.root_path);
    if (!anchor) return source_read_failed;
    std::uint8_t destination_failed = success;
    const auto hook = watch_.hook ? watch_.hook : new_noop_hook();
    const std::uint8_t copied =
        watch_.go_on ? copy_stable_snapshot_cancellable(*anchor, snapshot_, entry, destination_failed,
                                                        SnapshotCancellation{{}, watch_.go_on}, hook)
                     : copy_stable_snapshot(*anchor, snapshot_, entry, destination_failed, hook);
    if (copied == snapshot_go_on) return success;
    if (destination_failed == destination_write_failed) return destination_write_failed;
    switch (static_cast<SnapshotFailureCategory>(copied)) {
      case SnapshotFailureCategory::access_unavailable: return source_read_failed;
      case SnapshotFailureCategory::cancelled: return cancelled;
      default: return source_changed;
    }
  }

  // The copy proven, from the disk, to be the snapshot's content in a new
  // file that is no placeholder, the named child of its destination folder;
  // placed under its final name on the way to "platform_acknowledged".
  StepResult verify_copy(PreservationPhase next) {
    const bool placing = next == PreservationPhase::platform_acknowledged;
    auto opened = placing ? place_step_destination(root_, request_) : open_step_destination(root_, request_);
    if (!opened) return std::unexpected(opened.error());
    const win::HANDLE parent = opened->first.get();
    const win::HANDLE entry = opened->second.get();
    const auto placeholder = query_placeholder_identity(entry);
    if (placeholder || placeholder.error() != PlaceholderQueryFailure::NotAPlaceholder)
      return std::unexpected(verification_failed);
    const auto digests = content_digests(entry, watch_.go_on);
    if (!digests) return std::unexpected(digests.error());
    auto bound = bind_proven_copy(parent, entry, placing ? request_.destination.final_name
                                                           : request_.temporary_component, *digests);
    if (!bound) return std::unexpected(bound.error());
    if (!request_.recorded_destination) return std::unexpected(stale_action);
    const auto parent_key = platform_key_of_handle(parent);
    if (!parent_key) return std::unexpected(parent_key.error());
    const auto entry_key = platform_key_of_handle(entry);
    if (!entry_key) return std::unexpected(entry_key.error());
    const std::vector<std::uint8_t> entry_bytes(entry_key->bytes().begin(), entry_key->bytes().end());
    auto record = core::build_identity_record(request_.creation_token, request_.temporary_component,
                                              {parent_key->bytes().begin(), parent_key->bytes().end()}, entry_bytes);
    if (!record) return std::unexpected(platform_operation_failed);
    if (entry_bytes != request_.recorded_destination->destination_identity())
      return std::unexpected(verification_failed);
    record = next == PreservationPhase::content_verified
                 ? core::render_identity_record_fields(std::move(*record), request_.state.facts)
                 : core::render_identity_record_text(std::move(*record), request_.state.facts, entry_bytes);
    if (record) record = core::identity_record_matches(std::move(*record), *bound);
    if (!record) return std::unexpected(verification_failed);
    auto advanced = core::identity_observation_step(request_.state, next);
    if (!advanced) return std::unexpected(stale_action);
    auto applied = core::apply_identity_observation(std::move(*advanced), std::move(*record));
    if (!applied) return std::unexpected(verification_failed);
    return std::move(*applied);
  }

  // The root reopened by path must still be this root; the copy must be the
  // named child of its folder, beside the root for a recovered-files folder
  // and inside it for a recorded one, and carry the snapshot's content.
  std::expected<core::DestinationObservation, std::uint8_t> bind_proven_copy(win::HANDLE parent, win::HANDLE entry,
                                                                             const std::string& name,
                                                                             const ContentDigests& digests) {
    auto root_handle = open_handle_for_identity(root_.root_path);
    if (!root_handle) return std::unexpected(root_handle.error());
    if (verify_sync_root_handle(root_, root_handle->get()) != success) return std::unexpected(stale_action);
    const bool beside = std::holds_alternative<RecoveredFilesParent>(request_.destination.parent);
    const auto proven = verify_child_in_folder(root_handle->get(), parent, entry, name,
                                               beside ? ChildPlacement::beside : ChildPlacement::inside);
    if (!proven) return std::unexpected(verification_failed);
    auto bound = bind_file_and_parent_keys(snapshot_, proven->key, proven->created, proven->stable_parent_key,
                                           proven->stable_parent_created, digests.length, digests.sha256, digests.md5);
    if (!bound) return std::unexpected(verification_failed);
    return *bound;
  }

  const PreservationRoot& root_;
  const PreservationStepRequest& request_;
  const SnapshotCopyBinding& snapshot_;
  const PreservationStepWatch& watch_;
};

}  // namespace

StepResult advance_preservation(const PreservationRoot& root, const PreservationStepRequest& request) {
  return advance_preservation_watched(root, request, PreservationStepWatch{});
}

StepResult advance_preservation_watched(const PreservationRoot& root, const PreservationStepRequest& request,
                                        const PreservationStepWatch& watch) {
  if (request.digest_form()) return advance_digest_form(root, request);
  return SnapshotStep(root, request, watch).advance();
}

}  // namespace velmora::windows
