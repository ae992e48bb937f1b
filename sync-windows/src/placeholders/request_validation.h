#pragma once

// Turns what the engine asks to create into a placeholder request the
// creation call can take, refusing every name Windows would misread or that
// could leave the parent folder; and checks the registrations the
// remote-apply service makes before it renames, deletes or dehydrates an
// item itself.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::windows {

enum class PlaceholderRequestRefusal : std::uint8_t {
  name_holds_nul = 1,
  identity_empty = 3,
  identity_too_long = 4,
  name_absolute = 5,
  name_dot_segment = 6,
  name_holds_separator = 7,
  negative_number = 11,
  reserved_device_name = 12,
  forbidden_character = 13,
  trailing_space_or_dot = 14,
};

struct PlaceholderRequest {
  std::u16string name;  // ends with its NUL unit
  std::vector<std::uint8_t> identity;  // 1 to 64 bytes
  std::int64_t size = 0;
  std::int64_t second_value = 0;
  std::int64_t modified = 0;  // file time
  std::int64_t reserved = 0;
};

inline constexpr std::size_t placeholder_request_identity_max = 64;

std::expected<PlaceholderRequest, PlaceholderRequestRefusal> validate_placeholder_request(
    std::string_view name, std::vector<std::uint8_t> identity, std::int64_t size, std::int64_t second_value,
    std::int64_t modified);

// CON, PRN, AUX, NUL, COM1..9 and LPT1..9 (also with the superscript digits
// 1 to 3), by the part before the first dot, ignoring ASCII case.
bool is_reserved_device_name(std::string_view name);

enum class RemoteApplyRegistrationType : std::uint8_t { rename = 0, delete_item = 1, dehydrate = 2 };

struct RemoteApplyRegistration {
  std::array<std::uint8_t, 32> item_identity{};
  std::optional<std::string> target_name;  // a rename's new name only
  std::array<std::uint8_t, 16> connection_value{};
  std::string first_text;
  std::string second_text;
  std::array<std::uint64_t, 4> words{};
  std::uint8_t expected_kind = 0;  // callback kind 8, 6 or 4
  RemoteApplyRegistrationType type = RemoteApplyRegistrationType::rename;
};

inline constexpr std::uint8_t remote_apply_registration_refused = 3;

std::expected<RemoteApplyRegistration, std::uint8_t> build_remote_apply_registration(
    std::string first_text, std::string second_text, const std::array<std::uint64_t, 4>& words,
    const std::array<std::uint8_t, 32>& item_identity, std::uint8_t expected_kind, std::uint8_t type,
    std::optional<std::string> target_name, const std::array<std::uint8_t, 16>& connection_value);

}  // namespace velmora::windows
