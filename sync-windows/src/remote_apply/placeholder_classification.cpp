#include "remote_apply/placeholder_classification.h"

namespace velmora::windows {

namespace {

using core::RemoteApplyEffect;

bool moves_or_removes(RemoteApplyEffect effect) {
  return effect == RemoteApplyEffect::relocate_same_link || effect == RemoteApplyEffect::remove_same_link;
}

bool kind_allowed(const ExpectedPlaceholder& expected, std::uint8_t kind) {
  return kind < 64 && ((expected.allowed_kinds >> kind) & 1u) != 0;
}

// Pending byte, kind, USN and (outside relocation and removal) state.
bool facts_hold(const ExpectedPlaceholder& expected, const PresentPlaceholder& found, std::uint8_t state) {
  return found.pending == 0 && kind_allowed(expected, found.kind) && found.usn >= expected.minimum_usn &&
         (moves_or_removes(expected.effect) || found.state == state);
}

}  // namespace

std::uint8_t expected_state_byte(const ExpectedPlaceholder& expected) {
  switch (expected.effect) {
    case RemoteApplyEffect::update_online_only:
    case RemoteApplyEffect::relocate_same_link: return expected.state;
    case RemoteApplyEffect::refresh_resident: return 2;
    default: return 0;
  }
}

PlaceholderClass classify_placeholder_state(const ExpectedPlaceholder& expected,
                                            const PlaceholderInspection& inspection) {
  if (std::holds_alternative<AbsentPlaceholder>(inspection))
    return expected.effect == RemoteApplyEffect::remove_same_link ? PlaceholderClass::stale_facts
                                                                  : PlaceholderClass::after_effect;
  if (std::holds_alternative<UndeterminedPlaceholder>(inspection)) return PlaceholderClass::stale_facts;
  const auto* found = std::get_if<PresentPlaceholder>(&inspection);
  if (found == nullptr) return PlaceholderClass::refused;
  if (found->marker != expected.marker || !found->placeholder) return PlaceholderClass::refused;
  if (expected.source_key && (!found->key || *found->key != *expected.source_key)) return PlaceholderClass::refused;

  if (found->identity == expected.prior_blob) {
    const bool marked_relocation = expected.effect == RemoteApplyEffect::relocate_same_link && found->marker != 0;
    if (!marked_relocation && found->size != expected.logical_size) return PlaceholderClass::refused;
    return facts_hold(expected, *found, expected_state_byte(expected)) ? PlaceholderClass::before_effect
                                                                       : PlaceholderClass::stale_facts;
  }
  if (found->identity == expected.target_blob)
    return facts_hold(expected, *found, expected.state) ? PlaceholderClass::after_effect : PlaceholderClass::refused;
  return PlaceholderClass::refused;
}

bool fully_resident(std::span<const FileRange> ranges, std::int64_t logical_size) {
  if (logical_size < 0) return false;
  if (logical_size == 0) return ranges.empty();
  return ranges.size() == 1 && ranges[0].offset == 0 && ranges[0].length == logical_size;
}

}  // namespace velmora::windows
