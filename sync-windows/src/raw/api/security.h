#pragma once

// Our declarations of the process token and SID calls that name the current
// user, the owner query of a file, handle duplication, and the module path
// call.

#include "raw/api/base.h"

namespace velmora::win {

using PSID = void*;
using HLOCAL = void*;

inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD DUPLICATE_SAME_ACCESS = 0x0002;
inline constexpr DWORD OWNER_SECURITY_INFORMATION = 0x00000001;

enum SE_OBJECT_TYPE : std::int32_t {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT = 1,
};

using PSECURITY_DESCRIPTOR = void*;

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
// The owner is returned as a pointer into `*descriptor`, which the caller
// frees with LocalFree. Returns a Win32 error code, not a BOOL.
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE object_type, DWORD security_info, PSID* owner, PSID* group,
                      void** dacl, void** sacl, PSECURITY_DESCRIPTOR* descriptor);
BOOL DuplicateHandle(HANDLE source_process, HANDLE source_handle, HANDLE target_process, PHANDLE target_handle,
                     DWORD desired_access, BOOL inherit_handle, DWORD options);
DWORD GetModuleFileNameW(HMODULE module, LPWSTR file_name, DWORD size);

}  // namespace velmora::win
