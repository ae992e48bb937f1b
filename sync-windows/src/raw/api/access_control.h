#pragma once

// Our declarations of the security-descriptor calls that protect a file
// with an explicit DACL and prove that protection later, the token-owner
// query, the system random source, the file-type query and delete by path.

#include "raw/api/base.h"
#include "raw/api/files.h"
#include "raw/api/security.h"

namespace velmora::win {

using SECURITY_DESCRIPTOR_CONTROL = WORD;
using PSECURITY_DESCRIPTOR_CONTROL = SECURITY_DESCRIPTOR_CONTROL*;
using LPBOOL = BOOL*;
using PBYTE = BYTE*;

inline constexpr DWORD DACL_SECURITY_INFORMATION = 0x00000004;
inline constexpr DWORD SDDL_REVISION_1 = 1;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PRESENT = 0x0004;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_DEFAULTED = 0x0008;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PROTECTED = 0x1000;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_SELF_RELATIVE = 0x8000;
inline constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0x0;
inline constexpr BYTE INHERITED_ACE = 0x10;
inline constexpr ACCESS_MASK FILE_ALL_ACCESS = 0x001F01FF;
inline constexpr ACCESS_MASK FILE_GENERIC_READ = 0x00120089;
inline constexpr ACCESS_MASK FILE_GENERIC_WRITE = 0x00120116;
inline constexpr DWORD FILE_TYPE_UNKNOWN = 0x0000;
inline constexpr DWORD FILE_TYPE_DISK = 0x0001;

inline constexpr TOKEN_INFORMATION_CLASS TokenOwner = static_cast<TOKEN_INFORMATION_CLASS>(4);

struct TOKEN_OWNER {
  PSID Owner;
};

// The ACL header; entries follow it in the same block.
struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
using PACL = ACL*;

enum ACL_INFORMATION_CLASS : std::int32_t {
  AclRevisionInformation = 1,
  AclSizeInformation = 2,
};

struct ACL_SIZE_INFORMATION {
  DWORD AceCount;
  DWORD AclBytesInUse;
  DWORD AclBytesFree;
};

// The descriptor is one self-relative block the caller frees with LocalFree.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, ULONG* size);
BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, PSECURITY_DESCRIPTOR_CONTROL control,
                                  LPDWORD revision);
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL present, PACL* dacl, LPBOOL defaulted);
BOOL GetAclInformation(PACL acl, LPVOID information, DWORD information_length,
                       ACL_INFORMATION_CLASS information_class);
BOOL IsValidSid(PSID sid);
BOOL EqualSid(PSID first, PSID second);
DWORD GetLengthSid(PSID sid);
// Fills the buffer from the system's random source; never fails on a
// working system.
BOOL ProcessPrng(PBYTE data, SIZE_T length);
DWORD GetFileType(HANDLE file);
BOOL DeleteFileW(LPCWSTR file_name);

}  // namespace velmora::win
