#pragma once

#include <stdexcept>

namespace velmora::windows {

// A broken invariant of the Windows layer. It is a programming error, never
// bad input: the operation that meets it ends by unwinding, and a platform
// callback wrapper catches it and refuses the callback, so no failure ever
// crosses into the platform.
class BrokenInvariant : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void broken_invariant(const char* message);

inline void ensure(bool condition, const char* message) {
  if (!condition) broken_invariant(message);
}

}  // namespace velmora::windows
