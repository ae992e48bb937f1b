#pragma once

// The building blocks every preservation phase uses to find its folders and
// entries again from what was recorded, and to refuse to act when anything
// on disk is not exactly that. Entries are told apart by their platform
// keys, never by their names; nothing is replaced and no reparse point is
// followed. No state is kept between calls: a phase that was interrupted is
// resumed by calling the same primitive again.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "preservation/recovery_area.h"
#include "preservation/root_context.h"
#include "raw/file_identity.h"
#include "stable_snapshot/snapshot_copy.h"
#include "model/preservation_identity/preservation_copy.h"

namespace velmora::windows {

// The local item being preserved, in the folder that holds it.
struct RecordedSource {
  DestinationFolderReference parent;
  std::string name;
  core::PlatformKey key;
  std::uint64_t size = 0;  // files
  bool folder = false;
};

struct RecordedFolderParent {
  DestinationFolderReference folder;
};
// A recovered-files folder beside the root, named by its registration or,
// without one, by the root name and an ordinal.
struct RecoveredFilesParent {
  core::PlatformKey folder_key;
  std::optional<core::RecoveryRegistrationFacts> registration;
  std::uint16_t ordinal = 1;
};
struct StepDestination {
  std::variant<RecordedFolderParent, RecoveredFilesParent> parent;
  std::string final_name;
};

struct PreservationStepRequest {
  RootBinding root_binding;
  core::PreservationCheckpoint state;
  // With a stable snapshot the source file is copied under an oplock and
  // checked against the snapshot's size and digests; without one the source
  // (`source`) is compared with its frozen fingerprint before every step.
  std::optional<SnapshotCopyBinding> stable_source;
  std::optional<RecordedSource> source;
  core::PlatformKey recorded_root_key;
  std::vector<std::uint8_t> creation_token;
  std::string temporary_component;
  StepDestination destination;
  // From "destination_created" on: the four parts the operation recorded.
  std::optional<core::PreservationDestinationRecord> recorded_destination;

  bool digest_form() const { return !stable_source; }
};

using StepHandles = std::pair<OwnedHandle, OwnedHandle>;  // destination parent, entry

std::expected<OwnedHandle, std::uint8_t> resolve_destination_parent(const PreservationRoot& root,
                                                                    const PreservationStepRequest& step);
std::expected<OwnedHandle, std::uint8_t> open_preservation_source(const PreservationRoot& root,
                                                                  const PreservationStepRequest& step);
std::expected<StepHandles, std::uint8_t> open_step_destination(const PreservationRoot& root,
                                                               const PreservationStepRequest& step);
// Moves the temporary entry to its final name, never replacing; an entry an
// earlier attempt already placed is accepted.
std::expected<StepHandles, std::uint8_t> place_step_destination(const PreservationRoot& root,
                                                                const PreservationStepRequest& step);

enum class CleanupOutcome : std::uint8_t { removed = 0, absent = 1, kept = 2 };
std::expected<CleanupOutcome, std::uint8_t> clean_up_step_destination(const PreservationRoot& root,
                                                                      const PreservationStepRequest& step);

// What finalizing proves about a placed copy: the file as read from its
// handle, proven the final name's child of the destination folder.
struct PreservedCopyProof {
  FileIdentity identity;  // stable parent: the destination folder
  std::string final_name;
  std::string final_path;
  core::PlatformKey destination_parent;
};
// Verifies the placed file against its recorded key and frozen fingerprint
// and proves where it lies.
std::expected<PreservedCopyProof, std::uint8_t> finalize_preserved_copy(const PreservationRoot& root,
                                                                        const PreservationStepRequest& step);

// The state advanced to `phase` with the recorded destination attached,
// carrying the fingerprint and the key as asked.
std::expected<core::PreservationPhaseStep, std::uint8_t> step_outcome_at_phase(const PreservationStepRequest& step,
                                                                               core::PreservationPhase phase,
                                                                               bool with_fingerprint, bool with_key);

}  // namespace velmora::windows
