#pragma once

// Win32 file services: opens, information classes, final paths, moves,
// volume queries, device control with the change-journal requests.

#include "raw/api/base.h"

namespace velmora::win {

// Access rights.
inline constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
inline constexpr ACCESS_MASK FILE_LIST_DIRECTORY = 0x0001;
inline constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
inline constexpr ACCESS_MASK FILE_ADD_FILE = 0x0002;
inline constexpr ACCESS_MASK FILE_APPEND_DATA = 0x0004;
inline constexpr ACCESS_MASK FILE_READ_EA = 0x0008;
inline constexpr ACCESS_MASK FILE_WRITE_EA = 0x0010;
inline constexpr ACCESS_MASK FILE_EXECUTE = 0x0020;
inline constexpr ACCESS_MASK FILE_TRAVERSE = 0x0020;
inline constexpr ACCESS_MASK FILE_DELETE_CHILD = 0x0040;
inline constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr ACCESS_MASK FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr ACCESS_MASK DELETE = 0x00010000;
inline constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
inline constexpr ACCESS_MASK WRITE_DAC = 0x00040000;
inline constexpr ACCESS_MASK WRITE_OWNER = 0x00080000;
inline constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
inline constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
inline constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
inline constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
inline constexpr ACCESS_MASK GENERIC_READ = 0x80000000;

// Share modes.
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

// CreateFileW dispositions.
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

// File attributes.
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD FILE_ATTRIBUTE_SPARSE_FILE = 0x00000200;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
inline constexpr DWORD FILE_ATTRIBUTE_OFFLINE = 0x00001000;
inline constexpr DWORD FILE_ATTRIBUTE_PINNED = 0x00080000;
inline constexpr DWORD FILE_ATTRIBUTE_UNPINNED = 0x00100000;
inline constexpr DWORD FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS = 0x00400000;

// CreateFileW flags.
inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
inline constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;
inline constexpr DWORD FILE_FLAG_OPEN_NO_RECALL = 0x00100000;

// Reparse tags. The cloud tag keeps flag bits in bits 12 to 15.
inline constexpr DWORD IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003;
inline constexpr DWORD IO_REPARSE_TAG_SYMLINK = 0xA000000C;
inline constexpr DWORD IO_REPARSE_TAG_CLOUD = 0x9000001A;
inline constexpr DWORD IO_REPARSE_TAG_CLOUD_MASK = 0x0000F000;

enum FILE_INFO_BY_HANDLE_CLASS : std::int32_t {
  FileBasicInfo = 0,
  FileStandardInfo = 1,
  FileNameInfo = 2,
  FileRenameInfo = 3,
  FileDispositionInfo = 4,
  FileAllocationInfo = 5,
  FileEndOfFileInfo = 6,
  FileStreamInfo = 7,
  FileCompressionInfo = 8,
  FileAttributeTagInfo = 9,
  FileIdBothDirectoryInfo = 10,
  FileIdBothDirectoryRestartInfo = 11,
  FileIdInfo = 18,
  FileDispositionInfoEx = 21,
  FileRenameInfoEx = 22,
  FileNormalizedNameInfo = 24,
};

struct FILE_BASIC_INFO {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  DWORD FileAttributes;
};

struct FILE_STANDARD_INFO {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  DWORD NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
};

struct FILE_ATTRIBUTE_TAG_INFO {
  DWORD FileAttributes;
  DWORD ReparseTag;
};

struct FILE_ID_128 {
  BYTE Identifier[16];
};

struct FILE_ID_INFO {
  ULONGLONG VolumeSerialNumber;
  FILE_ID_128 FileId;
};

// Also the layout of the normalized-name class.
struct FILE_NAME_INFO {
  DWORD FileNameLength;
  WCHAR FileName[1];
};

struct FILE_DISPOSITION_INFO {
  BOOLEAN DeleteFile;
};

// A read-only file is deleted, or replaced by a rename, only when the caller
// asks to ignore the attribute.
inline constexpr DWORD FILE_DISPOSITION_FLAG_DELETE = 0x1;
inline constexpr DWORD FILE_DISPOSITION_FLAG_POSIX_SEMANTICS = 0x2;
inline constexpr DWORD FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE = 0x10;
inline constexpr DWORD FILE_RENAME_FLAG_REPLACE_IF_EXISTS = 0x1;
inline constexpr DWORD FILE_RENAME_FLAG_POSIX_SEMANTICS = 0x2;
inline constexpr DWORD FILE_RENAME_FLAG_IGNORE_READONLY_ATTRIBUTE = 0x40;

struct FILE_DISPOSITION_INFO_EX {
  DWORD Flags;
};

struct FILE_RENAME_INFO {
  union {
    BOOLEAN ReplaceIfExists;
    DWORD Flags;
  } u;
  HANDLE RootDirectory;
  DWORD FileNameLength;
  WCHAR FileName[1];
};

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};

enum FILE_ID_TYPE : std::int32_t {
  FileIdType = 0,
  ObjectIdType = 1,
  ExtendedFileIdType = 2,
};

struct FILE_ID_DESCRIPTOR {
  DWORD dwSize;
  FILE_ID_TYPE Type;
  union {
    LARGE_INTEGER FileId;
    GUID ObjectId;
    FILE_ID_128 ExtendedFileId;
  } u;
};

// GetFinalPathNameByHandleW flags.
inline constexpr DWORD FILE_NAME_NORMALIZED = 0x0;
inline constexpr DWORD FILE_NAME_OPENED = 0x8;
inline constexpr DWORD VOLUME_NAME_DOS = 0x0;
inline constexpr DWORD VOLUME_NAME_GUID = 0x1;
inline constexpr DWORD VOLUME_NAME_NT = 0x2;
inline constexpr DWORD VOLUME_NAME_NONE = 0x4;

// MoveFileExW and ReplaceFileW flags.
inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;
inline constexpr DWORD REPLACEFILE_WRITE_THROUGH = 0x1;

inline constexpr DWORD MAX_PATH = 260;

HANDLE CreateFileW(LPCWSTR file_name, DWORD desired_access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES security_attributes, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file);
HANDLE OpenFileById(HANDLE volume_hint, const FILE_ID_DESCRIPTOR* file_id, DWORD desired_access,
                    DWORD share_mode, LPSECURITY_ATTRIBUTES security_attributes, DWORD flags_and_attributes);
BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS info_class, LPVOID buffer,
                                  DWORD buffer_size);
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS info_class, LPVOID buffer,
                                DWORD buffer_size);
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info);
DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR buffer, DWORD buffer_length, DWORD flags);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written,
               LPOVERLAPPED overlapped);
// Overlapped reads and writes complete before ReadFile or WriteFile return
// here; the OVERLAPPED carries the result and its event is set.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytes_transferred, BOOL wait);
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER new_position, DWORD move_method);
BOOL FlushFileBuffers(HANDLE file);
BOOL MoveFileExW(LPCWSTR existing_file_name, LPCWSTR new_file_name, DWORD flags);
// ERROR_ALREADY_EXISTS when anything of that name is there.
BOOL CreateDirectoryW(LPCWSTR path_name, LPSECURITY_ATTRIBUTES security_attributes);
BOOL ReplaceFileW(LPCWSTR replaced_file_name, LPCWSTR replacement_file_name, LPCWSTR backup_file_name,
                  DWORD replace_flags, LPVOID exclude, LPVOID reserved);
BOOL GetVolumePathNameW(LPCWSTR file_name, LPWSTR volume_path_name, DWORD buffer_length);
BOOL GetVolumeInformationW(LPCWSTR root_path_name, LPWSTR volume_name_buffer, DWORD volume_name_size,
                           LPDWORD volume_serial_number, LPDWORD maximum_component_length,
                           LPDWORD file_system_flags, LPWSTR file_system_name_buffer,
                           DWORD file_system_name_size);

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;

// Device control and the change journal.
inline constexpr DWORD FSCTL_QUERY_USN_JOURNAL = 0x000900F4;
inline constexpr DWORD FSCTL_READ_FILE_USN_DATA = 0x000900EB;
inline constexpr DWORD FSCTL_REQUEST_OPLOCK = 0x00090240;

BOOL DeviceIoControl(HANDLE device, DWORD io_control_code, LPVOID in_buffer, DWORD in_buffer_size,
                     LPVOID out_buffer, DWORD out_buffer_size, LPDWORD bytes_returned, LPOVERLAPPED overlapped);

struct USN_JOURNAL_DATA_V0 {
  DWORDLONG UsnJournalID;
  USN FirstUsn;
  USN NextUsn;
  USN LowestValidUsn;
  USN MaxUsn;
  DWORDLONG MaximumSize;
  DWORDLONG AllocationDelta;
};

struct USN_JOURNAL_DATA_V1 {
  DWORDLONG UsnJournalID;
  USN FirstUsn;
  USN NextUsn;
  USN LowestValidUsn;
  USN MaxUsn;
  DWORDLONG MaximumSize;
  DWORDLONG AllocationDelta;
  WORD MinSupportedMajorVersion;
  WORD MaxSupportedMajorVersion;
};

struct USN_JOURNAL_DATA_V2 {
  DWORDLONG UsnJournalID;
  USN FirstUsn;
  USN NextUsn;
  USN LowestValidUsn;
  USN MaxUsn;
  DWORDLONG MaximumSize;
  DWORDLONG AllocationDelta;
  WORD MinSupportedMajorVersion;
  WORD MaxSupportedMajorVersion;
  DWORD Flags;
  DWORDLONG RangeTrackChunkSize;
  LONGLONG RangeTrackFileSizeThreshold;
};

struct READ_FILE_USN_DATA {
  WORD MinMajorVersion;
  WORD MaxMajorVersion;
};

struct USN_RECORD_V2 {
  DWORD RecordLength;
  WORD MajorVersion;
  WORD MinorVersion;
  DWORDLONG FileReferenceNumber;
  DWORDLONG ParentFileReferenceNumber;
  USN Usn;
  LARGE_INTEGER TimeStamp;
  DWORD Reason;
  DWORD SourceInfo;
  DWORD SecurityId;
  DWORD FileAttributes;
  WORD FileNameLength;
  WORD FileNameOffset;
  WCHAR FileName[1];
};

struct USN_RECORD_V3 {
  DWORD RecordLength;
  WORD MajorVersion;
  WORD MinorVersion;
  FILE_ID_128 FileReferenceNumber;
  FILE_ID_128 ParentFileReferenceNumber;
  USN Usn;
  LARGE_INTEGER TimeStamp;
  DWORD Reason;
  DWORD SourceInfo;
  DWORD SecurityId;
  DWORD FileAttributes;
  WORD FileNameLength;
  WORD FileNameOffset;
  WCHAR FileName[1];
};

}  // namespace velmora::win
