#include "raw/api/api.h"

#include <gtest/gtest.h>

namespace velmora::win {
namespace {
namespace VELMORA_UNITY_ID {

// This process's simulated Cloud Files library lacks exports from the start;
// the layer's table loader is run here once, in a process of its own.
TEST(TableAbsent, process_starts_without_the_complete_library) { SUCCEED(); }

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::win
