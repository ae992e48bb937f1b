#include "store/observations/content_presence.h"

#include "store/db/row_reader.h"

namespace velmora::core {

std::expected<ContentPresence, StoreError> parse_content_presence(std::string_view text) {
  return stored_word(text, content_presence_from_word, "content presence");
}

}  // namespace velmora::core
