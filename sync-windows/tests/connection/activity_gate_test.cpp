#include "connection/activity_gate.h"

#include <gtest/gtest.h>

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

TEST(ActivityGate, closes_only_when_idle_and_stays_closed) {
  const auto gate = ActivityGate::create();
  auto a = gate->try_enter();
  auto b = gate->try_enter();
  ASSERT_TRUE(a && b);
  gate->leave();
  EXPECT_FALSE(gate->close_if_idle());
  EXPECT_TRUE(gate->is_open());
  gate->leave();
  gate->leave();  // no holder left: stays at zero
  EXPECT_TRUE(gate->close_if_idle());
  EXPECT_FALSE(gate->is_open());
  EXPECT_FALSE(gate->try_enter());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
