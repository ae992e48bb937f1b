#pragma once

// Our declarations of the process token and SID calls the shell
// registration uses to name the current user, and of the module path call.

#include "raw/api/base.h"

namespace velmora::win {

using PSID = void*;
using HLOCAL = void*;

inline constexpr DWORD TOKEN_QUERY = 0x0008;

enum TOKEN_INFORMATION_CLASS : std::int32_t {
  TokenUser = 1,
};

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};

struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};

HANDLE GetCurrentProcess();
BOOL OpenProcessToken(HANDLE process_handle, DWORD desired_access, PHANDLE token_handle);
BOOL GetTokenInformation(HANDLE token_handle, TOKEN_INFORMATION_CLASS information_class, LPVOID information,
                         DWORD information_length, PDWORD return_length);
// The text is allocated with LocalAlloc; free it with LocalFree.
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* string_sid);
HLOCAL LocalFree(HLOCAL memory);
DWORD GetModuleFileNameW(HMODULE module, LPWSTR file_name, DWORD size);

}  // namespace velmora::win
