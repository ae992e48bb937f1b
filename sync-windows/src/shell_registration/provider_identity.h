#pragma once

// The one provider identity under which the sync root is registered,
// connected, named and retired; every caller takes it from here so the
// registrations and the uninstall records always agree.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora::windows {

struct ProviderIdentity {
  std::string provider_name;
  std::string provider_version;
  // RFC 4122 byte order; the platform receives it as a GUID whose Data1,
  // Data2 and Data3 are these bytes read big-endian.
  std::array<std::uint8_t, 16> provider_id{};

  friend bool operator==(const ProviderIdentity&, const ProviderIdentity&) = default;
};

ProviderIdentity provider_identity();

enum class ProviderTextError : std::uint8_t { Empty = 0, ContainsNul = 1, TooLong = 2 };
std::string_view word(ProviderTextError error) noexcept;

// Name first, then version; the first refusal found. The platform takes at
// most 255 UTF-16 units for each.
std::expected<void, ProviderTextError> validate_provider_text(const ProviderIdentity& identity);

}  // namespace velmora::windows
