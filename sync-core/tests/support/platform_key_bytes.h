#pragma once

// Well-formed platform keys for store rows: "VLWK", format 1, the kind
// (1 file, 2 folder), two zero bytes, then `fill`.

#include <array>
#include <cstdint>
#include <string>

#include "model/digest.h"

namespace velmora::test {

inline std::array<std::uint8_t, 32> key_bytes(std::uint8_t kind, std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  k[0] = 'V', k[1] = 'L', k[2] = 'W', k[3] = 'K', k[4] = 1, k[5] = kind, k[6] = 0, k[7] = 0;
  return k;
}
inline std::string key_hex(std::uint8_t kind, std::uint8_t fill) { return core::hex_lower(key_bytes(kind, fill)); }
inline std::string key_blob(std::uint8_t kind, std::uint8_t fill) { return "X'" + key_hex(kind, fill) + "'"; }

}  // namespace velmora::test
