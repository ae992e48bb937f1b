#include "model/item_state/be256.h"

#include <gtest/gtest.h>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

Digest32 from_hex(std::string_view hex) {
  Digest32 out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

TEST(Be256, adds_big_endian_with_carry_and_wraps) {
  struct Case {
    const char* name;
    const char* sum;
    const char* value;
    const char* expected;
  };
  // Expected values are plain 256-bit integer sums modulo 2^256.
  const Case cases[] = {
      {"no carry", "0000000000000000000000000000000000000000000000000000000000000001",
       "0000000000000000000000000000000000000000000000000000000000000002",
       "0000000000000000000000000000000000000000000000000000000000000003"},
      {"carry runs towards the first byte", "00000000000000000000000000000000000000000000000000000000000000ff",
       "0000000000000000000000000000000000000000000000000000000000000001",
       "0000000000000000000000000000000000000000000000000000000000000100"},
      {"carry through a run of ff", "0000000000000000000000000000000000000000000000000000ffffffffffff",
       "0000000000000000000000000000000000000000000000000000000000000001",
       "0000000000000000000000000000000000000000000000000001000000000000"},
      {"overflow is dropped", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "0000000000000000000000000000000000000000000000000000000000000001",
       "0000000000000000000000000000000000000000000000000000000000000000"},
      {"first byte overflow wraps", "8000000000000000000000000000000000000000000000000000000000000001",
       "8000000000000000000000000000000000000000000000000000000000000001",
       "0000000000000000000000000000000000000000000000000000000000000002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Digest32 sum = from_hex(c.sum);
    wrapping_add_be256(sum, from_hex(c.value));
    EXPECT_EQ(hex_lower(sum), c.expected);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
