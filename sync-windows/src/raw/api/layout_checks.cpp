// The layer builds every platform structure itself and reads platform
// replies by offset, so each size and offset it relies on is checked here
// once, at compile time, against the platform's 64-bit layout.

#include <cstddef>

#include "raw/api/api.h"

namespace velmora::win {
namespace {

static_assert(sizeof(HANDLE) == 8 && sizeof(LARGE_INTEGER) == 8 && alignof(LARGE_INTEGER) == 8);
static_assert(sizeof(WCHAR) == 2 && sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(HRESULT) == 4);
static_assert(sizeof(GUID) == 16);

// Cloud Files callbacks.
static_assert(sizeof(CF_PROCESS_INFO) == 48);
static_assert(offsetof(CF_PROCESS_INFO, ProcessId) == 4);
static_assert(sizeof(CF_CALLBACK_INFO) == 152);
static_assert(offsetof(CF_CALLBACK_INFO, ConnectionKey) == 8);
static_assert(offsetof(CF_CALLBACK_INFO, CallbackContext) == 16);
static_assert(offsetof(CF_CALLBACK_INFO, VolumeGuidName) == 24);
static_assert(offsetof(CF_CALLBACK_INFO, VolumeSerialNumber) == 40);
static_assert(offsetof(CF_CALLBACK_INFO, SyncRootFileId) == 48);
static_assert(offsetof(CF_CALLBACK_INFO, FileId) == 72);
static_assert(offsetof(CF_CALLBACK_INFO, FileSize) == 80);
static_assert(offsetof(CF_CALLBACK_INFO, FileIdentity) == 88);
static_assert(offsetof(CF_CALLBACK_INFO, FileIdentityLength) == 96);
static_assert(offsetof(CF_CALLBACK_INFO, NormalizedPath) == 104);
static_assert(offsetof(CF_CALLBACK_INFO, TransferKey) == 112);
static_assert(offsetof(CF_CALLBACK_INFO, ProcessInfo) == 136);
static_assert(offsetof(CF_CALLBACK_INFO, RequestKey) == 144);
static_assert(offsetof(CF_CALLBACK_PARAMETERS, FetchData) == 8);
// The smallest ParamSize of each kind ends inside its member.
static_assert(offsetof(CF_CALLBACK_PARAMETERS, FetchData) + offsetof(CF_CALLBACK_PARAMETERS_FETCH_DATA, LastDehydrationReason) +
                  sizeof(CF_CALLBACK_DEHYDRATION_REASON) == 60);
static_assert(offsetof(CF_CALLBACK_PARAMETERS_FETCH_DATA, RequiredFileOffset) == 8);
static_assert(offsetof(CF_CALLBACK_PARAMETERS_FETCH_DATA, OptionalLength) == 32);
static_assert(offsetof(CF_CALLBACK_PARAMETERS_CANCEL, FetchData) == 8);
static_assert(offsetof(CF_CALLBACK_PARAMETERS_RENAME, TargetPath) == 8);
static_assert(sizeof(CF_CALLBACK_REGISTRATION) == 16);

// Cloud Files operations.
static_assert(sizeof(CF_OPERATION_INFO) == 48);
static_assert(offsetof(CF_OPERATION_INFO, ConnectionKey) == 8);
static_assert(offsetof(CF_OPERATION_INFO, TransferKey) == 16);
static_assert(offsetof(CF_OPERATION_INFO, RequestKey) == 40);
static_assert(offsetof(CF_OPERATION_PARAMETERS, TransferData) == 8);
static_assert(offsetof(CF_OPERATION_PARAMETERS, TransferData) + sizeof(CF_OPERATION_PARAMETERS_TRANSFER_DATA) ==
              CF_PARAM_SIZE_TRANSFER_DATA);
static_assert(offsetof(CF_OPERATION_PARAMETERS, RestartHydration) + sizeof(CF_OPERATION_PARAMETERS_RESTART_HYDRATION) ==
              CF_PARAM_SIZE_RESTART_HYDRATION);
static_assert(offsetof(CF_OPERATION_PARAMETERS, AckDehydrate) + sizeof(CF_OPERATION_PARAMETERS_ACK_DEHYDRATE) ==
              CF_PARAM_SIZE_ACK_DEHYDRATE);
static_assert(offsetof(CF_OPERATION_PARAMETERS, AckDelete) + sizeof(CF_OPERATION_PARAMETERS_ACK) ==
              CF_PARAM_SIZE_ACK_DELETE);
static_assert(offsetof(CF_OPERATION_PARAMETERS_TRANSFER_DATA, Buffer) == 8);
static_assert(offsetof(CF_OPERATION_PARAMETERS_TRANSFER_DATA, Offset) == 16);
static_assert(offsetof(CF_OPERATION_PARAMETERS_TRANSFER_DATA, Length) == 24);
static_assert(sizeof(CF_FILE_RANGE) == 16);
static_assert(sizeof(CF_FS_METADATA) == 48);
static_assert(sizeof(CF_PLACEHOLDER_CREATE_INFO) == 88);
static_assert(offsetof(CF_PLACEHOLDER_CREATE_INFO, FileIdentity) == 56);
static_assert(offsetof(CF_PLACEHOLDER_CREATE_INFO, Result) == 72);
static_assert(offsetof(CF_PLACEHOLDER_CREATE_INFO, CreateUsn) == 80);

// Registration and information replies.
static_assert(sizeof(CF_PLATFORM_INFO) == 12);
static_assert(sizeof(CF_SYNC_REGISTRATION) == 72);
static_assert(offsetof(CF_SYNC_REGISTRATION, ProviderId) == 52);
static_assert(sizeof(CF_SYNC_POLICIES) == 24);
static_assert(offsetof(CF_SYNC_ROOT_STANDARD_INFO, ProviderName) == 28);
static_assert(offsetof(CF_SYNC_ROOT_STANDARD_INFO, ProviderVersion) == 540);
static_assert(offsetof(CF_SYNC_ROOT_STANDARD_INFO, SyncRootIdentityLength) == 1052);
static_assert(offsetof(CF_SYNC_ROOT_STANDARD_INFO, SyncRootIdentity) == 1056);
static_assert(offsetof(CF_SYNC_ROOT_STANDARD_INFO, SyncRootIdentity) + 16 == 1072);
static_assert(offsetof(CF_PLACEHOLDER_STANDARD_INFO, PinState) == 32);
static_assert(offsetof(CF_PLACEHOLDER_STANDARD_INFO, InSyncState) == 36);
static_assert(offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileId) == 40);
static_assert(offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileIdentityLength) == 56);
static_assert(offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileIdentity) == 60);
static_assert(offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileIdentity) + 4096 == 4156);

// File information classes.
static_assert(sizeof(FILE_BASIC_INFO) == 40);
static_assert(sizeof(FILE_STANDARD_INFO) == 24);
static_assert(offsetof(FILE_STANDARD_INFO, DeletePending) == 20);
static_assert(offsetof(FILE_STANDARD_INFO, Directory) == 21);
static_assert(sizeof(FILE_ATTRIBUTE_TAG_INFO) == 8);
static_assert(sizeof(FILE_ID_INFO) == 24);
static_assert(offsetof(FILE_NAME_INFO, FileName) == 4);
static_assert(sizeof(FILE_DISPOSITION_INFO) == 1);
static_assert(sizeof(FILE_RENAME_INFO) == 24);
static_assert(offsetof(FILE_RENAME_INFO, FileName) == 20);
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52);
static_assert(sizeof(FILE_ID_DESCRIPTOR) == 24);
static_assert(offsetof(FILE_ID_DESCRIPTOR, u) == 8);

// Native structures.
static_assert(sizeof(UNICODE_STRING) == 16);
static_assert(sizeof(OBJECT_ATTRIBUTES) == 48);
static_assert(sizeof(IO_STATUS_BLOCK) == 16);
static_assert(sizeof(FILE_RENAME_INFORMATION) == 24);
static_assert(offsetof(FILE_RENAME_INFORMATION, RootDirectory) == 8);
static_assert(offsetof(FILE_RENAME_INFORMATION, FileNameLength) == 16);
static_assert(offsetof(FILE_RENAME_INFORMATION, FileName) == 20);
static_assert(offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileId) == 96);
static_assert(offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileName) == 104);

// Change journal.
static_assert(sizeof(USN_JOURNAL_DATA_V0) == 56);
static_assert(sizeof(USN_JOURNAL_DATA_V1) == 64);
static_assert(sizeof(USN_JOURNAL_DATA_V2) == 80);
static_assert(sizeof(READ_FILE_USN_DATA) == 4);
static_assert(offsetof(USN_RECORD_V2, FileReferenceNumber) == 8);
static_assert(offsetof(USN_RECORD_V2, Usn) == 24);
static_assert(offsetof(USN_RECORD_V2, FileNameLength) == 56);
static_assert(offsetof(USN_RECORD_V2, FileNameOffset) == 58);
static_assert(offsetof(USN_RECORD_V2, FileName) == 60);
static_assert(offsetof(USN_RECORD_V3, FileReferenceNumber) == 8);
static_assert(offsetof(USN_RECORD_V3, Usn) == 40);
static_assert(offsetof(USN_RECORD_V3, FileNameLength) == 72);
static_assert(offsetof(USN_RECORD_V3, FileNameOffset) == 74);
static_assert(offsetof(USN_RECORD_V3, FileName) == 76);

// The token's user: a SID pointer and its attributes.
static_assert(sizeof(SID_AND_ATTRIBUTES) == 16);
static_assert(sizeof(TOKEN_USER) == 16);

}  // namespace
static_assert(sizeof(STARTUPINFOW) == 104);
static_assert(offsetof(STARTUPINFOW, wShowWindow) == 64);
static_assert(offsetof(STARTUPINFOW, lpReserved2) == 72);
static_assert(sizeof(PROCESS_INFORMATION) == 24);
static_assert(offsetof(PROCESS_INFORMATION, dwProcessId) == 16);

static_assert(sizeof(ACL) == 8 && offsetof(ACL, AclSize) == 2 && offsetof(ACL, AceCount) == 4);
static_assert(sizeof(ACL_SIZE_INFORMATION) == 12);
static_assert(sizeof(TOKEN_OWNER) == 8);
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24);

static_assert(sizeof(SHSTOCKICONINFO) == 544 && offsetof(SHSTOCKICONINFO, iIcon) == 20 &&
              offsetof(SHSTOCKICONINFO, szPath) == 24);
static_assert(sizeof(PROPVARIANT) == 24 && offsetof(PROPVARIANT, u) == 8);
static_assert(sizeof(PROPERTYKEY) == 20);

}  // namespace velmora::win
