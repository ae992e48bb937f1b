#include "update_service/update_status.h"

#include <algorithm>
#include <limits>

namespace velmora::app {

namespace {
constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kLongestVersion = 64;

bool plain_version(std::string_view version) {
  return !version.empty() && version.size() <= kLongestVersion &&
         std::ranges::all_of(version, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
}  // namespace

std::string_view word(UpdatePhase phase) noexcept {
  switch (phase) {
    case UpdatePhase::disabled: return "disabled";
    case UpdatePhase::idle: return "idle";
    case UpdatePhase::up_to_date: return "up_to_date";
    case UpdatePhase::checking: return "checking";
    case UpdatePhase::downloading: return "downloading";
    case UpdatePhase::ready: return "ready";
    case UpdatePhase::installing: return "installing";
    case UpdatePhase::failed: return "failed";
  }
  return "disabled";
}

std::string_view word(UpdateFailureCategory category) noexcept {
  switch (category) {
    case UpdateFailureCategory::unsupported_platform: return "unsupported_platform";
    case UpdateFailureCategory::signing_not_configured: return "signing_not_configured";
    case UpdateFailureCategory::invalid_endpoint: return "invalid_endpoint";
    case UpdateFailureCategory::check_failed: return "check_failed";
    case UpdateFailureCategory::download_failed: return "download_failed";
    case UpdateFailureCategory::signature_invalid: return "signature_invalid";
    case UpdateFailureCategory::package_too_large: return "package_too_large";
    case UpdateFailureCategory::timed_out: return "timed_out";
    case UpdateFailureCategory::shutdown_deferred: return "shutdown_deferred";
    case UpdateFailureCategory::install_failed: return "install_failed";
    case UpdateFailureCategory::worker_failed: return "worker_failed";
    case UpdateFailureCategory::context_changed: return "context_changed";
  }
  return "worker_failed";
}

std::string_view word(UpdateFailureStage stage) noexcept {
  switch (stage) {
    case UpdateFailureStage::check: return "check";
    case UpdateFailureStage::download: return "download";
    case UpdateFailureStage::install: return "install";
  }
  return "check";
}

std::optional<UpdateFailureStage> stage_of(UpdatePhase phase) noexcept {
  switch (phase) {
    case UpdatePhase::checking: return UpdateFailureStage::check;
    case UpdatePhase::downloading: return UpdateFailureStage::download;
    case UpdatePhase::installing: return UpdateFailureStage::install;
    default: return std::nullopt;
  }
}

bool UpdateStatus::revision_exhausted() const noexcept { return revision_ == kLargest; }

std::pair<bool, std::uint64_t> UpdateStatus::reset(std::optional<UpdateFailureCategory> failure) {
  if (phase_ == UpdatePhase::installing || generation_ == kLargest || revision_exhausted()) {
    return {false, generation_};
  }
  ++generation_;
  version_.reset();
  downloaded_bytes_ = 0;
  total_bytes_.reset();
  ++revision_;
  if (failure) {
    failure_stage_ = stage_of(phase_);
    phase_ = UpdatePhase::disabled;
  } else {
    failure_stage_.reset();
    phase_ = UpdatePhase::idle;
  }
  failure_ = failure;
  return {true, generation_};
}

bool UpdateStatus::set_phase(std::uint64_t generation, UpdatePhase phase,
                             std::optional<UpdateFailureCategory> failure) {
  if (phase == UpdatePhase::ready || phase == UpdatePhase::installing || generation != generation_ ||
      phase_ == UpdatePhase::installing || revision_exhausted()) {
    return false;
  }
  ++revision_;
  failure_stage_ = failure ? stage_of(phase_) : std::nullopt;
  phase_ = phase;
  failure_ = failure;
  return true;
}

bool UpdateStatus::mark_ready(std::uint64_t generation, std::string version, std::uint64_t size) {
  if (generation != generation_ || phase_ != UpdatePhase::downloading || revision_exhausted() ||
      !plain_version(version)) {
    return false;
  }
  version_ = std::move(version);
  downloaded_bytes_ = size;
  total_bytes_ = size;
  ++revision_;
  failure_stage_.reset();
  phase_ = UpdatePhase::ready;
  failure_.reset();
  return true;
}

bool UpdateStatus::begin_install(std::uint64_t revision) {
  // At the largest revision "given + 1" would wrap to 0 and a stale front end
  // could install against a reused revision: refuse like every transition.
  if (phase_ != UpdatePhase::ready || revision != revision_ || revision_exhausted()) return false;
  revision_ = revision + 1;
  failure_stage_.reset();
  phase_ = UpdatePhase::installing;
  failure_.reset();
  return true;
}

bool UpdateStatus::restore_ready(std::optional<UpdateFailureCategory> failure) {
  if (phase_ != UpdatePhase::installing || revision_exhausted()) return false;
  ++revision_;
  failure_stage_ = UpdateFailureStage::install;
  phase_ = UpdatePhase::ready;
  failure_ = failure;
  return true;
}

UpdateStatus UpdateStatus::copy_status() const {
  UpdateStatus copy = *this;
  copy.generation_ = 0;
  return copy;
}

}  // namespace velmora::app
