#include "store/observations/content_presence.h"

#include <string>

namespace velmora::core {

std::expected<ContentPresence, StoreError> parse_content_presence(std::string_view text) {
  for (auto p : {ContentPresence::online_only, ContentPresence::partially_resident, ContentPresence::resident})
    if (word(p) == text) return p;
  return std::unexpected(StoreError::invalid_stored_data("unknown content presence '" + std::string(text) + "'"));
}

}  // namespace velmora::core
