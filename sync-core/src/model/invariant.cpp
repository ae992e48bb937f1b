#include "invariant.h"

#include <cstdio>
#include <cstdlib>

namespace velmora::core {

void invariant_failed(const char* message, std::source_location where) {
  std::fprintf(stderr, "invariant failed: %s (%s:%u)\n", message, where.file_name(),
               static_cast<unsigned>(where.line()));
  std::fflush(stderr);
  std::abort();
}

}  // namespace velmora::core
