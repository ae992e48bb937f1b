#include "raw/api/api.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace velmora::win {
namespace {
namespace VELMORA_UNITY_ID {

TEST(WindowsApi, constants_have_the_platform_values) {
  struct Case {
    const char* name;
    std::uint64_t value;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"STATUS_CLOUD_FILE_UNSUCCESSFUL", static_cast<std::uint32_t>(STATUS_CLOUD_FILE_UNSUCCESSFUL), 0xC000CF12},
      {"STATUS_PENDING", static_cast<std::uint32_t>(STATUS_PENDING), 0x103},
      {"STATUS_OBJECT_NAME_NOT_FOUND", static_cast<std::uint32_t>(STATUS_OBJECT_NAME_NOT_FOUND), 0xC0000034},
      {"STATUS_OBJECT_PATH_NOT_FOUND", static_cast<std::uint32_t>(STATUS_OBJECT_PATH_NOT_FOUND), 0xC000003A},
      {"STATUS_SHARING_VIOLATION", static_cast<std::uint32_t>(STATUS_SHARING_VIOLATION), 0xC0000043},
      {"STATUS_INVALID_HANDLE", static_cast<std::uint32_t>(STATUS_INVALID_HANDLE), 0xC0000008},
      {"STATUS_INVALID_PARAMETER", static_cast<std::uint32_t>(STATUS_INVALID_PARAMETER), 0xC000000D},
      {"STATUS_OBJECT_TYPE_MISMATCH", static_cast<std::uint32_t>(STATUS_OBJECT_TYPE_MISMATCH), 0xC0000024},
      {"STATUS_NOT_A_DIRECTORY", static_cast<std::uint32_t>(STATUS_NOT_A_DIRECTORY), 0xC0000103},
      {"STATUS_CANNOT_DELETE", static_cast<std::uint32_t>(STATUS_CANNOT_DELETE), 0xC0000121},
      {"ERROR_LOCK_VIOLATION", ERROR_LOCK_VIOLATION, 33},
      {"ERROR_NOT_LOCKED", ERROR_NOT_LOCKED, 158},
      {"LOCKFILE_FAIL_IMMEDIATELY", LOCKFILE_FAIL_IMMEDIATELY, 0x1},
      {"LOCKFILE_EXCLUSIVE_LOCK", LOCKFILE_EXCLUSIVE_LOCK, 0x2},
      {"FileDispositionInfoEx", static_cast<std::uint32_t>(FileDispositionInfoEx), 21},
      {"FileRenameInfoEx", static_cast<std::uint32_t>(FileRenameInfoEx), 22},
      {"FILE_DISPOSITION_FLAG_DELETE", FILE_DISPOSITION_FLAG_DELETE, 0x1},
      {"FILE_DISPOSITION_FLAG_POSIX_SEMANTICS", FILE_DISPOSITION_FLAG_POSIX_SEMANTICS, 0x2},
      {"FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE", FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE, 0x10},
      {"FILE_RENAME_FLAG_REPLACE_IF_EXISTS", FILE_RENAME_FLAG_REPLACE_IF_EXISTS, 0x1},
      {"FILE_RENAME_FLAG_POSIX_SEMANTICS", FILE_RENAME_FLAG_POSIX_SEMANTICS, 0x2},
      {"FILE_RENAME_FLAG_IGNORE_READONLY_ATTRIBUTE", FILE_RENAME_FLAG_IGNORE_READONLY_ATTRIBUTE, 0x40},
      {"ERROR_NOT_A_CLOUD_FILE as HRESULT", static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE)),
       0x80070178},
      {"ERROR_NOT_A_CLOUD_SYNC_ROOT as HRESULT",
       static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_SYNC_ROOT)), 0x80070186},
      {"ERROR_INVALID_FUNCTION as HRESULT", static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION)),
       0x80070001},
      {"ERROR_SHARING_VIOLATION as HRESULT", static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)),
       0x80070020},
      {"ERROR_INVALID_DATA as HRESULT", static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_INVALID_DATA)),
       0x8007000D},
      {"success stays 0", static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_SUCCESS)), 0},
      {"E_INVALIDARG", static_cast<std::uint32_t>(E_INVALIDARG), 0x80070057},
      {"FSCTL_QUERY_USN_JOURNAL", FSCTL_QUERY_USN_JOURNAL, 0x000900F4},
      {"FSCTL_READ_FILE_USN_DATA", FSCTL_READ_FILE_USN_DATA, 0x000900EB},
      {"IO_REPARSE_TAG_CLOUD", IO_REPARSE_TAG_CLOUD, 0x9000001A},
      {"LOAD_LIBRARY_SEARCH_SYSTEM32", LOAD_LIBRARY_SEARCH_SYSTEM32, 0x800},
      {"relative read open access", SYNCHRONIZE | FILE_READ_ATTRIBUTES, 0x00100080},
      {"relative write open access", SYNCHRONIZE | FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES | FILE_WRITE_DATA,
       0x00100182},
      {"relative open options",
       FILE_OPEN_NO_RECALL | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT,
       0x00604020},
      {"identity open flags", FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL,
       0x02200080},
      {"handle port open flags",
       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_OPEN_NO_RECALL | FILE_ATTRIBUTE_NORMAL,
       0x02300080},
      {"read-data open flags", FILE_FLAG_OVERLAPPED | FILE_FLAG_OPEN_NO_RECALL, 0x40100000},
      {"OBJ_CASE_INSENSITIVE", OBJ_CASE_INSENSITIVE, 0x40},
      {"FILE_ATTRIBUTE_REPARSE_POINT", FILE_ATTRIBUTE_REPARSE_POINT, 0x400},
      {"FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS", FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS, 0x00400000},
      {"durable move flags", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, 0x9},
      {"sync policy tracking",
       CF_INSYNC_POLICY_TRACK_FILE_CREATION_TIME | CF_INSYNC_POLICY_TRACK_DIRECTORY_CREATION_TIME |
           CF_INSYNC_POLICY_TRACK_FILE_LAST_WRITE_TIME | CF_INSYNC_POLICY_TRACK_DIRECTORY_LAST_WRITE_TIME,
       0x311},
      {"connect flags", CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO | CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH, 0x6},
      {"oplock open with delete",
       CF_OPEN_FILE_FLAG_EXCLUSIVE | CF_OPEN_FILE_FLAG_WRITE_ACCESS | CF_OPEN_FILE_FLAG_DELETE_ACCESS, 0x7},
      {"CF_CALLBACK_TYPE_NONE", CF_CALLBACK_TYPE_NONE, 0xFFFFFFFF},
      {"CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION", CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, 12},
      {"CF_OPERATION_TYPE_ACK_RENAME", static_cast<std::uint32_t>(CF_OPERATION_TYPE_ACK_RENAME), 7},
      {"CF_OPERATION_TYPE_RESTART_HYDRATION", static_cast<std::uint32_t>(CF_OPERATION_TYPE_RESTART_HYDRATION), 3},
      {"CF_PLACEHOLDER_STATE_PARTIALLY_ON_DISK", CF_PLACEHOLDER_STATE_PARTIALLY_ON_DISK, 0x20},
      {"FileNormalizedNameInfo", static_cast<std::uint32_t>(FileNormalizedNameInfo), 24},
      {"FileIdInfo", static_cast<std::uint32_t>(FileIdInfo), 18},
      {"FileRenameInformation", static_cast<std::uint32_t>(FileRenameInformation), 10},
      {"SHCNE_UPDATEITEM", static_cast<std::uint32_t>(SHCNE_UPDATEITEM), 0x2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value, c.expected);
  }
}

TEST(WindowsApi, cloud_files_exports_are_listed_in_table_order) {
  const char* expected[] = {"CfGetPlatformInfo",
                            "CfGetSyncRootInfoByPath",
                            "CfGetSyncRootInfoByHandle",
                            "CfGetPlaceholderStateFromAttributeTag",
                            "CfGetPlaceholderInfo",
                            "CfRegisterSyncRoot",
                            "CfUnregisterSyncRoot",
                            "CfDisconnectSyncRoot",
                            "CfConnectSyncRoot",
                            "CfExecute",
                            "CfReportProviderProgress",
                            "CfCreatePlaceholders",
                            "CfConvertToPlaceholder"};
  for (std::size_t i = 0; i < 13; ++i) {
    EXPECT_STREQ(CLOUD_FILES_EXPORTS[i], expected[i]) << i;
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::win
