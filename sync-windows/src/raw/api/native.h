#pragma once

// Native (NT) file services: relative opens, waits, set-information and the
// status-to-error translation.

#include "raw/api/base.h"

namespace velmora::win {

struct UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  WCHAR* Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;

struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  } u;
  ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;

// Create dispositions.
inline constexpr ULONG FILE_SUPERSEDE = 0;
inline constexpr ULONG FILE_OPEN = 1;
inline constexpr ULONG FILE_CREATE = 2;
inline constexpr ULONG FILE_OPEN_IF = 3;
inline constexpr ULONG FILE_OVERWRITE = 4;
inline constexpr ULONG FILE_OVERWRITE_IF = 5;

// Create options.
inline constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
inline constexpr ULONG FILE_WRITE_THROUGH = 0x00000002;
inline constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
inline constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
inline constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;
inline constexpr ULONG FILE_DELETE_ON_CLOSE = 0x00001000;
inline constexpr ULONG FILE_OPEN_BY_FILE_ID = 0x00002000;
inline constexpr ULONG FILE_OPEN_FOR_BACKUP_INTENT = 0x00004000;
inline constexpr ULONG FILE_OPEN_REPARSE_POINT = 0x00200000;
inline constexpr ULONG FILE_OPEN_NO_RECALL = 0x00400000;

// What a successful create did (IO_STATUS_BLOCK.Information).
inline constexpr ULONG_PTR FILE_SUPERSEDED = 0;
inline constexpr ULONG_PTR FILE_OPENED = 1;
inline constexpr ULONG_PTR FILE_CREATED = 2;
inline constexpr ULONG_PTR FILE_OVERWRITTEN = 3;

enum FILE_INFORMATION_CLASS : std::int32_t {
  FileDirectoryInformation = 1,
  FileRenameInformation = 10,
  FileDispositionInformation = 13,
  FileIdBothDirectoryInformation = 37,
};

struct FILE_RENAME_INFORMATION {
  union {
    BOOLEAN ReplaceIfExists;
    ULONG Flags;
  } u;
  HANDLE RootDirectory;
  ULONG FileNameLength;  // bytes
  WCHAR FileName[1];
};

struct FILE_DISPOSITION_INFORMATION {
  BOOLEAN DeleteFile;
};

struct FILE_ID_BOTH_DIR_INFORMATION {
  ULONG NextEntryOffset;
  ULONG FileIndex;
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER EndOfFile;
  LARGE_INTEGER AllocationSize;
  ULONG FileAttributes;
  ULONG FileNameLength;
  ULONG EaSize;
  char ShortNameLength;
  WCHAR ShortName[12];
  LARGE_INTEGER FileId;
  WCHAR FileName[1];
};

NTSTATUS NtCreateFile(PHANDLE file_handle, ACCESS_MASK desired_access, POBJECT_ATTRIBUTES object_attributes,
                      PIO_STATUS_BLOCK io_status_block, PLARGE_INTEGER allocation_size, ULONG file_attributes,
                      ULONG share_access, ULONG create_disposition, ULONG create_options, PVOID ea_buffer,
                      ULONG ea_length);
NTSTATUS NtWaitForSingleObject(HANDLE handle, BOOLEAN alertable, PLARGE_INTEGER timeout);
NTSTATUS NtSetInformationFile(HANDLE file_handle, PIO_STATUS_BLOCK io_status_block, PVOID file_information,
                              ULONG length, FILE_INFORMATION_CLASS file_information_class);
// Enumerates a folder opened for listing, one cursor per handle: "." and
// ".." first, then the entries. The APC arguments must be null (no
// asynchronous enumeration); `file_name` filters by one exact name or "*".
NTSTATUS NtQueryDirectoryFile(HANDLE file_handle, HANDLE event, PVOID apc_routine, PVOID apc_context,
                              PIO_STATUS_BLOCK io_status_block, PVOID file_information, ULONG length,
                              FILE_INFORMATION_CLASS file_information_class, BOOLEAN return_single_entry,
                              PUNICODE_STRING file_name, BOOLEAN restart_scan);
ULONG RtlNtStatusToDosErrorNoTeb(NTSTATUS status);

}  // namespace velmora::win
