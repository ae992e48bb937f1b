#pragma once

// Stored content hash texts read as typed fingerprints.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "model/change/content_binding.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"

namespace velmora::core {

// 32 hexadecimal characters give an MD5 value, 64 give a SHA-256 value;
// anything else (other lengths, non-hex characters) is none.
std::optional<ContentFingerprint> parse_content_hash_hex(std::string_view text);

}  // namespace velmora::core
