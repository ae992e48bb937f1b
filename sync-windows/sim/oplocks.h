#pragma once

// The simulator's oplock model: a read oplock is an overlapped
// FSCTL_REQUEST_OPLOCK that stays pending on its handle until an open for
// writing made through the simulator breaks it, the request is cancelled or
// the handle closes. Opens made outside the simulator break nothing.
// Everything here expects `state().mu` held.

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
// An open with write access of `node` (not through `opener`) breaks every
// read oplock held on it.
void break_read_oplocks(State& s, const std::shared_ptr<Node>& node, const OpenFile* opener);
// CancelIoEx of a pending oplock request; false when there is none to cancel.
bool cancel_oplock(State& s, OpenFile& file, const win::OVERLAPPED* overlapped);
// The handle closes: a pending request ends as aborted.
void end_oplock_on_close(State& s, OpenFile& file);
// Sets an overlapped transfer's result and its event.
void finish_overlapped(State& s, win::OVERLAPPED& overlapped, win::NTSTATUS status, win::DWORD transferred);

}  // namespace velmora::winsim
