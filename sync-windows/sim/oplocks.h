#pragma once

// The simulator's oplock model: a read oplock is an overlapped
// FSCTL_REQUEST_OPLOCK that stays pending on its handle until a write (or a
// byte-range lock) through another handle breaks it, the request is
// cancelled or the handle closes; an open for writing alone breaks nothing.
// Writes made outside the simulator break nothing.
// Exclusive protected opens of the Cloud Files library hold a read-handle
// oplock, other protected opens a read oplock; byte-range locks live here
// too, since taking one breaks read oplocks. Everything here expects
// `state().mu` held.

#include "sim/state.h"

namespace velmora::winsim {

struct PendingOplock {
  win::OVERLAPPED* overlapped = nullptr;
  void* output = nullptr;
  win::DWORD output_size = 0;
  win::DWORD level = 0;
};

// DeviceIoControl(FSCTL_REQUEST_OPLOCK): FALSE with ERROR_IO_PENDING once
// granted; the Win32 error otherwise.
win::BOOL request_oplock(State& s, OpenFile& file, const void* input, win::DWORD input_size, void* output,
                         win::DWORD output_size, win::OVERLAPPED* overlapped);
// A write or a byte-range lock on `node` through `actor` (or a truncating
// open) breaks every read oplock other handles hold on it: pending oplock
// requests complete with the break, protected opens turn broken.
void break_read_oplocks(State& s, const std::shared_ptr<Node>& node, const OpenFile* actor);
// An open asking for `access` to `node` breaks the read-handle oplock of an
// exclusive protected open when it wants data, execute or delete access; the
// platform closes such a handle for its owner once no reference is held,
// and the open waits until then (with the lock released meanwhile). False
// when the owner kept its reference past the platform's patience.
bool break_handle_oplocks(State& s, const std::shared_ptr<Node>& node, win::ACCESS_MASK access);
// A broken protected open whose owner holds no reference: the platform
// closes its Win32 handle.
void close_broken_protected(State& s, OpenFile& file);
// Whether a read or write of [offset, offset + length) through `file` meets
// a byte-range lock that denies it.
bool range_locked(const State& s, const OpenFile& file, std::int64_t offset, std::int64_t length, bool write);
// CancelIoEx of a pending oplock request; false when there is none to cancel.
bool cancel_oplock(State& s, OpenFile& file, const win::OVERLAPPED* overlapped);
// The handle closes: a pending request ends as aborted.
void end_oplock_on_close(State& s, OpenFile& file);
// Sets an overlapped transfer's result and its event.
void finish_overlapped(State& s, win::OVERLAPPED& overlapped, win::NTSTATUS status, win::DWORD transferred);

}  // namespace velmora::winsim
