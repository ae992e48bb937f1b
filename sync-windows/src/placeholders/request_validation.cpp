#include "placeholders/request_validation.h"

#include "path_text.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

using Refusal = PlaceholderRequestRefusal;

bool has_dot_segment(std::string_view name) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && !is_path_separator(name[i])) continue;
    const auto piece = name.substr(start, i - start);
    if (piece == "." || piece == "..") return true;
    start = i + 1;
  }
  return false;
}

std::optional<Refusal> check_name(std::string_view name) {
  // An empty name addresses the parent folder itself, never a child.
  if (name.empty() || has_dot_segment(name)) return Refusal::name_dot_segment;
  if (is_path_separator(name[0]) || (name.size() > 1 && is_ascii_letter(name[0]) && name[1] == ':'))
    return Refusal::name_absolute;
  for (const char c : name)
    if (is_path_separator(c)) return Refusal::name_holds_separator;
  if (name.find('\0') != std::string_view::npos) return Refusal::name_holds_nul;
  constexpr std::string_view forbidden = "\"*:<>?|";
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || forbidden.find(c) != std::string_view::npos)
      return Refusal::forbidden_character;
  }
  if (name.back() == ' ' || name.back() == '.') return Refusal::trailing_space_or_dot;
  if (is_reserved_device_name(name)) return Refusal::reserved_device_name;
  return std::nullopt;
}

}  // namespace

bool is_reserved_device_name(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  if (stem.empty()) return false;
  for (char& c : stem) c = ascii_upper(c);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
  const std::string_view digit = std::string_view(stem).substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // U+00B9, U+00B2, U+00B3 in UTF-8.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

std::expected<PlaceholderRequest, PlaceholderRequestRefusal> validate_placeholder_request(
    std::string_view name, std::vector<std::uint8_t> identity, std::int64_t size, std::int64_t second_value,
    std::int64_t modified) {
  if (const auto refusal = check_name(name)) return std::unexpected(*refusal);
  if (identity.empty()) return std::unexpected(Refusal::identity_empty);
  if (identity.size() > placeholder_request_identity_max) return std::unexpected(Refusal::identity_too_long);
  auto wide = utf16_from_utf8(name);
  if (!wide) return std::unexpected(Refusal::name_holds_nul);
  wide->push_back(u'\0');
  if (size < 0 || second_value < 0 || modified < 0) return std::unexpected(Refusal::negative_number);
  return PlaceholderRequest{.name = std::move(*wide),
                            .identity = std::move(identity),
                            .size = size,
                            .second_value = second_value,
                            .modified = modified,
                            .reserved = 0};
}

std::expected<RemoteApplyRegistration, std::uint8_t> build_remote_apply_registration(
    std::string first_text, std::string second_text, const std::array<std::uint64_t, 4>& words,
    const std::array<std::uint8_t, 32>& item_identity, std::uint8_t expected_kind, std::uint8_t type,
    std::optional<std::string> target_name, const std::array<std::uint8_t, 16>& connection_value) {
  const auto refuse = std::unexpected(remote_apply_registration_refused);
  std::uint8_t kind = 4;
  RemoteApplyRegistrationType registration_type = RemoteApplyRegistrationType::dehydrate;
  if (type == 0) {
    if (!target_name || target_name->empty()) return refuse;
    const auto units = utf16_from_utf8(*target_name);
    if (!units || units->size() > 255) return refuse;
    if (target_name->find_first_of(std::string_view("\0/\\", 3)) != std::string::npos) return refuse;
    kind = 8;
    registration_type = RemoteApplyRegistrationType::rename;
  } else {
    if (target_name) return refuse;
    if (type == 1) {
      kind = 6;
      registration_type = RemoteApplyRegistrationType::delete_item;
    }
  }
  const auto text_fits = [](const std::string& t) { return t.size() >= 8 && t.size() <= 1024; };
  if (!text_fits(first_text) || !text_fits(second_text)) return refuse;
  if (words[0] == 0 || words[1] == 0 || words[3] == 0) return refuse;
  if (expected_kind != kind) return refuse;
  return RemoteApplyRegistration{.item_identity = item_identity,
                                 .target_name = std::move(target_name),
                                 .connection_value = connection_value,
                                 .first_text = std::move(first_text),
                                 .second_text = std::move(second_text),
                                 .words = words,
                                 .expected_kind = expected_kind,
                                 .type = registration_type};
}

}  // namespace velmora::windows
