#pragma once

// Operation task store questions used while claiming remote-apply work.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "change/content_binding.h"
#include "operation/identifier.h"
#include "store/db/state_store.h"

namespace velmora::core {

// 32 hexadecimal characters give an MD5 value, 64 give a SHA-256 value;
// anything else (other lengths, non-hex characters) is none.
std::optional<ContentFingerprint> parse_content_hash_hex(std::string_view text);

// STAND-IN for the full admission proof: true when the root holds a
// "create_placeholder" task with a single affected identity whose latest
// attempt is "pending" or "runnable", or "waiting_retry" with "interrupted"
// and a due time. It answers yes more often than the full proof would, which
// only makes the claim report outstanding placeholder work instead of idle.
std::expected<bool, StoreError> has_admissible_placeholder_task(StateStore& store, const RootKey& root_key,
                                                                std::int64_t now_unix_ms);

}  // namespace velmora::core
