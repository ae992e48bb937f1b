#pragma once

// The proof that a caller is the current writer of a sync root. Fences are
// compared as a whole; rows that record one keep its four words apart.

#include <cstdint>

namespace velmora::core {

struct WriterFence {
  std::uint64_t provider = 0;
  std::uint64_t session = 0;
  std::uint64_t membership = 0;
  std::uint64_t authority = 0;  // the root's authority generation

  friend bool operator==(const WriterFence&, const WriterFence&) = default;
};

}  // namespace velmora::core
