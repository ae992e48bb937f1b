#include "preservation/step_primitives.h"

#include "preservation/tree_copy.h"
#include "raw/api/files.h"
#include "raw/api/native.h"
#include "scanner_identity/opened_source.h"

namespace velmora::windows {

namespace {

using namespace preservation_code;
using core::PreservationPhase;

bool destination_is_folder(const PreservationStepRequest& step) { return step.source && step.source->folder; }

bool key_is(const core::PlatformKey& key, const std::vector<std::uint8_t>& recorded) {
  return std::equal(key.bytes().begin(), key.bytes().end(), recorded.begin(), recorded.end());
}

// The handle's key must be the recorded one; `mismatch` otherwise.
std::uint8_t check_key(win::HANDLE handle, const std::vector<std::uint8_t>& recorded, std::uint8_t mismatch) {
  const auto key = platform_key_of_handle(handle);
  if (!key) return key.error();
  return key_is(*key, recorded) ? success : mismatch;
}

// The record must be there and name this operation's destination.
const core::PreservationDestinationRecord* agreeing_record(const PreservationStepRequest& step) {
  if (!step.recorded_destination) return nullptr;
  const auto& record = *step.recorded_destination;
  if (record.operation_creation_token() != step.creation_token ||
      record.temporary_component() != step.temporary_component)
    return nullptr;
  return &record;
}

// The recovered-files folder, proven to be the recorded one beside this root.
std::expected<OwnedHandle, std::uint8_t> open_recovered_files_parent(const PreservationRoot& root,
                                                                     const PreservationStepRequest& step,
                                                                     const RecoveredFilesParent& parent) {
  auto opened_root = open_handle_for_identity(root.root_path);
  if (!opened_root) return std::unexpected(opened_root.error());
  if (const auto code = verify_sync_root_handle(root, opened_root->get()); code != success)
    return std::unexpected(code);
  if (!step.digest_form()) {
    const auto key = platform_key_of_handle(opened_root->get());
    if (!key) return std::unexpected(recovery_area_unavailable);
    if (*key != step.recorded_root_key) return std::unexpected(stale_action);
    if (step.root_binding.registration_value != 0) {
      const auto identity = query_sync_root_identity(opened_root->get());
      if (!identity || *identity != step.root_binding.identity) return std::unexpected(stale_action);
    }
  }
  auto opened_parent = open_handle_for_identity(root.parent_path);
  if (!opened_parent) return std::unexpected(opened_parent.error());
  if (const auto code = verify_recovery_parent_handle(root, opened_parent->get()); code != success)
    return std::unexpected(code);

  std::optional<RecoveryAreaRegistration> registration;
  if (parent.registration) registration = recovery_area_registration(*parent.registration);
  const std::string name = registration ? recovered_files_folder_name(root.root_name, *registration)
                                        : recovered_files_folder_name_for_prefix(root.root_name, parent.ordinal);
  auto folder = open_or_create_folder(opened_parent->get(), name, false);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return std::unexpected(recovery_area_unavailable);
  OwnedHandle handle = std::move(**folder);
  const auto plain = is_plain_folder(handle.get());
  const auto key = platform_key_of_handle(handle.get());
  const auto folder_id = query_volume_and_file_id(handle.get());
  const auto root_id = query_volume_and_file_id(opened_root->get());
  if (!plain || !*plain || !key || *key != parent.folder_key || !folder_id || !root_id ||
      folder_id->volume_serial != root_id->volume_serial)
    return std::unexpected(recovery_area_unavailable);
  if (registration) {
    if (registration->binding != step.root_binding) return std::unexpected(recovery_area_unavailable);
    const auto marked = probe_recovery_marker(handle.get(), *registration);
    if (!marked || !*marked) return std::unexpected(recovery_area_unavailable);
  }
  return handle;
}

// The parent, proven to be the one the record names.
std::expected<OwnedHandle, std::uint8_t> recorded_parent(const PreservationRoot& root,
                                                         const PreservationStepRequest& step,
                                                         const core::PreservationDestinationRecord& record) {
  auto parent = resolve_destination_parent(root, step);
  if (!parent) return parent;
  if (const auto code = check_key(parent->get(), record.destination_parent_identity(), verification_failed);
      code != success)
    return std::unexpected(code);
  return parent;
}

// In "identity_detached" an earlier attempt may have placed the copy
// already: accepted only as the recorded entry with the frozen content.
std::expected<OwnedHandle, std::uint8_t> already_placed_entry(win::HANDLE parent, const PreservationStepRequest& step,
                                                              const core::PreservationDestinationRecord& record) {
  const bool folder = destination_is_folder(step);
  auto placed = open_or_create_step_entry(parent, step.destination.final_name, folder, false, !step.digest_form());
  if (!placed) return std::unexpected(placed.error());
  if (!*placed) return std::unexpected(verification_failed);
  if (const auto code = check_key((*placed)->get(), record.destination_identity(), verification_failed);
      code != success)
    return std::unexpected(code);
  const auto digest = tree_digest_hex((*placed)->get(), folder);
  if (!digest || *digest != step.state.facts.frozen_fingerprint) return std::unexpected(verification_failed);
  return std::move(**placed);
}

}  // namespace

std::expected<OwnedHandle, std::uint8_t> resolve_destination_parent(const PreservationRoot& root,
                                                                    const PreservationStepRequest& step) {
  if (const auto* recorded = std::get_if<RecordedFolderParent>(&step.destination.parent))
    return open_recorded_destination_folder(root, recorded->folder, step.root_binding);
  return open_recovered_files_parent(root, step, std::get<RecoveredFilesParent>(step.destination.parent));
}

std::expected<OwnedHandle, std::uint8_t> open_preservation_source(const PreservationRoot& root,
                                                                  const PreservationStepRequest& step) {
  if (!step.source) return std::unexpected(stale_action);
  const RecordedSource& source = *step.source;
  auto parent = open_recorded_destination_folder(root, source.parent, step.root_binding);
  if (!parent) return std::unexpected(parent.error());
  const win::ULONG options =
      (source.folder ? win::FILE_DIRECTORY_FILE : win::FILE_NON_DIRECTORY_FILE) | win::FILE_SYNCHRONOUS_IO_NONALERT |
      win::FILE_OPEN_REPARSE_POINT;
  auto opened = nt_create_relative(parent->get(), source.name, win::FILE_OPEN, options,
                                   win::SYNCHRONIZE | win::FILE_READ_DATA | win::FILE_READ_ATTRIBUTES,
                                   win::FILE_SHARE_READ, 0);
  if (!opened) return std::unexpected(source_changed);
  const auto key = platform_key_of_handle(opened->get());
  if (!key) return std::unexpected(key.error());
  const auto plain = is_plain_folder(opened->get());
  if (!plain) return std::unexpected(plain.error());
  if (*key != source.key || *plain != source.folder) return std::unexpected(source_changed);
  if (!source.folder) {
    const auto size = query_end_of_file(opened->get());
    if (!size) return std::unexpected(size.error());
    if (static_cast<std::uint64_t>(*size) != source.size) return std::unexpected(source_changed);
  }
  return std::move(*opened);
}

std::expected<StepHandles, std::uint8_t> open_step_destination(const PreservationRoot& root,
                                                               const PreservationStepRequest& step) {
  const auto* record = agreeing_record(step);
  if (record == nullptr) return std::unexpected(stale_action);
  auto parent = recorded_parent(root, step, *record);
  if (!parent) return std::unexpected(parent.error());
  auto entry = open_or_create_step_entry(parent->get(), step.temporary_component, destination_is_folder(step), false,
                                         !step.digest_form());
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) {
    if (step.state.phase != PreservationPhase::identity_detached) return std::unexpected(verification_failed);
    auto placed = already_placed_entry(parent->get(), step, *record);
    if (!placed) return std::unexpected(placed.error());
    return StepHandles{std::move(*parent), std::move(*placed)};
  }
  if (const auto code = check_key((*entry)->get(), record->destination_identity(), verification_failed);
      code != success)
    return std::unexpected(code);
  return StepHandles{std::move(*parent), std::move(**entry)};
}

std::expected<StepHandles, std::uint8_t> place_step_destination(const PreservationRoot& root,
                                                                const PreservationStepRequest& step) {
  if (!step.recorded_destination) return std::unexpected(stale_action);
  const auto& record = *step.recorded_destination;
  auto parent = recorded_parent(root, step, record);
  if (!parent) return std::unexpected(parent.error());
  const bool folder = destination_is_folder(step);
  auto temporary = step.digest_form() ? open_step_entry_for_rename(parent->get(), step.temporary_component, folder)
                                    : open_child_for_move(parent->get(), step.temporary_component);
  if (!temporary) return std::unexpected(temporary.error());
  auto placed = open_or_create_step_entry(parent->get(), step.destination.final_name, folder, false,
                                          !step.digest_form());
  if (!placed) return std::unexpected(placed.error());
  if (*temporary && *placed) return std::unexpected(verification_failed);
  if (!*temporary && !*placed) return std::unexpected(verification_failed);
  if (*temporary) {
    if (const auto code = check_key((*temporary)->get(), record.destination_identity(), verification_failed);
        code != success)
      return std::unexpected(code);
    const std::uint8_t renamed =
        step.digest_form() ? rename_under_handle((*temporary)->get(), parent->get(), step.destination.final_name)
                         : rename_under_handle_nt((*temporary)->get(), parent->get(), step.destination.final_name);
    if (renamed != success) return std::unexpected(renamed);
    temporary->reset();
    placed = open_or_create_step_entry(parent->get(), step.destination.final_name, folder, false, !step.digest_form());
    if (!placed) return std::unexpected(placed.error());
    if (!*placed) return std::unexpected(verification_failed);
  }
  if (const auto code = check_key((*placed)->get(), record.destination_identity(), verification_failed);
      code != success)
    return std::unexpected(code);
  return StepHandles{std::move(*parent), std::move(**placed)};
}

std::expected<CleanupOutcome, std::uint8_t> clean_up_step_destination(const PreservationRoot& root,
                                                                      const PreservationStepRequest& step) {
  if (!step.digest_form()) return CleanupOutcome::kept;
  const auto phase = step.state.phase;
  const auto* record = agreeing_record(step);
  if (phase < PreservationPhase::destination_created || phase > PreservationPhase::identity_detached ||
      record == nullptr)
    return std::unexpected(stale_action);
  auto source = open_preservation_source(root, step);
  if (!source) return std::unexpected(source.error());
  auto parent = recorded_parent(root, step, *record);
  if (!parent) return std::unexpected(parent.error());
  const bool folder = destination_is_folder(step);
  auto entry = open_child_for_delete(parent->get(), step.temporary_component, folder);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return CleanupOutcome::absent;
  const auto entry_key = platform_key_of_handle((*entry)->get());
  const auto source_key = platform_key_of_handle(source->get());
  if (!entry_key || !source_key || !key_is(*entry_key, record->destination_identity()) || *entry_key == *source_key)
    return std::unexpected(verification_failed);
  // A folder is read through a handle without list access, so it always
  // counts as holding something: a folder copy is kept for the user.
  if (folder) return CleanupOutcome::kept;
  if (const auto code = delete_by_handle((*entry)->get()); code != success) return std::unexpected(code);
  return CleanupOutcome::removed;
}

std::expected<core::PreservationPhaseStep, std::uint8_t> step_outcome_at_phase(const PreservationStepRequest& step,
                                                                               PreservationPhase phase,
                                                                               bool with_fingerprint, bool with_key) {
  if (!step.recorded_destination) return std::unexpected(stale_action);
  const auto& recorded = *step.recorded_destination;
  auto record = core::build_identity_record(recorded.operation_creation_token(), recorded.temporary_component(),
                                            recorded.destination_parent_identity(), recorded.destination_identity());
  if (!record) return std::unexpected(platform_operation_failed);
  if (with_key) {
    record = core::render_identity_record_text(std::move(*record), step.state.facts, recorded.destination_identity());
  } else if (with_fingerprint) {
    record = core::render_identity_record_fields(std::move(*record), step.state.facts);
  }
  if (!record) return std::unexpected(verification_failed);
  auto advanced = core::identity_observation_step(step.state, phase);
  if (!advanced) return std::unexpected(stale_action);
  auto applied = core::apply_identity_observation(std::move(*advanced), std::move(*record));
  if (!applied) return std::unexpected(verification_failed);
  return std::move(*applied);
}

std::expected<PreservedCopyProof, std::uint8_t> finalize_preserved_copy(const PreservationRoot& root,
                                                                        const PreservationStepRequest& step) {
  using namespace preservation_code;
  if (!(step.root_binding == root.binding) || !step.source || step.source->folder) return std::unexpected(stale_action);
  auto source = open_preservation_source(root, step);
  if (!source) return std::unexpected(source.error());
  auto placed = place_step_destination(root, step);
  if (!placed) return std::unexpected(placed.error());
  if (!step.recorded_destination) return std::unexpected(stale_action);
  auto root_handle = open_handle_for_identity(root.root_path);
  if (!root_handle) return std::unexpected(access_or_space_unavailable);
  if (const std::uint8_t code = verify_sync_root_handle(root, root_handle->get()); code != success)
    return std::unexpected(code);
  const auto registered = query_sync_root_identity(root_handle->get());
  if (!registered) return std::unexpected(recovery_area_unavailable);
  if (*registered != step.root_binding.identity) return std::unexpected(verification_failed);

  const auto& [parent, entry] = *placed;
  const auto entry_key = platform_key_of_handle(entry.get());
  const auto source_key = platform_key_of_handle(source->get());
  const auto digest = tree_digest_hex(entry.get(), false);
  const auto& recorded = step.recorded_destination->destination_identity();
  if (!entry_key || !source_key || *entry_key == *source_key || !digest ||
      *digest != step.state.facts.frozen_fingerprint ||
      !std::equal(recorded.begin(), recorded.end(), entry_key->view().begin(), entry_key->view().end()))
    return std::unexpected(verification_failed);
  const bool beside = std::holds_alternative<RecoveredFilesParent>(step.destination.parent);
  auto proven = verify_child_in_folder(root_handle->get(), parent.get(), entry.get(), step.destination.final_name,
                                       beside ? ChildPlacement::beside : ChildPlacement::inside);
  const auto parent_key = platform_key_of_handle(parent.get());
  const auto final_path = query_final_path(entry.get());
  if (!proven || !parent_key || !final_path) return std::unexpected(verification_failed);
  return PreservedCopyProof{std::move(*proven), step.destination.final_name, *final_path, *parent_key};
}

}  // namespace velmora::windows
