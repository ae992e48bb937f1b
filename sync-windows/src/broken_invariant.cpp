#include "broken_invariant.h"

namespace velmora::windows {

void broken_invariant(const char* message) { throw BrokenInvariant(message); }

}  // namespace velmora::windows
