#include "store/remote_tree/platform_link_state.h"

#include <array>

#include "model/word_table.h"

namespace velmora::core {
namespace {

constexpr std::array<std::string_view, 3> link_state_words = {"planned", "present", "unbound"};

}  // namespace

std::string_view word(PlatformLinkState state) noexcept { return word_in(link_state_words, state); }

std::optional<PlatformLinkState> platform_link_state_from_word(std::string_view text) noexcept {
  return find_word<PlatformLinkState>(link_state_words, text);
}

}  // namespace velmora::core
