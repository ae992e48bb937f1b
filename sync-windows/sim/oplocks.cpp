#include "sim/oplocks.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "sim/oplock_driver.h"

namespace velmora::winsim {

using namespace win;

namespace {

constexpr ACCESS_MASK kWriteData = FILE_WRITE_DATA | FILE_APPEND_DATA;

BOOL refuse(DWORD code) {
  SetLastError(code);
  return FALSE;
}

bool other_writer(State& s, const OpenFile& file) {
  for (const auto& [value, entry] : s.handles) {
    if (entry.file && entry.file.get() != &file && entry.file->node == file.node &&
        (entry.file->access & kWriteData)) {
      return true;
    }
  }
  return false;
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

BOOL request_oplock(State& s, OpenFile& file, const void* input, DWORD input_size, void* output, DWORD output_size,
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
  if (file.oplock || other_writer(s, file)) return refuse(ERROR_OPLOCK_NOT_GRANTED);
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

void break_read_oplocks(State& s, const std::shared_ptr<Node>& node, const OpenFile* opener) {
  for (auto& [value, entry] : s.handles) {
    if (entry.file && entry.file.get() != opener && entry.file->node == node && entry.file->oplock) {
      complete_with_break(s, *entry.file);
    }
  }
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

HRESULT SetThreadDescription(HANDLE thread, PCWSTR description) {
  if (thread != current_thread_pseudo || description == nullptr) return E_INVALIDARG;
  // Linux keeps 15 bytes of a thread's name; the rest is cut.
  std::string name;
  for (const WCHAR* c = description; *c != 0 && name.size() < 15; ++c) name.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
  ::pthread_setname_np(::pthread_self(), name.c_str());
  return S_OK;
}

}  // namespace velmora::win
