#include "store/remote_tree/platform_link_state.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

TEST(PlatformLinkStateWord, the_three_stored_words_read_back_and_nothing_else) {
  const std::pair<PlatformLinkState, std::string_view> words[] = {
      {PlatformLinkState::planned, "planned"},
      {PlatformLinkState::present, "present"},
      {PlatformLinkState::unbound, "unbound"},
  };
  for (const auto& [state, text] : words) {
    EXPECT_EQ(word(state), text);
    EXPECT_EQ(platform_link_state_from_word(text), state);
  }
  for (std::string_view bad : {"", "Present", "present ", "bound", "missing"}) {
    EXPECT_EQ(platform_link_state_from_word(bad), std::nullopt) << bad;
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
