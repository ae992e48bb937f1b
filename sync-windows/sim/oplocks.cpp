#include "sim/oplocks.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sim/oplock_driver.h"

namespace velmora::winsim {

using namespace win;

namespace {

constexpr ACCESS_MASK kWriteData = FILE_WRITE_DATA | FILE_APPEND_DATA;

BOOL refuse(DWORD code) {
  SetLastError(code);
  return FALSE;
}

constexpr ACCESS_MASK kBreaksHandleCaching = FILE_EXECUTE | FILE_READ_DATA | kWriteData | DELETE;
// How long an open waits for an owner to let go of a broken protected
// handle before it gives up with a sharing violation.
constexpr auto kOwnerPatience = std::chrono::seconds(20);

// Ranges never pass the largest offset, so their ends do not overflow.
bool ranges_overlap(std::int64_t a, std::int64_t a_length, std::int64_t b, std::int64_t b_length) {
  return a_length > 0 && b_length > 0 && a < b + b_length && b < a + a_length;
}

// A read oplock breaks to none; such a break needs no acknowledgement.
void complete_with_break(State& s, OpenFile& file) {
  auto pending = std::exchange(file.oplock, nullptr);
  REQUEST_OPLOCK_OUTPUT_BUFFER out{};
  out.StructureVersion = REQUEST_OPLOCK_CURRENT_VERSION;
  out.StructureLength = sizeof(out);
  out.OriginalOplockLevel = pending->level;
  out.NewOplockLevel = 0;
  std::memcpy(pending->output, &out, sizeof(out));
  finish_overlapped(s, *pending->overlapped, STATUS_SUCCESS, sizeof(out));
}

}  // namespace

void finish_overlapped(State& s, OVERLAPPED& overlapped, NTSTATUS status, DWORD transferred) {
  overlapped.Internal = static_cast<ULONG_PTR>(static_cast<std::uint32_t>(status));
  overlapped.InternalHigh = transferred;
  if (HandleEntry* event = find_handle(s, overlapped.hEvent); event && event->kind == HandleEntry::Kind::event) {
    *event->signalled = true;
  }
  s.changed.notify_all();
}

BOOL request_oplock(State&, OpenFile& file, const void* input, DWORD input_size, void* output, DWORD output_size,
                    OVERLAPPED* overlapped) {
  REQUEST_OPLOCK_INPUT_BUFFER in{};
  if (input == nullptr || input_size < sizeof(in) || output == nullptr ||
      output_size < sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER)) {
    return refuse(ERROR_INVALID_PARAMETER);
  }
  std::memcpy(&in, input, sizeof(in));
  if (in.StructureVersion != REQUEST_OPLOCK_CURRENT_VERSION || in.StructureLength != sizeof(in) ||
      !(in.Flags & REQUEST_OPLOCK_INPUT_FLAG_REQUEST)) {
    return refuse(ERROR_INVALID_PARAMETER);
  }
  // Only read (and read-handle) oplocks are modelled, and only as
  // overlapped requests: a synchronous one would block the caller until a
  // break, which nothing here needs.
  if ((in.RequestedOplockLevel & ~(OPLOCK_LEVEL_CACHE_READ | OPLOCK_LEVEL_CACHE_HANDLE)) != 0 ||
      !(in.RequestedOplockLevel & OPLOCK_LEVEL_CACHE_READ)) {
    return refuse(ERROR_NOT_SUPPORTED);
  }
  if (overlapped == nullptr) return refuse(ERROR_INVALID_PARAMETER);
  if (!file.node || file.node->directory) return refuse(ERROR_INVALID_PARAMETER);
  // Another handle's write access alone does not stand in the way: its
  // first write breaks the oplock.
  if (file.oplock) return refuse(ERROR_OPLOCK_NOT_GRANTED);
  auto pending = std::make_shared<PendingOplock>();
  pending->overlapped = overlapped;
  pending->output = output;
  pending->output_size = output_size;
  pending->level = in.RequestedOplockLevel;
  overlapped->Internal = static_cast<ULONG_PTR>(STATUS_PENDING);
  overlapped->InternalHigh = 0;
  file.oplock = std::move(pending);
  return refuse(ERROR_IO_PENDING);
}

void break_read_oplocks(State& s, const std::shared_ptr<Node>& node, const OpenFile* actor) {
  std::vector<std::shared_ptr<OpenFile>> unreferenced;
  for (auto& [value, entry] : s.handles) {
    if (entry.kind != HandleEntry::Kind::file || !entry.file || entry.file.get() == actor || entry.file->node != node)
      continue;
    OpenFile& other = *entry.file;
    if (other.oplock) complete_with_break(s, other);
    if (other.protection != OpenFile::Protection::none && !other.protected_broken) {
      other.protected_broken = true;
      if (other.references == 0) unreferenced.push_back(entry.file);
    }
  }
  for (const auto& file : unreferenced) close_broken_protected(s, *file);
}

bool break_handle_oplocks(State& s, const std::shared_ptr<Node>& node, ACCESS_MASK access) {
  if (!(access & kBreaksHandleCaching)) return true;
  std::vector<std::shared_ptr<OpenFile>> holders;
  for (auto& [value, entry] : s.handles) {
    if (entry.kind == HandleEntry::Kind::file && entry.file && entry.file->node == node &&
        entry.file->protection == OpenFile::Protection::read_handle) {
      holders.push_back(entry.file);
    }
  }
  if (holders.empty()) return true;
  for (const auto& holder : holders) {
    holder->protected_broken = true;
    if (holder->references == 0) close_broken_protected(s, *holder);
  }
  auto closed = [&] {
    return std::all_of(holders.begin(), holders.end(), [](const auto& h) { return h->fd < 0; });
  };
  if (closed()) return true;
  // The caller holds the state lock (through whichever guard): wait on it
  // without taking it over.
  std::unique_lock<std::mutex> lock(s.mu, std::adopt_lock);
  const bool done = s.changed.wait_for(lock, kOwnerPatience, closed);
  lock.release();
  return done;
}

void close_broken_protected(State& s, OpenFile& file) {
  for (auto it = s.handles.begin(); it != s.handles.end(); ++it) {
    if (it->second.kind != HandleEntry::Kind::file || it->second.file.get() != &file) continue;
    auto owned = it->second.file;
    s.handles.erase(it);
    close_open_file(s, *owned);
    s.changed.notify_all();
    return;
  }
}

bool range_locked(const State& s, const OpenFile& file, std::int64_t offset, std::int64_t length, bool write) {
  for (const auto& [value, entry] : s.handles) {
    if (!entry.file || entry.file->node != file.node) continue;
    const bool own = entry.file.get() == &file;
    for (const auto& lock : entry.file->locks) {
      if (!ranges_overlap(offset, length, lock.offset, lock.length)) continue;
      // An exclusive lock denies every other handle; a shared one denies
      // writes to all, its owner included.
      if (lock.exclusive ? !own : write) return true;
    }
  }
  return false;
}

bool cancel_oplock(State& s, OpenFile& file, const OVERLAPPED* overlapped) {
  if (!file.oplock || (overlapped != nullptr && overlapped != file.oplock->overlapped)) return false;
  auto pending = std::exchange(file.oplock, nullptr);
  finish_overlapped(s, *pending->overlapped, STATUS_CANCELLED, 0);
  return true;
}

void end_oplock_on_close(State& s, OpenFile& file) { cancel_oplock(s, file, nullptr); }

std::size_t pending_oplocks() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return static_cast<std::size_t>(std::count_if(s.handles.begin(), s.handles.end(), [](const auto& item) {
    return item.second.file && item.second.file->oplock;
  }));
}

std::size_t complete_oplock(std::u16string_view path, std::span<const std::uint8_t> output, DWORD transferred,
                            NTSTATUS status) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto where = locate(s, path);
  if (!where || !where->exists) return 0;
  auto node = node_for(s, *where->volume, where->rel());
  std::size_t completed = 0;
  for (auto& [value, entry] : s.handles) {
    if (!entry.file || entry.file->node != node || !entry.file->oplock) continue;
    auto pending = std::exchange(entry.file->oplock, nullptr);
    std::memcpy(pending->output, output.data(), std::min<std::size_t>(output.size(), pending->output_size));
    finish_overlapped(s, *pending->overlapped, status, transferred);
    ++completed;
  }
  return completed;
}

}  // namespace velmora::winsim

namespace velmora::win {

namespace {
// What GetCurrentThread gives: a value that means "this thread".
const HANDLE current_thread_pseudo = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-2));
}  // namespace

HANDLE GetCurrentThread() { return current_thread_pseudo; }

namespace {

std::int64_t lock_offset(const OVERLAPPED& at) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(at.u.s.OffsetHigh) << 32) | at.u.s.Offset);
}

// The locked length, cut where the range would pass the largest offset (a
// lock of every possible byte asks for 2^64 - 1 of them).
std::int64_t lock_length(std::int64_t offset, DWORD low, DWORD high) {
  const std::uint64_t asked = (static_cast<std::uint64_t>(high) << 32) | low;
  const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - offset);
  return static_cast<std::int64_t>(std::min(asked, room));
}

}  // namespace

BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD length_low, DWORD length_high,
                LPOVERLAPPED overlapped) {
  using winsim::OpenFile;
  winsim::State& s = winsim::state();
  std::lock_guard lock(s.mu);
  auto open = winsim::file_of(s, file);
  if (!open || !open->node) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (reserved != 0 || overlapped == nullptr || open->node->directory || lock_offset(*overlapped) < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::int64_t offset = lock_offset(*overlapped);
  const std::int64_t length = lock_length(offset, length_low, length_high);
  if (length == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const bool exclusive = (flags & LOCKFILE_EXCLUSIVE_LOCK) != 0;
  for (const auto& [value, entry] : s.handles) {
    if (!entry.file || entry.file->node != open->node) continue;
    for (const auto& held : entry.file->locks) {
      if (!winsim::ranges_overlap(offset, length, held.offset, held.length)) continue;
      // Shared locks overlap each other, and a handle's own exclusive one.
      // A request that would have to wait is refused here: nothing in the
      // simulator waits on a range.
      if (exclusive || (held.exclusive && entry.file != open)) {
        SetLastError(ERROR_LOCK_VIOLATION);
        return FALSE;
      }
    }
  }
  open->locks.push_back(OpenFile::RangeLock{offset, length, exclusive});
  winsim::break_read_oplocks(s, open->node, open.get());
  winsim::finish_overlapped(s, *overlapped, STATUS_SUCCESS, 0);
  return TRUE;
}

BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD length_low, DWORD length_high, LPOVERLAPPED overlapped) {
  winsim::State& s = winsim::state();
  std::lock_guard lock(s.mu);
  auto open = winsim::file_of(s, file);
  if (!open || !open->node) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (reserved != 0 || overlapped == nullptr || lock_offset(*overlapped) < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::int64_t offset = lock_offset(*overlapped);
  const std::int64_t length = lock_length(offset, length_low, length_high);
  // Only a range exactly as it was locked unlocks.
  auto it = std::find_if(open->locks.begin(), open->locks.end(),
                         [&](const auto& held) { return held.offset == offset && held.length == length; });
  if (it == open->locks.end()) {
    SetLastError(ERROR_NOT_LOCKED);
    return FALSE;
  }
  open->locks.erase(it);
  return TRUE;
}

HRESULT SetThreadDescription(HANDLE thread, PCWSTR description) {
  if (thread != current_thread_pseudo || description == nullptr) return E_INVALIDARG;
  // Linux keeps 15 bytes of a thread's name; the rest is cut.
  std::string name;
  for (const WCHAR* c = description; *c != 0 && name.size() < 15; ++c) name.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
  ::pthread_setname_np(::pthread_self(), name.c_str());
  return S_OK;
}

}  // namespace velmora::win
