#pragma once

// The placeholder updates of a prepared remote effect, made through the
// file-handle port on a handle the worker opened: the placeholder is looked
// at before the effect (refused and stale items are left alone, an effect
// already done is not repeated), the effect is one placeholder update, and
// a second look must find the effect's result.

#include <cstdint>
#include <expected>

#include "raw/file_handle_port.h"
#include "remote_apply/namespace_change.h"
#include "remote_apply/placeholder_classification.h"

namespace velmora::windows {

// One look through the port: an inspected placeholder is present (its
// residency is the state byte, a pending change the pending byte), a plain
// file is present but no placeholder, a mismatch cannot be judged.
PlaceholderInspection inspect_through_port(FileHandlePort& port, win::HANDLE handle);

// The effects made as one placeholder update (the others move or remove).
inline bool update_effect(core::RemoteApplyEffect effect) {
  return effect == core::RemoteApplyEffect::update_online_only ||
         effect == core::RemoteApplyEffect::invalidate_online_only ||
         effect == core::RemoteApplyEffect::refresh_resident;
}

// `update_online_only`, `invalidate_online_only` and `refresh_resident`:
// the classification the step ends with (`after_effect` once done), or the
// port's failure. A refresh needs its content fully on disk first.
std::expected<PlaceholderClass, ApplyError> apply_update_effect(FileHandlePort& port, win::HANDLE handle,
                                                                const ExpectedPlaceholder& expected);

}  // namespace velmora::windows
