#include "shell_registration/provider_identity.h"

namespace velmora::windows {

namespace {

// UTF-16 units of well-formed UTF-8: a four-byte sequence takes two units.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) == 0x80) continue;
    units += (b >= 0xF0) ? 2 : 1;
  }
  return units;
}

std::expected<void, ProviderTextError> check_text(std::string_view text) {
  if (text.empty()) return std::unexpected(ProviderTextError::Empty);
  if (utf16_units(text) > 255) return std::unexpected(ProviderTextError::TooLong);
  if (text.find('\0') != std::string_view::npos) return std::unexpected(ProviderTextError::ContainsNul);
  return {};
}

}  // namespace

ProviderIdentity provider_identity() {
  return ProviderIdentity{
      .provider_name = "Velmora Desktop",
      .provider_version = "0.1.0",
      .provider_id = {0xb7, 0xe6, 0x6c, 0x7a, 0x25, 0x06, 0x59, 0x7e, 0xb9, 0xd1, 0x01, 0x25, 0x23, 0x25, 0xb5, 0x13},
  };
}

std::string_view word(ProviderTextError error) noexcept {
  switch (error) {
    case ProviderTextError::Empty:
      return "empty";
    case ProviderTextError::ContainsNul:
      return "contains_nul";
    case ProviderTextError::TooLong:
      return "too_long";
  }
  return "unknown";
}

std::expected<void, ProviderTextError> validate_provider_text(const ProviderIdentity& identity) {
  if (auto name = check_text(identity.provider_name); !name) return name;
  return check_text(identity.provider_version);
}

}  // namespace velmora::windows
