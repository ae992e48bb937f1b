#pragma once

// The names under which Explorer and the storage-provider service know a
// sync root: the sync-root id (provider, user SID, registration tag), the
// user's SID text, the class id of the root's custom-state handler derived
// from the id, and the check that no machine-wide manager key is left for
// the id.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "raw/api/base.h"

namespace velmora::windows {

using RegistrationTag = std::array<std::uint8_t, 16>;

inline constexpr win::HRESULT invalid_data_hr = static_cast<win::HRESULT>(0x8007000Du);
// The registration code's usual refusal of data it cannot trust.
inline std::unexpected<win::HRESULT> invalid_data() { return std::unexpected(invalid_data_hr); }
inline constexpr win::HRESULT no_unicode_translation_hr = static_cast<win::HRESULT>(0x80070459u);
inline constexpr std::string_view sync_root_manager_path =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager";

// A registry or Win32 code as an HRESULT (codes of 0 or below unchanged).
win::HRESULT hresult_of_code(win::LONG code);

std::expected<std::string, win::HRESULT> current_user_sid_text();
std::string format_sync_root_id(std::string_view sid_text, const RegistrationTag& tag);
win::GUID custom_state_handler_clsid(std::string_view sync_root_id);
std::string format_guid_text(const win::GUID& guid);
std::expected<void, win::HRESULT> check_machine_sync_root_key_absent(const RegistrationTag& tag);

std::string strip_verbatim_prefix(std::string_view path);
bool same_sync_root_path(std::string_view a, std::string_view b);
// Equal ignoring ASCII letter case, of equal length.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace velmora::windows
