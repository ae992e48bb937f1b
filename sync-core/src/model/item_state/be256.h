#pragma once

// Order-independent sums of 32-byte digests. The file-identity layer of the
// Windows component uses the same arithmetic for its directory digests.

#include "model/digest.h"

namespace velmora::core {

// Adds `value` into `sum`, both read as unsigned 256-bit big-endian integers,
// modulo 2^256: the carry runs from the last byte towards the first and a
// carry out of the first byte is dropped.
void wrapping_add_be256(Digest32& sum, const Digest32& value) noexcept;

}  // namespace velmora::core
