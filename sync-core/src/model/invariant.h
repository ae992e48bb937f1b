#pragma once

#include <source_location>

namespace velmora::core {

// A broken internal invariant is a programming error: stop with the message
// rather than continue with bad state.
[[noreturn]] void invariant_failed(const char* message,
                                   std::source_location where = std::source_location::current());

inline void invariant(bool condition, const char* message,
                      std::source_location where = std::source_location::current()) {
  if (!condition) invariant_failed(message, where);
}

}  // namespace velmora::core
