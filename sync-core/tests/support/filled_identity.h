#pragma once

// A 32-byte identity whose every byte is `fill`: distinct identities for tests
// that only need them to differ and to sort by their fill byte.

#include <cstdint>

namespace velmora::test {

template <class Identity>
Identity filled(std::uint8_t fill) {
  typename Identity::Bytes bytes;
  bytes.fill(fill);
  return Identity(bytes);
}

}  // namespace velmora::test
