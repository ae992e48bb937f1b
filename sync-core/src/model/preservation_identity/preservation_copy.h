#pragma once

// The destination facts of a preservation copy (a local file copied under a
// temporary name before the remote version replaces it) and the rules that tie
// them to the copy's phase: which facts exist in which phase, how facts seen
// on disk are matched against the recorded ones, and how one phase step is
// checked. The store and the Windows preservation code build and consume
// these records; nothing here touches either.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "model/item_state/placement.h"

namespace velmora::core {

// The phases of one preservation attempt in their order; "blocked" stands
// outside the order.
enum class PreservationPhase : std::uint8_t {
  preservation_pending = 0,
  preserving_local = 1,
  destination_created = 2,
  content_copied = 3,
  content_verified = 4,
  identity_detached = 5,
  platform_acknowledged = 6,
  local_copy_durable = 7,
  blocked = 8,
};
std::string_view word(PreservationPhase phase) noexcept;  // "preservation_pending", ...
// The whole word, case and all; any other text is none.
std::optional<PreservationPhase> preservation_phase_from_word(std::string_view text) noexcept;

// The attempt facts a checkpoint froze when the preservation was planned.
struct PreservationCheckpointFacts {
  std::vector<std::uint8_t> operation_id;
  std::vector<std::uint8_t> family_id;
  std::vector<std::uint8_t> attempt_identity;
  std::string frozen_fingerprint;  // lower-case hexadecimal of the source's SHA-256
  std::uint64_t frozen_local_sequence = 0;
  PlatformKey frozen_source_identity;

  friend bool operator==(const PreservationCheckpointFacts&, const PreservationCheckpointFacts&) = default;
};

struct PreservationCheckpoint {
  PreservationCheckpointFacts facts;
  PreservationPhase phase = PreservationPhase::preservation_pending;

  friend bool operator==(const PreservationCheckpoint&, const PreservationCheckpoint&) = default;
};

// The active recovery registration a recovery-directory parent was chosen
// under.
struct RecoveryRegistrationFacts {
  Digest32 marker_token{};
  RootTag root_tag{};
  std::uint64_t provider_version = 0;
  std::uint64_t registration_generation = 0;
  std::uint16_t candidate_ordinal = 0;
  std::uint8_t marker_version = 0;

  friend bool operator==(const RecoveryRegistrationFacts&, const RecoveryRegistrationFacts&) = default;
};

// Where the copy is made: the sync root's directory, a folder inside the sync
// root, or the recovery area. Each kind carries its own facts.
struct RootDirectoryParent {
  Digest32 root_incarnation{};
  friend bool operator==(const RootDirectoryParent&, const RootDirectoryParent&) = default;
};
struct PlatformDirectoryParent {
  LinkToken link_token;
  std::uint64_t identity_generation = 0;
  friend bool operator==(const PlatformDirectoryParent&, const PlatformDirectoryParent&) = default;
};
struct RecoveryDirectoryParent {
  RecoveryRegistrationFacts registration;
  friend bool operator==(const RecoveryDirectoryParent&, const RecoveryDirectoryParent&) = default;
};

struct SelectedParent {
  PlatformKey identity;
  std::variant<RootDirectoryParent, PlatformDirectoryParent, RecoveryDirectoryParent> kind;

  // Only a recovery-directory parent carries registration facts.
  const RecoveryRegistrationFacts* registration() const noexcept {
    const auto* recovery = std::get_if<RecoveryDirectoryParent>(&kind);
    return recovery ? &recovery->registration : nullptr;
  }

  friend bool operator==(const SelectedParent&, const SelectedParent&) = default;
};

// Longest temporary name of a copy, in UTF-16 code units.
inline constexpr std::size_t max_temporary_component_units = 255;

// The destination facts as the store keeps them. Only `build_copy_target`
// makes one, so the four required facts are always non-empty.
class PreservationCopyTarget {
 public:
  const std::vector<std::uint8_t>& operation_creation_token() const noexcept { return creation_token_; }
  const std::string& temporary_component() const noexcept { return temporary_component_; }
  const std::vector<std::uint8_t>& destination_parent_identity() const noexcept { return destination_parent_; }
  const std::vector<std::uint8_t>& destination_identity() const noexcept { return destination_; }
  const std::optional<std::string>& destination_fingerprint() const noexcept { return fingerprint_; }
  const std::optional<std::vector<std::uint8_t>>& new_local_object_identity() const noexcept {
    return new_identity_;
  }

  friend bool operator==(const PreservationCopyTarget&, const PreservationCopyTarget&) = default;

 private:
  PreservationCopyTarget() = default;
  friend std::expected<PreservationCopyTarget, ModelRefusal> build_copy_target(
      std::vector<std::uint8_t>, std::string, std::vector<std::uint8_t>, std::vector<std::uint8_t>,
      std::optional<std::string>, std::optional<std::vector<std::uint8_t>>);

  std::vector<std::uint8_t> creation_token_;
  std::string temporary_component_;
  std::vector<std::uint8_t> destination_parent_;
  std::vector<std::uint8_t> destination_;
  std::optional<std::string> fingerprint_;
  std::optional<std::vector<std::uint8_t>> new_identity_;
};

// Refuses with `invalid_state` when a required fact is empty, the temporary
// component is not 1..255 UTF-16 units free of NUL, "/" and "\", or an
// optional fact is present but empty.
std::expected<PreservationCopyTarget, ModelRefusal> build_copy_target(
    std::vector<std::uint8_t> operation_creation_token, std::string temporary_component,
    std::vector<std::uint8_t> destination_parent_identity, std::vector<std::uint8_t> destination_identity,
    std::optional<std::string> destination_fingerprint,
    std::optional<std::vector<std::uint8_t>> new_local_object_identity);

// The accepted plan of one preservation step.
class PreservationCopyPlan {
 public:
  const PreservationCheckpoint& checkpoint() const noexcept { return checkpoint_; }
  PreservationPhase phase() const noexcept { return checkpoint_.phase; }
  const SelectedParent& selected_parent() const noexcept { return selected_parent_; }
  const RootTag& root_tag() const noexcept { return root_tag_; }
  std::uint64_t provider_version() const noexcept { return provider_version_; }
  const std::vector<std::uint8_t>& operation_creation_token() const noexcept { return creation_token_; }
  const std::string& temporary_component() const noexcept { return temporary_component_; }
  const std::optional<PreservationCopyTarget>& target() const noexcept { return target_; }

  friend bool operator==(const PreservationCopyPlan&, const PreservationCopyPlan&) = default;

 private:
  PreservationCopyPlan() = default;
  friend std::expected<PreservationCopyPlan, ModelRefusal> validate_copy_target(
      PreservationCheckpoint, const RootTag&, std::uint64_t, SelectedParent, std::vector<std::uint8_t>, std::string,
      std::optional<PreservationCopyTarget>);

  PreservationCheckpoint checkpoint_;
  SelectedParent selected_parent_;
  RootTag root_tag_{};
  std::uint64_t provider_version_ = 0;
  std::vector<std::uint8_t> creation_token_;
  std::string temporary_component_;
  std::optional<PreservationCopyTarget> target_;
};

// Accepts a plan only when the creation token and temporary component are
// well formed, a recovery-directory parent was registered under the current
// root tag and provider version, and the destination facts fit the phase.
// Every refusal is `invalid_state`.
std::expected<PreservationCopyPlan, ModelRefusal> validate_copy_target(
    PreservationCheckpoint checkpoint, const RootTag& current_root_tag, std::uint64_t current_provider_version,
    SelectedParent selected_parent, std::vector<std::uint8_t> operation_creation_token,
    std::string temporary_component, std::optional<PreservationCopyTarget> target);

// The plan when its destination exists (destination_created up to
// identity_detached) under the plan's own creation token and temporary name;
// otherwise `invalid_state`.
std::expected<PreservationCopyPlan, ModelRefusal> copy_plan_has_created_destination(PreservationCopyPlan plan);

// 136 bytes observed on disk: the destination's platform key (0..32), its
// parent's platform key (32..64), the content digest of the copy (64..96) and
// further facts carried along unchanged (96..136).
struct DestinationObservation {
  static constexpr std::size_t size = 136;
  std::array<std::uint8_t, size> bytes{};

  static std::optional<DestinationObservation> from_bytes(std::span<const std::uint8_t> observed);

  std::span<const std::uint8_t, 32> destination_identity() const noexcept {
    return std::span<const std::uint8_t, size>(bytes).subspan<0, 32>();
  }
  std::span<const std::uint8_t, 32> destination_parent_identity() const noexcept {
    return std::span<const std::uint8_t, size>(bytes).subspan<32, 32>();
  }
  std::span<const std::uint8_t, 32> content_digest() const noexcept {
    return std::span<const std::uint8_t, size>(bytes).subspan<64, 32>();
  }

  friend bool operator==(const DestinationObservation&, const DestinationObservation&) = default;
};

// The destination facts as the Windows preservation code holds them. The
// fingerprint can only be set while the new identity is absent and the new
// identity only once the fingerprint is there, so a record has one of three
// shapes: neither, fingerprint only, both.
class PreservationDestinationRecord {
 public:
  const std::vector<std::uint8_t>& operation_creation_token() const noexcept { return creation_token_; }
  const std::string& temporary_component() const noexcept { return temporary_component_; }
  const std::vector<std::uint8_t>& destination_parent_identity() const noexcept { return destination_parent_; }
  const std::vector<std::uint8_t>& destination_identity() const noexcept { return destination_; }
  const std::optional<std::string>& destination_fingerprint() const noexcept { return fingerprint_; }
  const std::optional<std::vector<std::uint8_t>>& new_local_object_identity() const noexcept {
    return new_identity_;
  }
  const std::optional<DestinationObservation>& observation() const noexcept { return observation_; }

  friend bool operator==(const PreservationDestinationRecord&, const PreservationDestinationRecord&) = default;

 private:
  PreservationDestinationRecord() = default;
  friend std::expected<PreservationDestinationRecord, ModelRefusal> build_identity_record(
      std::vector<std::uint8_t>, std::string, std::vector<std::uint8_t>, std::vector<std::uint8_t>);
  friend std::expected<PreservationDestinationRecord, ModelRefusal> set_destination_fingerprint(
      PreservationDestinationRecord, std::string);
  friend std::expected<PreservationDestinationRecord, ModelRefusal> set_destination_new_identity(
      PreservationDestinationRecord, std::vector<std::uint8_t>);
  friend std::expected<PreservationDestinationRecord, ModelRefusal> identity_record_matches(
      PreservationDestinationRecord, const DestinationObservation&);

  std::vector<std::uint8_t> creation_token_;
  std::string temporary_component_;
  std::vector<std::uint8_t> destination_parent_;
  std::vector<std::uint8_t> destination_;
  std::optional<std::string> fingerprint_;
  std::optional<std::vector<std::uint8_t>> new_identity_;
  std::optional<DestinationObservation> observation_;
};

// `missing_part` when any of the four parts is empty.
std::expected<PreservationDestinationRecord, ModelRefusal> build_identity_record(
    std::vector<std::uint8_t> operation_creation_token, std::string temporary_component,
    std::vector<std::uint8_t> destination_parent_identity, std::vector<std::uint8_t> destination_identity);

// `invalid_value` for an empty text or a record that already has its new
// identity.
std::expected<PreservationDestinationRecord, ModelRefusal> set_destination_fingerprint(
    PreservationDestinationRecord record, std::string fingerprint);

// `invalid_value` for empty bytes or a record without its fingerprint.
std::expected<PreservationDestinationRecord, ModelRefusal> set_destination_new_identity(
    PreservationDestinationRecord record, std::vector<std::uint8_t> new_local_object_identity);

// The record with the checkpoint's frozen fingerprint as its fingerprint. The
// shape rules of `set_destination_fingerprint` still hold.
std::expected<PreservationDestinationRecord, ModelRefusal> render_identity_record_fields(
    PreservationDestinationRecord record, const PreservationCheckpointFacts& facts);

// As `render_identity_record_fields`, then the new identity.
std::expected<PreservationDestinationRecord, ModelRefusal> render_identity_record_text(
    PreservationDestinationRecord record, const PreservationCheckpointFacts& facts,
    std::vector<std::uint8_t> new_local_object_identity);

// Attaches the observation (replacing an earlier one) when the recorded
// destination and parent keys are the observed ones and the recorded
// fingerprint is the lower-case hexadecimal of the observed digest; otherwise
// `invalid_value`.
std::expected<PreservationDestinationRecord, ModelRefusal> identity_record_matches(
    PreservationDestinationRecord record, const DestinationObservation& observation);

// One phase step in preparation: the checkpoint's facts, the phase being
// entered and the destination record that phase requires, once attached.
class PreservationPhaseStep {
 public:
  const PreservationCheckpointFacts& facts() const noexcept { return facts_; }
  PreservationPhase entering() const noexcept { return entering_; }
  const std::optional<PreservationDestinationRecord>& record() const noexcept { return record_; }

  friend bool operator==(const PreservationPhaseStep&, const PreservationPhaseStep&) = default;

 private:
  PreservationPhaseStep(PreservationCheckpointFacts facts, PreservationPhase entering)
      : facts_(std::move(facts)), entering_(entering) {}
  friend std::expected<PreservationPhaseStep, ModelRefusal> identity_observation_step(const PreservationCheckpoint&,
                                                                                       PreservationPhase);
  friend std::expected<PreservationPhaseStep, ModelRefusal> apply_identity_observation(PreservationPhaseStep,
                                                                                        PreservationDestinationRecord);

  PreservationCheckpointFacts facts_;
  PreservationPhase entering_;
  std::optional<PreservationDestinationRecord> record_;
};

// `invalid_state` unless `entering` directly follows the checkpoint's phase
// (preservation_pending -> preserving_local ... platform_acknowledged ->
// local_copy_durable).
std::expected<PreservationPhaseStep, ModelRefusal> identity_observation_step(const PreservationCheckpoint& checkpoint,
                                                                             PreservationPhase entering);

// Holds the record in the step (replacing an earlier one) when its shape fits
// the phase being entered: `invalid_state` for a phase that takes no record,
// `invalid_value` for a record of the wrong shape.
std::expected<PreservationPhaseStep, ModelRefusal> apply_identity_observation(PreservationPhaseStep step,
                                                                              PreservationDestinationRecord record);

// The target of an active recovery registration.
class RecoveryTargetRecord {
 public:
  static constexpr std::size_t max_part_length = 4096;

  const std::vector<std::uint8_t>& recovery_area_path() const noexcept { return area_path_; }
  const std::vector<std::uint8_t>& directory_identity() const noexcept { return directory_identity_; }
  const RecoveryRegistrationFacts& registration() const noexcept { return registration_; }
  std::uint16_t candidate_ordinal() const noexcept { return ordinal_; }  // never zero

  friend bool operator==(const RecoveryTargetRecord&, const RecoveryTargetRecord&) = default;

 private:
  RecoveryTargetRecord() = default;
  friend std::expected<RecoveryTargetRecord, ModelRefusal> recovery_target_record_with_ordinal(
      std::vector<std::uint8_t>, const RecoveryRegistrationFacts&, std::vector<std::uint8_t>, std::uint16_t);

  std::vector<std::uint8_t> area_path_;
  std::vector<std::uint8_t> directory_identity_;
  RecoveryRegistrationFacts registration_;
  std::uint16_t ordinal_ = 0;
};

// The ordinal is the registration's own; `missing_part` when a byte string is
// not 1..4096 bytes or the ordinal is zero.
std::expected<RecoveryTargetRecord, ModelRefusal> recovery_target_record(std::vector<std::uint8_t> recovery_area_path,
                                                                         const RecoveryRegistrationFacts& registration,
                                                                         std::vector<std::uint8_t> directory_identity);

// As above with an explicit ordinal, which must be non-zero.
std::expected<RecoveryTargetRecord, ModelRefusal> recovery_target_record_with_ordinal(
    std::vector<std::uint8_t> recovery_area_path, const RecoveryRegistrationFacts& registration,
    std::vector<std::uint8_t> directory_identity, std::uint16_t candidate_ordinal);

}  // namespace velmora::core
