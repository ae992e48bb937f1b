#pragma once

// Oplock requests through device control, and the thread calls that go with
// holding one: a request stays pending (overlapped) until the oplock breaks
// or it is cancelled.

#include "raw/api/base.h"

namespace velmora::win {

inline constexpr DWORD ERROR_IO_INCOMPLETE = 996;
inline constexpr DWORD ERROR_OPLOCK_NOT_GRANTED = 300;
inline constexpr DWORD ERROR_DISK_FULL = 112;

inline constexpr DWORD ERROR_LOCK_VIOLATION = 33;
inline constexpr DWORD ERROR_NOT_LOCKED = 158;
inline constexpr DWORD LOCKFILE_FAIL_IMMEDIATELY = 0x1;
inline constexpr DWORD LOCKFILE_EXCLUSIVE_LOCK = 0x2;

inline constexpr NTSTATUS STATUS_OPLOCK_NOT_GRANTED = static_cast<NTSTATUS>(0xC00000E2u);

inline constexpr DWORD OPLOCK_LEVEL_CACHE_READ = 0x1;
inline constexpr DWORD OPLOCK_LEVEL_CACHE_HANDLE = 0x2;
inline constexpr DWORD OPLOCK_LEVEL_CACHE_WRITE = 0x4;

inline constexpr WORD REQUEST_OPLOCK_CURRENT_VERSION = 1;
inline constexpr DWORD REQUEST_OPLOCK_INPUT_FLAG_REQUEST = 0x1;
inline constexpr DWORD REQUEST_OPLOCK_INPUT_FLAG_ACK = 0x2;
inline constexpr DWORD REQUEST_OPLOCK_OUTPUT_FLAG_ACK_REQUIRED = 0x1;
inline constexpr DWORD REQUEST_OPLOCK_OUTPUT_FLAG_MODES_PROVIDED = 0x2;

struct REQUEST_OPLOCK_INPUT_BUFFER {
  WORD StructureVersion;
  WORD StructureLength;
  DWORD RequestedOplockLevel;
  DWORD Flags;
};

struct REQUEST_OPLOCK_OUTPUT_BUFFER {
  WORD StructureVersion;
  WORD StructureLength;
  DWORD OriginalOplockLevel;
  DWORD NewOplockLevel;
  DWORD Flags;
  ACCESS_MASK AccessMode;
  WORD ShareMode;
};

static_assert(sizeof(REQUEST_OPLOCK_INPUT_BUFFER) == 12);
static_assert(sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER) == 24);
static_assert(offsetof(REQUEST_OPLOCK_OUTPUT_BUFFER, Flags) == 12);
static_assert(offsetof(REQUEST_OPLOCK_OUTPUT_BUFFER, ShareMode) == 20);

// Byte-range locks; the range's offset is in the overlapped block. A lock
// breaks the read oplocks other handles hold on the file.
BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD length_low, DWORD length_high,
                LPOVERLAPPED overlapped);
BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD length_low, DWORD length_high, LPOVERLAPPED overlapped);

// Names the calling thread in debuggers and crash reports.
HANDLE GetCurrentThread();
HRESULT SetThreadDescription(HANDLE thread, PCWSTR description);

}  // namespace velmora::win
