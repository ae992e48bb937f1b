#include "store/remote_tree/placeholder_presence.h"

#include <string>

namespace velmora::core {

std::expected<PlaceholderPresence, StoreError> parse_placeholder_presence(std::string_view text) {
  if (auto presence = placeholder_presence_from_word(text)) return *presence;
  return std::unexpected(StoreError::invalid_stored_data("unknown placeholder presence '" + std::string(text) + "'"));
}

}  // namespace velmora::core
