#include "raw/shell_registration/shell_registration.h"

namespace velmora::windows {

// Not built yet: both refuse, so nothing is registered or removed half-way.
std::expected<void, win::HRESULT> register_shell_sync_root(std::string_view, const ProviderIdentity&,
                                                           const RegistrationTag&) {
  return std::unexpected(static_cast<win::HRESULT>(0x80004001u));
}

std::expected<void, win::HRESULT> unregister_shell_sync_root(std::string_view, const ProviderIdentity&,
                                                             const RegistrationTag&) {
  return std::unexpected(static_cast<win::HRESULT>(0x80004001u));
}

}  // namespace velmora::windows
