#include "store/remote_tree/placeholder_presence.h"

#include <gtest/gtest.h>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

TEST(PlaceholderPresenceWord, only_the_two_exact_words_are_read) {
  auto missing = parse_placeholder_presence("missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, PlaceholderPresence::missing);
  auto present = parse_placeholder_presence("present");
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, PlaceholderPresence::present);
  for (std::string_view bad : {"", "Missing", "present ", " missing", "absent", "online_only"}) {
    SCOPED_TRACE(bad);
    auto r = parse_placeholder_presence(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_stored_data);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
