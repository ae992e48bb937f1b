#include "placeholders/native_opens.h"

#include <limits>

#include "broken_invariant.h"
#include "raw/api/base.h"
#include "wide_text.h"

namespace velmora::windows {

NameComparison names_equal_ignore_case(std::string_view a, std::string_view b) {
  const auto wide_a = utf16_from_utf8(a);
  const auto wide_b = utf16_from_utf8(b);
  if (!wide_a || !wide_b) return NameComparison::failed;
  constexpr auto int_max = static_cast<std::size_t>(std::numeric_limits<int>::max());
  ensure(wide_a->size() <= int_max && wide_b->size() <= int_max, "compared names fit the platform's count");
  const int answer = win::CompareStringOrdinal(wide_a->data(), static_cast<int>(wide_a->size()), wide_b->data(),
                                               static_cast<int>(wide_b->size()), win::TRUE);
  if (answer == 0) return NameComparison::failed;
  return answer == win::CSTR_EQUAL ? NameComparison::equal : NameComparison::not_equal;
}

}  // namespace velmora::windows
