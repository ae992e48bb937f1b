#pragma once

// Test side of the oplock model: how many requests are pending, and a
// completion with hand-made output for replies the platform might give.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "src/raw/api/api.h"

namespace velmora::winsim {

std::size_t pending_oplocks();
// Completes the pending oplock request of every handle of the item at
// `path` with `output` (copied as far as it fits), `transferred` bytes and
// `status`; the number of requests completed.
std::size_t complete_oplock(std::u16string_view path, std::span<const std::uint8_t> output,
                            win::DWORD transferred, win::NTSTATUS status);

}  // namespace velmora::winsim
