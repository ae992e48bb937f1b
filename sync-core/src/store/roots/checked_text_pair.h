#pragma once

// A pair of identifier texts with a nonzero value and a few values carried
// along unchanged, checked once where it is built (recovery work names,
// runtime records of the local scanner). What the carried values mean is the
// caller's.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora::core {

struct CheckedTextPair {
  std::string first;
  std::string second;
  std::uint64_t value = 0;  // never 0
  std::array<std::uint64_t, 3> carried{};
  std::uint64_t carried_value = 0;
  std::uint8_t flag = 0;

  friend bool operator==(const CheckedTextPair&, const CheckedTextPair&) = default;
};

struct CheckedTextPairValues {
  std::uint64_t value = 0;
  std::array<std::uint64_t, 3> carried{};
  std::uint64_t carried_value = 0;
  std::uint8_t flag = 0;
};

enum class CheckedTextPairRefusal : std::uint8_t { first_text, second_text, zero_value };
std::string_view word(CheckedTextPairRefusal refusal) noexcept;

// Both texts non-blank after trimming Unicode white space and at most 1024
// bytes, and a nonzero value; otherwise refused with nothing kept. The
// second text is copied from the caller's buffer.
std::expected<CheckedTextPair, CheckedTextPairRefusal> make_checked_text_pair(std::string first,
                                                                              std::string_view second,
                                                                              const CheckedTextPairValues& values);
// The same rule, taking both texts over.
std::expected<CheckedTextPair, CheckedTextPairRefusal> make_checked_text_pair_owned(
    std::string first, std::string second, const CheckedTextPairValues& values);

}  // namespace velmora::core
