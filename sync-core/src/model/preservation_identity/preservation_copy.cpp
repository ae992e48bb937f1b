#include "model/preservation_identity/preservation_copy.h"

#include <algorithm>
#include <array>

#include "model/word_table.h"

namespace velmora::core {

namespace {

constexpr std::array<std::string_view, 9> preservation_phase_words = {
    "preservation_pending", "preserving_local", "destination_created",   "content_copied", "content_verified",
    "identity_detached",    "platform_acknowledged", "local_copy_durable", "blocked"};

// The temporary name the copy is first created under: one component that the
// platform can hold, whatever the final name will be.
bool valid_temporary_component(std::string_view component) {
  if (component.empty()) return false;
  if (component.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos) return false;
  const auto units = utf16_length(component);
  return units && *units <= max_temporary_component_units;
}

// Which optional destination facts a phase requires; nothing for a phase with
// no destination at all.
struct DestinationShape {
  bool fingerprint;
  bool new_identity;
};

bool shape_matches(const DestinationShape& shape, bool has_fingerprint, bool has_new_identity) {
  return shape.fingerprint == has_fingerprint && shape.new_identity == has_new_identity;
}

std::uint8_t order(PreservationPhase phase) { return static_cast<std::uint8_t>(phase); }

bool in_range(std::size_t length) { return length >= 1 && length <= RecoveryTargetRecord::max_part_length; }

}  // namespace

std::string_view word(PreservationPhase phase) noexcept { return word_in(preservation_phase_words, phase); }

std::optional<PreservationPhase> preservation_phase_from_word(std::string_view text) noexcept {
  return find_word<PreservationPhase>(preservation_phase_words, text);
}

std::expected<PreservationCopyTarget, ModelRefusal> build_copy_target(
    std::vector<std::uint8_t> operation_creation_token, std::string temporary_component,
    std::vector<std::uint8_t> destination_parent_identity, std::vector<std::uint8_t> destination_identity,
    std::optional<std::string> destination_fingerprint,
    std::optional<std::vector<std::uint8_t>> new_local_object_identity) {
  const auto refuse = std::unexpected(ModelRefusal::invalid_state);
  if (operation_creation_token.empty() || destination_parent_identity.empty() || destination_identity.empty()) {
    return refuse;
  }
  if (!valid_temporary_component(temporary_component)) return refuse;
  if (destination_fingerprint && destination_fingerprint->empty()) return refuse;
  if (new_local_object_identity && new_local_object_identity->empty()) return refuse;

  PreservationCopyTarget target;
  target.creation_token_ = std::move(operation_creation_token);
  target.temporary_component_ = std::move(temporary_component);
  target.destination_parent_ = std::move(destination_parent_identity);
  target.destination_ = std::move(destination_identity);
  target.fingerprint_ = std::move(destination_fingerprint);
  target.new_identity_ = std::move(new_local_object_identity);
  return target;
}

std::expected<PreservationCopyPlan, ModelRefusal> validate_copy_target(
    PreservationCheckpoint checkpoint, const RootTag& current_root_tag, std::uint64_t current_provider_version,
    SelectedParent selected_parent, std::vector<std::uint8_t> operation_creation_token,
    std::string temporary_component, std::optional<PreservationCopyTarget> target) {
  const auto refuse = std::unexpected(ModelRefusal::invalid_state);
  if (operation_creation_token.empty() || !valid_temporary_component(temporary_component)) return refuse;

  // A recovery directory chosen under an earlier registration of the root is
  // not the one the provider serves now.
  if (const RecoveryRegistrationFacts* registration = selected_parent.registration()) {
    if (registration->root_tag != current_root_tag || registration->provider_version != current_provider_version) {
      return refuse;
    }
  }

  std::optional<DestinationShape> required;
  switch (checkpoint.phase) {
    case PreservationPhase::preservation_pending:
    case PreservationPhase::preserving_local:
      required = std::nullopt;
      break;
    case PreservationPhase::destination_created:
    case PreservationPhase::content_copied:
      required = DestinationShape{false, false};
      break;
    case PreservationPhase::content_verified:
      required = DestinationShape{true, false};
      break;
    case PreservationPhase::identity_detached:
    case PreservationPhase::platform_acknowledged:
      required = DestinationShape{true, true};
      break;
    case PreservationPhase::local_copy_durable:
    case PreservationPhase::blocked:
      return refuse;
  }
  if (required.has_value() != target.has_value()) return refuse;
  if (target && !shape_matches(*required, target->destination_fingerprint().has_value(),
                               target->new_local_object_identity().has_value())) {
    return refuse;
  }

  PreservationCopyPlan plan;
  plan.checkpoint_ = std::move(checkpoint);
  plan.selected_parent_ = std::move(selected_parent);
  plan.root_tag_ = current_root_tag;
  plan.provider_version_ = current_provider_version;
  plan.creation_token_ = std::move(operation_creation_token);
  plan.temporary_component_ = std::move(temporary_component);
  plan.target_ = std::move(target);
  return plan;
}

std::expected<PreservationCopyPlan, ModelRefusal> copy_plan_has_created_destination(PreservationCopyPlan plan) {
  const auto refuse = std::unexpected(ModelRefusal::invalid_state);
  switch (plan.phase()) {
    case PreservationPhase::destination_created:
    case PreservationPhase::content_copied:
    case PreservationPhase::content_verified:
    case PreservationPhase::identity_detached:
      break;
    default:
      return refuse;
  }
  const auto& target = plan.target();
  if (!target) return refuse;
  if (target->operation_creation_token() != plan.operation_creation_token()) return refuse;
  if (target->temporary_component() != plan.temporary_component()) return refuse;
  return plan;
}

std::optional<DestinationObservation> DestinationObservation::from_bytes(std::span<const std::uint8_t> observed) {
  if (observed.size() != size) return std::nullopt;
  DestinationObservation observation;
  std::copy(observed.begin(), observed.end(), observation.bytes.begin());
  return observation;
}

std::expected<PreservationDestinationRecord, ModelRefusal> build_identity_record(
    std::vector<std::uint8_t> operation_creation_token, std::string temporary_component,
    std::vector<std::uint8_t> destination_parent_identity, std::vector<std::uint8_t> destination_identity) {
  if (operation_creation_token.empty() || temporary_component.empty() || destination_parent_identity.empty() ||
      destination_identity.empty()) {
    return std::unexpected(ModelRefusal::missing_part);
  }
  PreservationDestinationRecord record;
  record.creation_token_ = std::move(operation_creation_token);
  record.temporary_component_ = std::move(temporary_component);
  record.destination_parent_ = std::move(destination_parent_identity);
  record.destination_ = std::move(destination_identity);
  return record;
}

std::expected<PreservationDestinationRecord, ModelRefusal> set_destination_fingerprint(
    PreservationDestinationRecord record, std::string fingerprint) {
  if (fingerprint.empty() || record.new_identity_) return std::unexpected(ModelRefusal::invalid_value);
  record.fingerprint_ = std::move(fingerprint);
  return record;
}

std::expected<PreservationDestinationRecord, ModelRefusal> set_destination_new_identity(
    PreservationDestinationRecord record, std::vector<std::uint8_t> new_local_object_identity) {
  if (new_local_object_identity.empty() || !record.fingerprint_) return std::unexpected(ModelRefusal::invalid_value);
  record.new_identity_ = std::move(new_local_object_identity);
  return record;
}

std::expected<PreservationDestinationRecord, ModelRefusal> render_identity_record_fields(
    PreservationDestinationRecord record, const PreservationCheckpointFacts& facts) {
  return set_destination_fingerprint(std::move(record), facts.frozen_fingerprint);
}

std::expected<PreservationDestinationRecord, ModelRefusal> render_identity_record_text(
    PreservationDestinationRecord record, const PreservationCheckpointFacts& facts,
    std::vector<std::uint8_t> new_local_object_identity) {
  auto rendered = render_identity_record_fields(std::move(record), facts);
  if (!rendered) return std::unexpected(rendered.error());
  return set_destination_new_identity(std::move(*rendered), std::move(new_local_object_identity));
}

std::expected<PreservationDestinationRecord, ModelRefusal> identity_record_matches(
    PreservationDestinationRecord record, const DestinationObservation& observation) {
  const auto refuse = std::unexpected(ModelRefusal::invalid_value);
  const auto same = [](const std::vector<std::uint8_t>& recorded, std::span<const std::uint8_t, 32> observed) {
    return recorded.size() == observed.size() && std::equal(recorded.begin(), recorded.end(), observed.begin());
  };
  if (!same(record.destination_, observation.destination_identity())) return refuse;
  if (!same(record.destination_parent_, observation.destination_parent_identity())) return refuse;
  // Compared as text: a fingerprint written in upper case never matches.
  if (!record.fingerprint_ || *record.fingerprint_ != hex_lower(observation.content_digest())) return refuse;
  record.observation_ = observation;
  return record;
}

std::expected<PreservationPhaseStep, ModelRefusal> identity_observation_step(const PreservationCheckpoint& checkpoint,
                                                                             PreservationPhase entering) {
  // "blocked" lies outside the order: it is never entered here and nothing
  // follows it.
  const bool next_in_order = checkpoint.phase != PreservationPhase::blocked &&
                             order(entering) <= order(PreservationPhase::local_copy_durable) &&
                             order(entering) == order(checkpoint.phase) + 1;
  if (!next_in_order) return std::unexpected(ModelRefusal::invalid_state);
  return PreservationPhaseStep(checkpoint.facts, entering);
}

std::expected<PreservationPhaseStep, ModelRefusal> apply_identity_observation(PreservationPhaseStep step,
                                                                              PreservationDestinationRecord record) {
  DestinationShape required{};
  switch (step.entering()) {
    case PreservationPhase::destination_created:
    case PreservationPhase::content_copied:
      required = {false, false};
      break;
    case PreservationPhase::content_verified:
      required = {true, false};
      break;
    case PreservationPhase::identity_detached:
    case PreservationPhase::platform_acknowledged:
    case PreservationPhase::local_copy_durable:
      required = {true, true};
      break;
    default:
      return std::unexpected(ModelRefusal::invalid_state);
  }
  if (!shape_matches(required, record.destination_fingerprint().has_value(),
                     record.new_local_object_identity().has_value())) {
    return std::unexpected(ModelRefusal::invalid_value);
  }
  step.record_ = std::move(record);
  return step;
}

std::expected<RecoveryTargetRecord, ModelRefusal> recovery_target_record(std::vector<std::uint8_t> recovery_area_path,
                                                                         const RecoveryRegistrationFacts& registration,
                                                                         std::vector<std::uint8_t> directory_identity) {
  return recovery_target_record_with_ordinal(std::move(recovery_area_path), registration,
                                             std::move(directory_identity), registration.candidate_ordinal);
}

std::expected<RecoveryTargetRecord, ModelRefusal> recovery_target_record_with_ordinal(
    std::vector<std::uint8_t> recovery_area_path, const RecoveryRegistrationFacts& registration,
    std::vector<std::uint8_t> directory_identity, std::uint16_t candidate_ordinal) {
  if (!in_range(recovery_area_path.size()) || !in_range(directory_identity.size()) || candidate_ordinal == 0) {
    return std::unexpected(ModelRefusal::missing_part);
  }
  RecoveryTargetRecord record;
  record.area_path_ = std::move(recovery_area_path);
  record.directory_identity_ = std::move(directory_identity);
  record.registration_ = registration;
  record.ordinal_ = candidate_ordinal;
  return record;
}

}  // namespace velmora::core
