#include "model/operation/bounded_texts.h"

#include <algorithm>

#include "model/operation/identifier.h"

namespace velmora::core {

namespace {

bool is_lower_hex_key(std::string_view text) noexcept {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::expected<BoundedReasonText, TokenRefusal> make_bounded_reason_text(std::uint32_t code, std::string text) {
  if (text.empty()) return std::unexpected(TokenRefusal::empty);
  if (text.size() > max_reason_text_bytes) return std::unexpected(TokenRefusal::too_long);
  return BoundedReasonText{std::move(text), code};
}

std::expected<BoundedReasonText, TokenRefusal> make_bounded_reason_text_without_code(std::string text) {
  return make_bounded_reason_text(0, std::move(text));
}

KeyedItemFacts build_keyed_item_facts(std::optional<std::string> key_hex, std::string item_id, std::int64_t value,
                                      bool folder, std::pair<std::string, std::string> texts,
                                      std::optional<std::string> second_id, std::int64_t size) {
  const bool sound = (!key_hex || is_lower_hex_key(*key_hex)) && is_sized_text(item_id) &&
                     (folder ? !second_id && size == 0 : !second_id || is_sized_text(*second_id));
  if (!sound) return KeyedItemFacts{};
  return KeyedItemFacts{KeyedItemFactsForm::checked, std::move(key_hex), std::move(item_id), value, folder,
                        std::move(texts), std::move(second_id), size};
}

}  // namespace velmora::core
