#include "model/remote_apply/lease_facts.h"

#include <algorithm>
#include <array>

#include "model/item_state/placement.h"
#include "model/word_table.h"

namespace velmora::core {
namespace {

constexpr std::array<std::string_view, 6> phase_words = {
    "running_lease", "cache_committed", "handle_inspected", "effect_started", "platform_acknowledged",
    "writer_committed",
};

bool length_between(std::size_t n, std::size_t low, std::size_t high) { return n >= low && n <= high; }

// The platform's limit on one name is 255 UTF-16 units, not bytes.
bool protected_component_is_valid(std::string_view component) {
  const auto units = utf16_length(component);
  if (!units || *units == 0 || *units > 255) return false;
  return component.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

}  // namespace

std::string_view word(RemoteApplyPhase phase) noexcept { return word_in(phase_words, phase); }

std::optional<RemoteApplyPhase> remote_apply_phase_from_word(std::string_view text) noexcept {
  return find_word<RemoteApplyPhase>(phase_words, text);
}

std::string_view word(RemoteApplyFactsRefusal) noexcept { return "invalid_facts"; }

std::expected<RemoteApplyCheckpointRecord, RemoteApplyFactsRefusal> build_remote_apply_checkpoint(
    RemoteApplyCheckpointRecord values) {
  if (!length_between(values.operation_id.size(), 8, 1024) || !length_between(values.idempotency_key.size(), 8, 1024) ||
      !length_between(values.item_id.size(), 1, 1024) || values.attempt_number == 0) {
    return std::unexpected(RemoteApplyFactsRefusal::invalid_facts);
  }
  return values;
}

std::expected<RemoteApplyLeaseFacts, RemoteApplyFactsRefusal> build_remote_apply_lease_facts(
    RemoteApplyLeaseFacts values) {
  const auto refuse = std::unexpected(RemoteApplyFactsRefusal::invalid_facts);
  if (values.source_local_identity && !length_between(values.source_local_identity->size(), 1, 4096)) return refuse;
  if (!protected_component_is_valid(values.protected_component)) return refuse;
  if (!length_between(values.target_file_identity.size(), 1, 4096)) return refuse;
  return values;
}

std::optional<PlaceholderIdentityBlob> restamp_placeholder_identity_blob(const RemoteApplyLeaseFacts& facts) {
  const auto& bytes = facts.target_file_identity;
  if (bytes.size() != placeholder_identity_blob_size) return std::nullopt;
  const auto identity = parse_placeholder_identity_blob(bytes);
  if (!identity) return std::nullopt;
  if (identity->link_token != facts.checkpoint.link_token ||
      identity->identity_generation != facts.target_identity_generation) {
    return std::nullopt;
  }
  // A blob never carries generation 0, so there is nothing to restamp to.
  if (facts.prior_identity_generation == 0) return std::nullopt;
  PlaceholderIdentityBlob blob{};
  std::copy(bytes.begin(), bytes.end(), blob.begin());
  return with_identity_generation(blob, facts.prior_identity_generation);
}

std::string_view word(RemoteApplyTargetsRefusal refusal) noexcept {
  switch (refusal) {
    case RemoteApplyTargetsRefusal::too_many_targets: return "too_many_targets";
    case RemoteApplyTargetsRefusal::invalid_identifier: return "invalid_identifier";
    case RemoteApplyTargetsRefusal::zero_number: return "zero_number";
    case RemoteApplyTargetsRefusal::duplicate_target: return "duplicate_target";
  }
  return "invalid_targets";
}

std::expected<RemoteApplyTargets, RemoteApplyTargetsRefusal> validate_remote_apply_targets(
    std::uint8_t flag, std::vector<RemoteApplyTarget> targets) {
  using R = RemoteApplyTargetsRefusal;
  if (targets.size() > max_remote_apply_targets) return std::unexpected(R::too_many_targets);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const RemoteApplyTarget& t = targets[i];
    if (!length_between(t.id.size(), 1, 1024)) return std::unexpected(R::invalid_identifier);
    if (t.number == 0) return std::unexpected(R::zero_number);
    const auto earlier = targets.begin() + static_cast<std::ptrdiff_t>(i);
    if (std::find(targets.begin(), earlier, t) != earlier) return std::unexpected(R::duplicate_target);
  }
  const std::size_t count = targets.size();
  return RemoteApplyTargets{std::move(targets), count, flag};
}

}  // namespace velmora::core
