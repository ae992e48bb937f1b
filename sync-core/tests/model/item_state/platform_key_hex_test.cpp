#include "model/item_state/platform_key_hex.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

TEST(PlatformKeyHex, reads_only_the_lower_case_text_of_a_valid_key) {
  const std::string folder = "564c574b01020000" + std::string(48, '7');
  auto key = parse_platform_key_hex(folder);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->hex(), folder);
  EXPECT_TRUE(parse_platform_key_hex("564c574b01010000" + std::string(48, 'a')));

  const std::string refused[] = {
      "564C574B01020000" + std::string(48, '7'),  // upper case
      "564c574b01030000" + std::string(48, '7'),  // kind 3
      "564c574b01020001" + std::string(48, '7'),  // reserved byte set
      "564c574b01020000" + std::string(47, '7'),  // 63 digits
      "564c574b01020000" + std::string(50, '7'),  // 66 digits
      "564c574b0102000g" + std::string(48, '7'),  // not a digit
  };
  for (const std::string& text : refused) EXPECT_FALSE(parse_platform_key_hex(text)) << text;
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
