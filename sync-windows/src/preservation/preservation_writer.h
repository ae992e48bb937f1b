#pragma once

// The conflict service's one entry for native preservation work: one
// request in, one outcome out, nothing kept between requests. The gated
// entry also honours the attempt's cancellation and the provider gate while
// a source is copied or digested.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>

#include "preservation/reveal.h"
#include "preservation/step_primitives.h"
#include "preservation/tree_copy.h"
#include "stable_snapshot/snapshot_hook.h"

namespace velmora::windows {

// The caller's record, handed back unchanged with the outcome.
struct AttemptCorrelation {
  std::uint64_t attempt = 0;
  std::uint64_t operation = 0;
  friend bool operator==(const AttemptCorrelation&, const AttemptCorrelation&) = default;
};

struct RevealRecordedFolder {
  DestinationFolderReference folder;
  RootBinding binding;
};
struct RevealRecoveredFilesFolder {
  std::string folder_path;
  RootBinding binding;
  core::PlatformKey expected_key;
};
using PreservationRevealTarget = std::variant<RevealRecordedFolder, RevealRecoveredFilesFolder>;

struct RegisterRecoveryArea {
  core::RecoveryRegistrationFacts registration;
};
struct AdvancePreservation {
  PreservationStepRequest step;
};
struct CleanUpDestination {
  PreservationStepRequest step;
};
struct FinalizePreservation {
  PreservationStepRequest step;
};
struct RevealPreserved {
  PreservationRevealTarget target;
};

struct PreservationRequest {
  AttemptCorrelation correlation;
  std::variant<RegisterRecoveryArea, AdvancePreservation, CleanUpDestination, FinalizePreservation, RevealPreserved>
      work;
};

struct StepCompleted {
  core::PreservationPhaseStep step;
};
struct RecoveryAreaReady {
  core::RecoveryTargetRecord facts;
};
struct RecoveryAreaCandidateOccupied {};
struct DestinationCleanedUp {
  CleanupOutcome disposition;
};
struct Finalized {
  PreservedCopyProof record;
};
enum class RevealResult : std::uint8_t { revealed, platform_unavailable, failed };
struct Failed {
  std::uint8_t category = 0;
};

struct PreservationWriterOutcome {
  AttemptCorrelation correlation;
  std::variant<StepCompleted, RecoveryAreaReady, RecoveryAreaCandidateOccupied, DestinationCleanedUp, Finalized,
               RevealResult, Failed>
      result;
};

// A flag inside a mutex that the caller shares; set means cancelled.
struct CancellationToken {
  mutable std::mutex mutex;
  bool cancelled = false;
  bool is_set() const {
    const std::lock_guard lock(mutex);
    return cancelled;
  }
};

PreservationWriterOutcome execute_preservation_request(const PreservationRoot& root, PreservationRequest request);
PreservationWriterOutcome execute_preservation_request_gated(const PreservationRoot& root, PreservationRequest request,
                                                             const CancellationToken& token,
                                                             const std::function<bool()>& gate_open,
                                                             const std::shared_ptr<SnapshotHook>& hook);
// SHA-256, MD5 and byte count of a file, the token and the gate looked at
// before every read.
std::expected<ContentDigests, std::uint8_t> content_digests_gated(win::HANDLE file, const CancellationToken& token,
                                                                  const std::function<bool()>& gate_open);

}  // namespace velmora::windows
