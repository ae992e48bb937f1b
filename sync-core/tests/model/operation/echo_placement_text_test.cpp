#include "model/operation/echo_placement_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

// Stored parents carry the 64 hexadecimal digits of a 32-byte platform key.
const std::string parent_key(64, 'a');

std::string placement(const std::string& collision_key, const std::string& component,
                      const std::string& creation = "5", const std::string& kind = "platform_directory") {
  return "{\"collision_key\":\"" + collision_key + "\",\"component\":\"" + component +
         "\",\"stable_parent\":{\"creation_100ns\":" + creation + ",\"kind\":\"" + kind +
         "\",\"platform_key\":\"" + parent_key + "\"},\"version\":1}";
}

TEST(EchoPlacementText, a_checked_placement_yields_its_parent_and_folded_component) {
  const auto checked = parse_checked_echo_placement(placement("docs/report.txt", "Report.TXT"));
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(*checked, (CheckedEchoPlacement{"platform_directory", parent_key, 5, "Report.TXT", "report.txt"}));
}

TEST(EchoPlacementText, a_placement_that_does_not_hold_up_is_absent) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"collision key not folded", placement("docs/Report.txt", "Report.txt")},
      {"key ending in another component", placement("docs/other.txt", "Report.txt")},
      {"negative creation time", placement("a.txt", "a.txt", "-1")},
      {"fractional creation time", placement("a.txt", "a.txt", "1.5")},
      {"another parent kind", placement("a.txt", "a.txt", "5", "folder")},
      {"invalid component", placement("a?.txt", "a?.txt")},
      {"not JSON", "{"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_checked_echo_placement(text).has_value());
  }
  EXPECT_TRUE(validate_placement_json(placement("a.txt", "a.txt")));
  EXPECT_FALSE(validate_placement_json(placement("a.txt", "a.txt", "5", "folder")));
}

TEST(EchoPlacementText, byte_arrays_are_written_without_blanks) {
  const std::vector<std::uint8_t> bytes = {1, 2, 255};
  EXPECT_EQ(encode_byte_array_json(bytes), "[1,2,255]");
  EXPECT_EQ(encode_byte_array_json({}), "[]");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
