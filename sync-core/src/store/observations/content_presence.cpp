#include "store/observations/content_presence.h"

#include <string>

namespace velmora::core {

std::expected<ContentPresence, StoreError> parse_content_presence(std::string_view text) {
  if (auto value = content_presence_from_word(text)) return *value;
  return broken_stored_data("unknown content presence '" + std::string(text) + "'");
}

}  // namespace velmora::core
