#pragma once

// Names of conflict copies: the local side of a clash is kept beside the item
// as "stem (Velmora conflict YYYY-MM-DD HHMMSS) (N).ext", cut to the platform's
// name limit. Callers decide which copy numbers are taken; the same inputs
// always give the same name.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/item_state/placement.h"

namespace velmora::core {

// A calendar date and time of day without time zone. Only valid values exist:
// year 1..65535, Gregorian month lengths, hour 0..23, minute and second 0..59.
class LocalDateTime {
 public:
  static std::optional<LocalDateTime> make(std::uint16_t year, std::uint8_t month, std::uint8_t day,
                                           std::uint8_t hour, std::uint8_t minute, std::uint8_t second);

  std::uint16_t year() const noexcept { return year_; }
  std::uint8_t month() const noexcept { return month_; }
  std::uint8_t day() const noexcept { return day_; }
  std::uint8_t hour() const noexcept { return hour_; }
  std::uint8_t minute() const noexcept { return minute_; }
  std::uint8_t second() const noexcept { return second_; }

  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;

 private:
  LocalDateTime() = default;
  std::uint16_t year_ = 1;
  std::uint8_t month_ = 1;
  std::uint8_t day_ = 1;
  std::uint8_t hour_ = 0;
  std::uint8_t minute_ = 0;
  std::uint8_t second_ = 0;
};

// "YYYY-MM-DD HH:MM:SS", every field zero-filled. The text is 19 characters for
// years up to 9999; later years take five digits and do not parse back.
std::string format_local_datetime(const LocalDateTime& value);

enum class LocalDateTimeParseError : std::uint8_t {
  invalid_format,  // wrong length, separators or a field that is not digits
  invalid_value,   // a field outside its calendar range
};
std::string_view word(LocalDateTimeParseError error) noexcept;

std::expected<LocalDateTime, LocalDateTimeParseError> parse_local_datetime(std::string_view text);

enum class ConflictNameError : std::uint8_t { invalid_source_name, result_name_invalid, invalid_counter };
std::string_view word(ConflictNameError error) noexcept;  // "invalid_source_name", ...

struct ConflictCopyName {
  std::string name;
  std::string collision_key;  // of the name as a single-component placement

  friend bool operator==(const ConflictCopyName&, const ConflictCopyName&) = default;
};

inline constexpr std::uint32_t max_conflict_copy_number = 999;
// Longest name, in UTF-8 bytes and in UTF-16 code units alike.
inline constexpr std::size_t max_conflict_name_length = 255;

// `copy_number` N is 1..999; N = 1 has no " (N)" suffix.
std::expected<ConflictCopyName, ConflictNameError> build_conflict_copy_name(PlacementPlatform platform,
                                                                            std::string_view source_name,
                                                                            const LocalDateTime& when,
                                                                            std::uint32_t copy_number);

}  // namespace velmora::core
