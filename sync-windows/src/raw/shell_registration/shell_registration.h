#pragma once

// The sync root's registration with the shell's storage-provider service:
// registered under its sync-root id with the Cloud Files policies, its two
// custom item states and its custom-state handler value kept in place, its
// Explorer namespace entry completed, and removed again in reverse.

#include <expected>
#include <string_view>

#include "raw/shell_registration/provider_identity.h"
#include "raw/shell_registration/sync_root_id.h"

namespace velmora::windows {

std::expected<void, win::HRESULT> register_shell_sync_root(std::string_view folder, const ProviderIdentity& identity,
                                                           const RegistrationTag& tag);
std::expected<void, win::HRESULT> unregister_shell_sync_root(std::string_view folder, const ProviderIdentity& identity,
                                                             const RegistrationTag& tag);

}  // namespace velmora::windows
