#pragma once

// The Cloud Files API: structures, flags and the entry points.
//
// Thirteen entry points are reached only through a table bound by name at
// run time, so they are declared here as function-pointer types (`…_fn`)
// with their export names, never as functions. The nine file-handle entry
// points are linked at load time and are declared as functions.

#include "raw/api/base.h"
#include "raw/api/files.h"

namespace velmora::win {

struct CF_CONNECTION_KEY {
  LONGLONG Internal;
};
using CF_TRANSFER_KEY = LARGE_INTEGER;
using CF_REQUEST_KEY = LARGE_INTEGER;

struct CORRELATION_VECTOR;
struct CF_SYNC_STATUS;

struct CF_PROCESS_INFO {
  DWORD StructSize;
  DWORD ProcessId;
  PCWSTR ImagePath;
  PCWSTR PackageName;
  PCWSTR ApplicationId;
  PCWSTR CommandLine;
  DWORD SessionId;
};

struct CF_CALLBACK_INFO {
  DWORD StructSize;
  CF_CONNECTION_KEY ConnectionKey;
  LPVOID CallbackContext;
  PCWSTR VolumeGuidName;
  PCWSTR VolumeDosName;
  DWORD VolumeSerialNumber;
  LARGE_INTEGER SyncRootFileId;
  LPCVOID SyncRootIdentity;
  DWORD SyncRootIdentityLength;
  LARGE_INTEGER FileId;
  LARGE_INTEGER FileSize;
  LPCVOID FileIdentity;
  DWORD FileIdentityLength;
  PCWSTR NormalizedPath;
  CF_TRANSFER_KEY TransferKey;
  UCHAR PriorityHint;
  CORRELATION_VECTOR* CorrelationVector;
  CF_PROCESS_INFO* ProcessInfo;
  CF_REQUEST_KEY RequestKey;
};

enum CF_CALLBACK_TYPE : std::uint32_t {
  CF_CALLBACK_TYPE_FETCH_DATA = 0,
  CF_CALLBACK_TYPE_VALIDATE_DATA = 1,
  CF_CALLBACK_TYPE_CANCEL_FETCH_DATA = 2,
  CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS = 3,
  CF_CALLBACK_TYPE_CANCEL_FETCH_PLACEHOLDERS = 4,
  CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION = 5,
  CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION = 6,
  CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE = 7,
  CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE_COMPLETION = 8,
  CF_CALLBACK_TYPE_NOTIFY_DELETE = 9,
  CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION = 10,
  CF_CALLBACK_TYPE_NOTIFY_RENAME = 11,
  CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION = 12,
  CF_CALLBACK_TYPE_NONE = 0xFFFFFFFF,
};

// Callback flag words.
inline constexpr DWORD CF_CALLBACK_FETCH_DATA_FLAG_NONE = 0x0;
inline constexpr DWORD CF_CALLBACK_FETCH_DATA_FLAG_RECOVERY = 0x1;
inline constexpr DWORD CF_CALLBACK_FETCH_DATA_FLAG_EXPLICIT_HYDRATION = 0x2;
inline constexpr DWORD CF_CALLBACK_CANCEL_FLAG_NONE = 0x0;
inline constexpr DWORD CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT = 0x1;
inline constexpr DWORD CF_CALLBACK_CANCEL_FLAG_IO_ABORTED = 0x2;
inline constexpr DWORD CF_CALLBACK_OPEN_COMPLETION_FLAG_NONE = 0x0;
inline constexpr DWORD CF_CALLBACK_CLOSE_COMPLETION_FLAG_NONE = 0x0;
inline constexpr DWORD CF_CALLBACK_CLOSE_COMPLETION_FLAG_DELETED = 0x1;
inline constexpr DWORD CF_CALLBACK_DEHYDRATE_FLAG_NONE = 0x0;
inline constexpr DWORD CF_CALLBACK_DEHYDRATE_FLAG_BACKGROUND = 0x1;
inline constexpr DWORD CF_CALLBACK_DEHYDRATE_COMPLETION_FLAG_BACKGROUND = 0x1;
inline constexpr DWORD CF_CALLBACK_DEHYDRATE_COMPLETION_FLAG_DEHYDRATED = 0x2;
inline constexpr DWORD CF_CALLBACK_DELETE_FLAG_NONE = 0x0;
inline constexpr DWORD CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY = 0x1;
inline constexpr DWORD CF_CALLBACK_DELETE_FLAG_IS_UNDELETE = 0x2;
inline constexpr DWORD CF_CALLBACK_RENAME_FLAG_NONE = 0x0;
inline constexpr DWORD CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY = 0x1;
inline constexpr DWORD CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE = 0x2;
inline constexpr DWORD CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE = 0x4;

enum CF_CALLBACK_DEHYDRATION_REASON : std::int32_t {
  CF_CALLBACK_DEHYDRATION_REASON_NONE = 0,
  CF_CALLBACK_DEHYDRATION_REASON_USER_MANUAL = 1,
  CF_CALLBACK_DEHYDRATION_REASON_SYSTEM_LOW_SPACE = 2,
  CF_CALLBACK_DEHYDRATION_REASON_SYSTEM_INACTIVITY = 3,
  CF_CALLBACK_DEHYDRATION_REASON_SYSTEM_OS_UPGRADE = 4,
};

// The members of the parameters union, as named types so the union itself
// only holds data members.
struct CF_CALLBACK_CANCEL_FETCH_RANGE {
  LARGE_INTEGER FileOffset;
  LARGE_INTEGER Length;
};
struct CF_CALLBACK_PARAMETERS_CANCEL {
  DWORD Flags;
  union {
    CF_CALLBACK_CANCEL_FETCH_RANGE FetchData;
  };
};
struct CF_CALLBACK_PARAMETERS_FETCH_DATA {
  DWORD Flags;
  LARGE_INTEGER RequiredFileOffset;
  LARGE_INTEGER RequiredLength;
  LARGE_INTEGER OptionalFileOffset;
  LARGE_INTEGER OptionalLength;
  LARGE_INTEGER LastDehydrationTime;
  CF_CALLBACK_DEHYDRATION_REASON LastDehydrationReason;
};
struct CF_CALLBACK_PARAMETERS_FLAGS_ONLY {
  DWORD Flags;
};
struct CF_CALLBACK_PARAMETERS_DEHYDRATE {
  DWORD Flags;
  CF_CALLBACK_DEHYDRATION_REASON Reason;
};
struct CF_CALLBACK_PARAMETERS_RENAME {
  DWORD Flags;
  PCWSTR TargetPath;
};
struct CF_CALLBACK_PARAMETERS_RENAME_COMPLETION {
  DWORD Flags;
  PCWSTR SourcePath;
};

struct CF_CALLBACK_PARAMETERS {
  ULONG ParamSize;
  union {
    CF_CALLBACK_PARAMETERS_CANCEL Cancel;
    CF_CALLBACK_PARAMETERS_FETCH_DATA FetchData;
    CF_CALLBACK_PARAMETERS_FLAGS_ONLY OpenCompletion;
    CF_CALLBACK_PARAMETERS_FLAGS_ONLY CloseCompletion;
    CF_CALLBACK_PARAMETERS_DEHYDRATE Dehydrate;
    CF_CALLBACK_PARAMETERS_DEHYDRATE DehydrateCompletion;
    CF_CALLBACK_PARAMETERS_FLAGS_ONLY Delete;
    CF_CALLBACK_PARAMETERS_FLAGS_ONLY DeleteCompletion;
    CF_CALLBACK_PARAMETERS_RENAME Rename;
    CF_CALLBACK_PARAMETERS_RENAME_COMPLETION RenameCompletion;
  };
};

using CF_CALLBACK = void (*)(const CF_CALLBACK_INFO* callback_info, const CF_CALLBACK_PARAMETERS* callback_parameters);

struct CF_CALLBACK_REGISTRATION {
  CF_CALLBACK_TYPE Type;
  CF_CALLBACK Callback;
};

enum CF_OPERATION_TYPE : std::int32_t {
  CF_OPERATION_TYPE_TRANSFER_DATA = 0,
  CF_OPERATION_TYPE_RETRIEVE_DATA = 1,
  CF_OPERATION_TYPE_ACK_DATA = 2,
  CF_OPERATION_TYPE_RESTART_HYDRATION = 3,
  CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS = 4,
  CF_OPERATION_TYPE_ACK_DEHYDRATE = 5,
  CF_OPERATION_TYPE_ACK_DELETE = 6,
  CF_OPERATION_TYPE_ACK_RENAME = 7,
};

struct CF_OPERATION_INFO {
  ULONG StructSize;
  CF_OPERATION_TYPE Type;
  CF_CONNECTION_KEY ConnectionKey;
  CF_TRANSFER_KEY TransferKey;
  const CORRELATION_VECTOR* CorrelationVector;
  const CF_SYNC_STATUS* SyncStatus;
  CF_REQUEST_KEY RequestKey;
};

struct CF_FILE_RANGE {
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER Length;
};

struct CF_FS_METADATA {
  FILE_BASIC_INFO BasicInfo;
  LARGE_INTEGER FileSize;
};

struct CF_OPERATION_PARAMETERS_TRANSFER_DATA {
  DWORD Flags;
  NTSTATUS CompletionStatus;
  LPCVOID Buffer;
  LARGE_INTEGER Offset;
  LARGE_INTEGER Length;
};
struct CF_OPERATION_PARAMETERS_RESTART_HYDRATION {
  DWORD Flags;
  const CF_FS_METADATA* FsMetadata;
  LPCVOID FileIdentity;
  DWORD FileIdentityLength;
};
struct CF_OPERATION_PARAMETERS_ACK_DEHYDRATE {
  DWORD Flags;
  NTSTATUS CompletionStatus;
  LPCVOID DehydratedFileIdentity;
  DWORD DehydratedFileIdentityLength;
};
struct CF_OPERATION_PARAMETERS_ACK {
  DWORD Flags;
  NTSTATUS CompletionStatus;
};

struct CF_OPERATION_PARAMETERS {
  ULONG ParamSize;
  union {
    CF_OPERATION_PARAMETERS_TRANSFER_DATA TransferData;
    CF_OPERATION_PARAMETERS_RESTART_HYDRATION RestartHydration;
    CF_OPERATION_PARAMETERS_ACK_DEHYDRATE AckDehydrate;
    CF_OPERATION_PARAMETERS_ACK AckRename;
    CF_OPERATION_PARAMETERS_ACK AckDelete;
  };
};

// ParamSize of an operation: the union's offset plus the member's size.
inline constexpr ULONG CF_PARAM_SIZE_TRANSFER_DATA = 40;
inline constexpr ULONG CF_PARAM_SIZE_RESTART_HYDRATION = 40;
inline constexpr ULONG CF_PARAM_SIZE_ACK_DEHYDRATE = 32;
inline constexpr ULONG CF_PARAM_SIZE_ACK_DELETE = 16;
inline constexpr ULONG CF_PARAM_SIZE_ACK_RENAME = 16;

struct CF_PLATFORM_INFO {
  DWORD BuildNumber;
  DWORD RevisionNumber;
  DWORD IntegrationNumber;
};

struct CF_SYNC_REGISTRATION {
  ULONG StructSize;
  LPCWSTR ProviderName;
  LPCWSTR ProviderVersion;
  LPCVOID SyncRootIdentity;
  DWORD SyncRootIdentityLength;
  LPCVOID FileIdentity;
  DWORD FileIdentityLength;
  GUID ProviderId;
};

struct CF_POLICY_PAIR {
  USHORT Primary;
  USHORT Modifier;
};

struct CF_SYNC_POLICIES {
  ULONG StructSize;
  CF_POLICY_PAIR Hydration;
  CF_POLICY_PAIR Population;
  DWORD InSync;
  DWORD HardLink;
  DWORD PlaceholderManagement;
};

inline constexpr USHORT CF_HYDRATION_POLICY_PARTIAL = 0;
inline constexpr USHORT CF_HYDRATION_POLICY_PROGRESSIVE = 1;
inline constexpr USHORT CF_HYDRATION_POLICY_FULL = 2;
inline constexpr USHORT CF_HYDRATION_POLICY_ALWAYS_FULL = 3;
inline constexpr USHORT CF_POPULATION_POLICY_PARTIAL = 0;
inline constexpr USHORT CF_POPULATION_POLICY_FULL = 2;
inline constexpr USHORT CF_POPULATION_POLICY_ALWAYS_FULL = 3;
inline constexpr DWORD CF_INSYNC_POLICY_TRACK_FILE_CREATION_TIME = 0x00000001;
inline constexpr DWORD CF_INSYNC_POLICY_TRACK_DIRECTORY_CREATION_TIME = 0x00000010;
inline constexpr DWORD CF_INSYNC_POLICY_TRACK_FILE_LAST_WRITE_TIME = 0x00000100;
inline constexpr DWORD CF_INSYNC_POLICY_TRACK_DIRECTORY_LAST_WRITE_TIME = 0x00000200;
inline constexpr DWORD CF_HARDLINK_POLICY_NONE = 0;
inline constexpr DWORD CF_PLACEHOLDER_MANAGEMENT_POLICY_DEFAULT = 0;

struct CF_SYNC_ROOT_STANDARD_INFO {
  LARGE_INTEGER SyncRootFileId;
  CF_POLICY_PAIR HydrationPolicy;
  CF_POLICY_PAIR PopulationPolicy;
  DWORD InSyncPolicy;
  DWORD HardLinkPolicy;
  DWORD ProviderStatus;
  WCHAR ProviderName[256];
  WCHAR ProviderVersion[256];
  ULONG SyncRootIdentityLength;
  BYTE SyncRootIdentity[1];
};

enum CF_PIN_STATE : std::int32_t {
  CF_PIN_STATE_UNSPECIFIED = 0,
  CF_PIN_STATE_PINNED = 1,
  CF_PIN_STATE_UNPINNED = 2,
  CF_PIN_STATE_EXCLUDED = 3,
  CF_PIN_STATE_INHERIT = 4,
};

enum CF_IN_SYNC_STATE : std::int32_t {
  CF_IN_SYNC_STATE_NOT_IN_SYNC = 0,
  CF_IN_SYNC_STATE_IN_SYNC = 1,
};

struct CF_PLACEHOLDER_STANDARD_INFO {
  LARGE_INTEGER OnDiskDataSize;
  LARGE_INTEGER ValidatedDataSize;
  LARGE_INTEGER ModifiedDataSize;
  LARGE_INTEGER PropertiesSize;
  CF_PIN_STATE PinState;
  CF_IN_SYNC_STATE InSyncState;
  LARGE_INTEGER FileId;
  LARGE_INTEGER SyncRootFileId;
  ULONG FileIdentityLength;
  BYTE FileIdentity[1];
};

struct CF_PLACEHOLDER_CREATE_INFO {
  LPCWSTR RelativeFileName;
  CF_FS_METADATA FsMetadata;
  LPCVOID FileIdentity;
  DWORD FileIdentityLength;
  DWORD Flags;
  HRESULT Result;
  USN CreateUsn;
};

// Placeholder state flags (CfGetPlaceholderStateFromAttributeTag).
using CF_PLACEHOLDER_STATE = DWORD;
inline constexpr CF_PLACEHOLDER_STATE CF_PLACEHOLDER_STATE_NO_STATES = 0x00000000;
inline constexpr CF_PLACEHOLDER_STATE CF_PLACEHOLDER_STATE_PLACEHOLDER = 0x00000001;
inline constexpr CF_PLACEHOLDER_STATE CF_PLACEHOLDER_STATE_SYNC_ROOT = 0x00000002;
inline constexpr CF_PLACEHOLDER_STATE CF_PLACEHOLDER_STATE_ESSENTIAL_PROP_PRESENT = 0x00000004;
inline constexpr CF_PLACEHOLDER_STATE CF_PLACEHOLDER_STATE_IN_SYNC = 0x00000008;
inline constexpr CF_PLACEHOLDER_STATE CF_PLACEHOLDER_STATE_PARTIAL = 0x00000010;
inline constexpr CF_PLACEHOLDER_STATE CF_PLACEHOLDER_STATE_PARTIALLY_ON_DISK = 0x00000020;
inline constexpr CF_PLACEHOLDER_STATE CF_PLACEHOLDER_STATE_INVALID = 0xFFFFFFFF;

// Information classes.
using CF_SYNC_ROOT_INFO_CLASS = std::int32_t;
inline constexpr CF_SYNC_ROOT_INFO_CLASS CF_SYNC_ROOT_INFO_BASIC = 0;
inline constexpr CF_SYNC_ROOT_INFO_CLASS CF_SYNC_ROOT_INFO_STANDARD = 1;
inline constexpr CF_SYNC_ROOT_INFO_CLASS CF_SYNC_ROOT_INFO_PROVIDER = 2;
using CF_PLACEHOLDER_INFO_CLASS = std::int32_t;
inline constexpr CF_PLACEHOLDER_INFO_CLASS CF_PLACEHOLDER_INFO_BASIC = 0;
inline constexpr CF_PLACEHOLDER_INFO_CLASS CF_PLACEHOLDER_INFO_STANDARD = 1;
using CF_PLACEHOLDER_RANGE_INFO_CLASS = std::int32_t;
inline constexpr CF_PLACEHOLDER_RANGE_INFO_CLASS CF_PLACEHOLDER_RANGE_INFO_ONDISK = 1;
inline constexpr CF_PLACEHOLDER_RANGE_INFO_CLASS CF_PLACEHOLDER_RANGE_INFO_VALIDATED = 2;
inline constexpr CF_PLACEHOLDER_RANGE_INFO_CLASS CF_PLACEHOLDER_RANGE_INFO_MODIFIED = 3;

// Flag words of the calls.
inline constexpr DWORD CF_REGISTER_FLAG_NONE = 0x0;
inline constexpr DWORD CF_REGISTER_FLAG_UPDATE = 0x1;
inline constexpr DWORD CF_REGISTER_FLAG_DISABLE_ON_DEMAND_POPULATION_ON_ROOT = 0x2;
inline constexpr DWORD CF_REGISTER_FLAG_MARK_IN_SYNC_ON_ROOT = 0x4;
inline constexpr DWORD CF_CONNECT_FLAG_NONE = 0x0;
inline constexpr DWORD CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO = 0x2;
inline constexpr DWORD CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH = 0x4;
inline constexpr DWORD CF_CONNECT_FLAG_BLOCK_SELF_IMPLICIT_HYDRATION = 0x8;
inline constexpr DWORD CF_CREATE_FLAG_NONE = 0x0;
inline constexpr DWORD CF_CREATE_FLAG_STOP_ON_ERROR = 0x1;
inline constexpr DWORD CF_PLACEHOLDER_CREATE_FLAG_NONE = 0x0;
inline constexpr DWORD CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION = 0x1;
inline constexpr DWORD CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC = 0x2;
inline constexpr DWORD CF_PLACEHOLDER_CREATE_FLAG_SUPERSEDE = 0x4;
inline constexpr DWORD CF_CONVERT_FLAG_NONE = 0x0;
inline constexpr DWORD CF_CONVERT_FLAG_MARK_IN_SYNC = 0x1;
inline constexpr DWORD CF_CONVERT_FLAG_DEHYDRATE = 0x2;
inline constexpr DWORD CF_OPEN_FILE_FLAG_NONE = 0x0;
inline constexpr DWORD CF_OPEN_FILE_FLAG_EXCLUSIVE = 0x1;
inline constexpr DWORD CF_OPEN_FILE_FLAG_WRITE_ACCESS = 0x2;
inline constexpr DWORD CF_OPEN_FILE_FLAG_DELETE_ACCESS = 0x4;
inline constexpr DWORD CF_UPDATE_FLAG_NONE = 0x0;
inline constexpr DWORD CF_UPDATE_FLAG_VERIFY_IN_SYNC = 0x1;
inline constexpr DWORD CF_UPDATE_FLAG_MARK_IN_SYNC = 0x2;
inline constexpr DWORD CF_UPDATE_FLAG_DEHYDRATE = 0x4;
inline constexpr DWORD CF_UPDATE_FLAG_CLEAR_IN_SYNC = 0x40;
inline constexpr DWORD CF_SET_IN_SYNC_FLAG_NONE = 0x0;
inline constexpr DWORD CF_HYDRATE_FLAG_NONE = 0x0;

// The thirteen entry points bound by name, in table order.
using CfGetPlatformInfo_fn = HRESULT (*)(CF_PLATFORM_INFO* platform_version);
using CfGetSyncRootInfoByPath_fn = HRESULT (*)(LPCWSTR file_path, CF_SYNC_ROOT_INFO_CLASS info_class,
                                                PVOID info_buffer, DWORD info_buffer_length, DWORD* returned_length);
using CfGetSyncRootInfoByHandle_fn = HRESULT (*)(HANDLE file_handle, CF_SYNC_ROOT_INFO_CLASS info_class,
                                                  PVOID info_buffer, DWORD info_buffer_length,
                                                  DWORD* returned_length);
using CfGetPlaceholderStateFromAttributeTag_fn = CF_PLACEHOLDER_STATE (*)(DWORD file_attributes, DWORD reparse_tag);
using CfGetPlaceholderInfo_fn = HRESULT (*)(HANDLE file_handle, CF_PLACEHOLDER_INFO_CLASS info_class,
                                             PVOID info_buffer, DWORD info_buffer_length, PDWORD returned_length);
using CfRegisterSyncRoot_fn = HRESULT (*)(LPCWSTR sync_root_path, const CF_SYNC_REGISTRATION* registration,
                                           const CF_SYNC_POLICIES* policies, DWORD register_flags);
using CfUnregisterSyncRoot_fn = HRESULT (*)(LPCWSTR sync_root_path);
using CfDisconnectSyncRoot_fn = HRESULT (*)(CF_CONNECTION_KEY connection_key);
using CfConnectSyncRoot_fn = HRESULT (*)(LPCWSTR sync_root_path, const CF_CALLBACK_REGISTRATION* callback_table,
                                          LPCVOID callback_context, DWORD connect_flags,
                                          CF_CONNECTION_KEY* connection_key);
using CfExecute_fn = HRESULT (*)(const CF_OPERATION_INFO* op_info, CF_OPERATION_PARAMETERS* op_params);
using CfReportProviderProgress_fn = HRESULT (*)(CF_CONNECTION_KEY connection_key, CF_TRANSFER_KEY transfer_key,
                                                 LARGE_INTEGER provider_progress_total,
                                                 LARGE_INTEGER provider_progress_completed);
using CfCreatePlaceholders_fn = HRESULT (*)(LPCWSTR base_directory_path, CF_PLACEHOLDER_CREATE_INFO* placeholder_array,
                                             DWORD placeholder_count, DWORD create_flags, PDWORD entries_processed);
using CfConvertToPlaceholder_fn = HRESULT (*)(HANDLE file_handle, LPCVOID file_identity, DWORD file_identity_length,
                                               DWORD convert_flags, USN* convert_usn, LPOVERLAPPED overlapped);

// The library and the export names, in table order.
inline constexpr const char16_t* CLOUD_FILES_LIBRARY = u"cldapi.dll";
inline constexpr const char* CLOUD_FILES_EXPORTS[13] = {
    "CfGetPlatformInfo",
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
    "CfConvertToPlaceholder",
};

// The nine entry points linked at load time.
HRESULT CfOpenFileWithOplock(LPCWSTR file_path, DWORD flags, HANDLE* protected_handle);
void CfCloseHandle(HANDLE file_handle);
BOOLEAN CfReferenceProtectedHandle(HANDLE protected_handle);
void CfReleaseProtectedHandle(HANDLE protected_handle);
HANDLE CfGetWin32HandleFromProtectedHandle(HANDLE protected_handle);
HRESULT CfHydratePlaceholder(HANDLE file_handle, LARGE_INTEGER starting_offset, LARGE_INTEGER length,
                             DWORD hydrate_flags, LPOVERLAPPED overlapped);
HRESULT CfUpdatePlaceholder(HANDLE file_handle, const CF_FS_METADATA* fs_metadata, LPCVOID file_identity,
                            DWORD file_identity_length, const CF_FILE_RANGE* dehydrate_range_array,
                            DWORD dehydrate_range_count, DWORD update_flags, USN* update_usn,
                            LPOVERLAPPED overlapped);
HRESULT CfSetInSyncState(HANDLE file_handle, CF_IN_SYNC_STATE in_sync_state, DWORD in_sync_flags, USN* in_sync_usn);
HRESULT CfGetPlaceholderRangeInfo(HANDLE file_handle, CF_PLACEHOLDER_RANGE_INFO_CLASS info_class,
                                  LARGE_INTEGER starting_offset, LARGE_INTEGER length, PVOID info_buffer,
                                  DWORD info_buffer_length, PDWORD returned_length);

}  // namespace velmora::win
