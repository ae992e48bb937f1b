#include "remote_apply/effect_steps.h"

#include "placeholders/own_name_check.h"

namespace velmora::windows {

namespace {

using core::RemoteApplyEffect;

PlaceholderUpdateRequest update_for(const ExpectedPlaceholder& expected) {
  PlaceholderUpdateRequest update;
  update.identity = expected.target_blob;
  // Invalidating drops the local bytes, so the next read fetches the new content.
  if (expected.effect == RemoteApplyEffect::invalidate_online_only && expected.logical_size > 0)
    update.dehydrate_ranges.push_back({0, expected.logical_size});
  return update;
}

}  // namespace

PlaceholderInspection inspect_through_port(FileHandlePort& /*port*/, win::HANDLE handle) {
  const auto outcome = inspect_exact_path(handle);
  if (!outcome) return FailedInspection{};
  switch (outcome->code) {
    case InspectionOutcomeCode::Absent: return AbsentPlaceholder{};
    case InspectionOutcomeCode::Mismatch: return UndeterminedPlaceholder{};
    case InspectionOutcomeCode::NotPlaceholder: return PresentPlaceholder{};
    case InspectionOutcomeCode::Inspected: break;
    default: return FailedInspection{};
  }
  if (!outcome->inspection) return FailedInspection{};
  const ItemInspection& item = *outcome->inspection;
  PresentPlaceholder found;
  found.kind = static_cast<std::uint8_t>(item.directory ? core::PlatformKeyKind::folder : core::PlatformKeyKind::file);
  found.usn = item.usn < 0 ? 0 : static_cast<std::uint64_t>(item.usn);
  found.identity = item.identity;
  found.size = item.size;
  found.key = item.key;
  found.placeholder = true;
  found.pending = item.clean ? 0 : 1;
  found.state = item.residency;
  return found;
}

std::expected<PlaceholderClass, ApplyError> apply_update_effect(FileHandlePort& port, win::HANDLE handle,
                                                                const ExpectedPlaceholder& expected) {
  if (!update_effect(expected.effect)) return std::unexpected(ApplyError{RemoteApplyFailure::invalid});
  if (expected.logical_size < 0) return std::unexpected(ApplyError{RemoteApplyFailure::unavailable});
  const PlaceholderClass before = classify_placeholder_state(expected, inspect_through_port(port, handle));
  if (before != PlaceholderClass::before_effect) return before;
  if (expected.effect == RemoteApplyEffect::refresh_resident) {
    const auto ranges = port.get_on_disk_ranges(handle, expected.logical_size);
    if (!ranges) return std::unexpected(apply_error_of(ranges.error()));
    if (!fully_resident(*ranges, expected.logical_size)) return PlaceholderClass::stale_facts;
  }
  if (auto updated = port.update_placeholder(handle, update_for(expected)); !updated)
    return std::unexpected(apply_error_of(updated.error()));
  const PlaceholderClass after = classify_placeholder_state(expected, inspect_through_port(port, handle));
  return after == PlaceholderClass::after_effect ? after : PlaceholderClass::refused;
}

}  // namespace velmora::windows
