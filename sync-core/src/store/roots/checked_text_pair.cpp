#include "store/roots/checked_text_pair.h"

#include <utility>

#include "model/operation/identifier.h"

namespace velmora::core {

std::string_view word(CheckedTextPairRefusal refusal) noexcept {
  switch (refusal) {
    case CheckedTextPairRefusal::first_text: return "first_text";
    case CheckedTextPairRefusal::second_text: return "second_text";
    case CheckedTextPairRefusal::zero_value: return "zero_value";
  }
  return "unknown";
}

std::expected<CheckedTextPair, CheckedTextPairRefusal> make_checked_text_pair(std::string first,
                                                                              std::string_view second,
                                                                              const CheckedTextPairValues& values) {
  // Checked before the copy, so a refusal allocates nothing for the second.
  if (!is_bounded_identifier(second)) return std::unexpected(CheckedTextPairRefusal::second_text);
  return make_checked_text_pair_owned(std::move(first), std::string(second), values);
}

std::expected<CheckedTextPair, CheckedTextPairRefusal> make_checked_text_pair_owned(
    std::string first, std::string second, const CheckedTextPairValues& values) {
  if (!is_bounded_identifier(first)) return std::unexpected(CheckedTextPairRefusal::first_text);
  if (!is_bounded_identifier(second)) return std::unexpected(CheckedTextPairRefusal::second_text);
  if (values.value == 0) return std::unexpected(CheckedTextPairRefusal::zero_value);
  return CheckedTextPair{std::move(first), std::move(second), values.value, values.carried, values.carried_value,
                         values.flag};
}

}  // namespace velmora::core
