#include "model/conflict/naming.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <limits>

#include "model/invariant.h"

namespace velmora::core {

namespace {

bool is_leap_year(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(unsigned year, unsigned month) {
  switch (month) {
    case 2:
      return is_leap_year(year) ? 29 : 28;
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    default:
      return 31;
  }
}

void append_padded(std::string& out, unsigned value, std::size_t width) {
  const std::string digits = std::to_string(value);
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out += digits;
}

// A field of the text form: decimal digits only (no sign, no blanks).
std::optional<unsigned> read_digits(std::string_view field) {
  unsigned value = 0;
  for (const char ch : field) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  return value;
}

std::string to_nfc(std::string_view text) {
  invariant(text.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()),
            "a name fits the Unicode library's length type");
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  invariant(U_SUCCESS(status) && nfc != nullptr, "the Unicode normalization data is available");
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  const icu::UnicodeString normalized = nfc->normalize(source, status);
  invariant(U_SUCCESS(status), "normalizing a name succeeds");
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

// Byte length of the well-formed UTF-8 character that starts with `lead`.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

std::optional<LocalDateTime> LocalDateTime::make(std::uint16_t year, std::uint8_t month, std::uint8_t day,
                                                 std::uint8_t hour, std::uint8_t minute, std::uint8_t second) {
  if (year == 0 || month < 1 || month > 12) return std::nullopt;
  if (day < 1 || day > days_in_month(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  LocalDateTime value;
  value.year_ = year;
  value.month_ = month;
  value.day_ = day;
  value.hour_ = hour;
  value.minute_ = minute;
  value.second_ = second;
  return value;
}

std::string format_local_datetime(const LocalDateTime& value) {
  std::string out;
  out.reserve(19);
  append_padded(out, value.year(), 4);
  out += '-';
  append_padded(out, value.month(), 2);
  out += '-';
  append_padded(out, value.day(), 2);
  out += ' ';
  append_padded(out, value.hour(), 2);
  out += ':';
  append_padded(out, value.minute(), 2);
  out += ':';
  append_padded(out, value.second(), 2);
  return out;
}

std::string_view word(LocalDateTimeParseError error) noexcept {
  switch (error) {
    case LocalDateTimeParseError::invalid_format:
      return "invalid_format";
    case LocalDateTimeParseError::invalid_value:
      return "invalid_value";
  }
  return "unknown";
}

std::expected<LocalDateTime, LocalDateTimeParseError> parse_local_datetime(std::string_view text) {
  const auto malformed = std::unexpected(LocalDateTimeParseError::invalid_format);
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':') {
    return malformed;
  }
  const auto year = read_digits(text.substr(0, 4));
  const auto month = read_digits(text.substr(5, 2));
  const auto day = read_digits(text.substr(8, 2));
  const auto hour = read_digits(text.substr(11, 2));
  const auto minute = read_digits(text.substr(14, 2));
  const auto second = read_digits(text.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return malformed;
  // Four and two digits cannot exceed the field widths, so the narrowing is exact.
  const auto value = LocalDateTime::make(static_cast<std::uint16_t>(*year), static_cast<std::uint8_t>(*month),
                                         static_cast<std::uint8_t>(*day), static_cast<std::uint8_t>(*hour),
                                         static_cast<std::uint8_t>(*minute), static_cast<std::uint8_t>(*second));
  if (!value) return std::unexpected(LocalDateTimeParseError::invalid_value);
  return *value;
}

std::string_view word(ConflictNameError error) noexcept {
  switch (error) {
    case ConflictNameError::invalid_source_name:
      return "invalid_source_name";
    case ConflictNameError::result_name_invalid:
      return "result_name_invalid";
    case ConflictNameError::invalid_counter:
      return "invalid_counter";
  }
  return "unknown";
}

std::expected<ConflictCopyName, ConflictNameError> build_conflict_copy_name(PlacementPlatform platform,
                                                                            std::string_view source_name,
                                                                            const LocalDateTime& when,
                                                                            std::uint32_t copy_number) {
  if (copy_number < 1 || copy_number > max_conflict_copy_number) {
    return std::unexpected(ConflictNameError::invalid_counter);
  }
  // Ill-formed text is refused by the name check below; normalising it first
  // would replace the bad bytes and hide that.
  if (!utf16_length(source_name)) return std::unexpected(ConflictNameError::invalid_source_name);
  const std::string normalized = to_nfc(source_name);
  if (validate_name_component(platform, normalized)) return std::unexpected(ConflictNameError::invalid_source_name);

  // A dot that opens or closes the name does not start an extension.
  std::string_view stem = normalized;
  std::string_view extension;
  const std::size_t dot = normalized.rfind('.');
  if (dot != std::string::npos && dot != 0 && dot != normalized.size() - 1) {
    stem = std::string_view(normalized).substr(0, dot);
    extension = std::string_view(normalized).substr(dot);
  }

  std::string tail = " (Velmora conflict ";
  append_padded(tail, when.year(), 4);
  tail += '-';
  append_padded(tail, when.month(), 2);
  tail += '-';
  append_padded(tail, when.day(), 2);
  tail += ' ';
  append_padded(tail, when.hour(), 2);
  append_padded(tail, when.minute(), 2);
  append_padded(tail, when.second(), 2);
  tail += ')';
  if (copy_number >= 2) {
    tail += " (";
    tail += std::to_string(copy_number);
    tail += ')';
  }
  tail += extension;

  const std::size_t tail_bytes = tail.size();
  const std::size_t tail_units = utf16_length(tail).value_or(std::numeric_limits<std::size_t>::max());
  if (tail_bytes > max_conflict_name_length || tail_units > max_conflict_name_length) {
    return std::unexpected(ConflictNameError::result_name_invalid);
  }

  // Keep whole characters from the start of the stem while the name still
  // fits both limits; the first that does not fit ends the stem, even if a
  // shorter one follows.
  std::size_t bytes = tail_bytes;
  std::size_t units = tail_units;
  std::size_t kept = 0;
  while (kept < stem.size()) {
    const std::size_t length = utf8_sequence_length(static_cast<unsigned char>(stem[kept]));
    const std::size_t length_units = length == 4 ? 2 : 1;
    if (bytes + length > max_conflict_name_length || units + length_units > max_conflict_name_length) break;
    bytes += length;
    units += length_units;
    kept += length;
  }

  std::string name(stem.substr(0, kept));
  name += tail;
  if (validate_name_component(platform, name)) return std::unexpected(ConflictNameError::result_name_invalid);

  auto placement = placement_from_single_component(platform, name);
  if (!placement) return std::unexpected(ConflictNameError::invalid_source_name);
  return ConflictCopyName{std::move(name), std::move(placement->collision_key)};
}

}  // namespace velmora::core
