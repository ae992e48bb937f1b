#pragma once

// The self-updater's published status. Every step of checking, downloading,
// verifying and installing changes it only through the guarded transitions
// below; each applied transition raises the revision, which the front end
// sends back before it may install. The configuration generation lets a check
// started under an older configuration finish without touching the record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::app {

enum class UpdatePhase : std::uint8_t {
  disabled = 0,
  idle = 1,
  up_to_date = 2,
  checking = 3,
  downloading = 4,
  ready = 5,
  installing = 6,
  failed = 7,
};

enum class UpdateFailureCategory : std::uint8_t {
  unsupported_platform = 0,
  signing_not_configured = 1,
  invalid_endpoint = 2,
  check_failed = 3,
  download_failed = 4,
  signature_invalid = 5,
  package_too_large = 6,
  timed_out = 7,
  shutdown_deferred = 8,
  install_failed = 9,
  worker_failed = 10,
  context_changed = 11,
};

enum class UpdateFailureStage : std::uint8_t { check = 0, download = 1, install = 2 };

std::string_view word(UpdatePhase phase) noexcept;
std::string_view word(UpdateFailureCategory category) noexcept;
std::string_view word(UpdateFailureStage stage) noexcept;

// Where a failure recorded in this phase happened: checking, downloading and
// installing have a stage, every other phase none.
std::optional<UpdateFailureStage> stage_of(UpdatePhase phase) noexcept;

// Lives behind the update service's mutex; the caller holds it for every call.
// No transition publishes: whoever applied one publishes after unlocking.
// Counters never wrap: at the largest revision (or generation, for a reset)
// every transition is refused.
class UpdateStatus {
 public:
  std::uint64_t revision() const noexcept { return revision_; }
  UpdatePhase phase() const noexcept { return phase_; }
  const std::optional<std::string>& version() const noexcept { return version_; }
  std::uint64_t downloaded_bytes() const noexcept { return downloaded_bytes_; }
  std::optional<std::uint64_t> total_bytes() const noexcept { return total_bytes_; }
  std::optional<UpdateFailureCategory> failure() const noexcept { return failure_; }
  std::optional<UpdateFailureStage> failure_stage() const noexcept { return failure_stage_; }
  std::uint64_t generation() const noexcept { return generation_; }

  // A change of configuration: idle when `failure` is none, else disabled with
  // the failure. Returns whether it applied and the new generation.
  std::pair<bool, std::uint64_t> reset(std::optional<UpdateFailureCategory> failure);

  // A step of the check or the worker, for the generation it started under.
  // Ready and installing are entered only through their own transitions.
  bool set_phase(std::uint64_t generation, UpdatePhase phase, std::optional<UpdateFailureCategory> failure);

  // The end of a verified download; a refused call drops the version text.
  bool mark_ready(std::uint64_t generation, std::string version, std::uint64_t size);

  // The install command, with the revision the front end showed.
  bool begin_install(std::uint64_t revision);

  // A failed installation: the package is held again and can be retried.
  bool restore_ready(std::optional<UpdateFailureCategory> failure);

  // The published part (everything but the generation), deep-copied.
  UpdateStatus copy_status() const;

 private:
  bool revision_exhausted() const noexcept;

  std::optional<std::uint64_t> total_bytes_;
  std::optional<std::string> version_;
  std::uint64_t revision_ = 0;
  std::uint64_t downloaded_bytes_ = 0;
  std::optional<UpdateFailureStage> failure_stage_;
  UpdatePhase phase_ = UpdatePhase::disabled;
  std::optional<UpdateFailureCategory> failure_;
  std::uint64_t generation_ = 0;

  friend struct UpdateStatusTestAccess;
};

}  // namespace velmora::app
