#include "store/operation_tasks/settled_state_probes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/hydration/range_commit_fixture.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::SettledHydrationOutcome;

// The seeded hydration hyd-op-1 (attempt 1 under lease 5, started at 1000)
// ended at 1200.
class HydrationSettlementTest : public HydrationStoreTest {
 protected:
  void end_as(const std::string& state, const std::string& category) {
    run("UPDATE operation_attempts SET state='" + state + "',finished_unix_ms=1200,failure_category=" + category);
  }
  SettledHydrationOutcome outcome(std::optional<std::int64_t> finished = std::nullopt,
                                  const std::optional<core::HydratedLinkFacts>& link = std::nullopt,
                                  core::HydrationRequest target = request()) {
    auto r = core::settled_hydration_outcome(store(), as_root(hyd_root), target, finished, link);
    EXPECT_TRUE(r) << r.error().describe();
    return r ? *r : SettledHydrationOutcome::none;
  }
  static core::HydratedLinkFacts link_at(std::uint64_t usn) { return {file_key(), usn}; }
};

TEST_F(HydrationSettlementTest, a_finished_hydration_is_read_as_it_ended) {
  EXPECT_EQ(outcome(), SettledHydrationOutcome::none) << "still running";
  end_as("succeeded", "NULL");
  EXPECT_EQ(outcome(), SettledHydrationOutcome::succeeded);
  EXPECT_EQ(outcome(1200), SettledHydrationOutcome::succeeded);
  EXPECT_EQ(outcome(1199), SettledHydrationOutcome::none) << "a given finish time must be the attempt's";
  EXPECT_EQ(outcome(std::nullopt, link_at(50)), SettledHydrationOutcome::succeeded);
  EXPECT_EQ(outcome(std::nullopt, link_at(51)), SettledHydrationOutcome::none)
      << "the link moved on: not succeeded, and the latest attempt was not cancelled";
  add_local_object("dirty");
  EXPECT_EQ(outcome(std::nullopt, link_at(50)), SettledHydrationOutcome::none);

  auto unbound = request();
  unbound.operation_id.reset();
  EXPECT_EQ(outcome(std::nullopt, std::nullopt, unbound), SettledHydrationOutcome::none);
}

TEST_F(HydrationSettlementTest, a_lost_callback_is_cancelled_and_other_failures_are_not) {
  end_as("cancelled", "'callback_lost'");
  EXPECT_EQ(outcome(), SettledHydrationOutcome::cancelled);
  end_as("cancelled", "'local_cancelled'");
  EXPECT_EQ(outcome(), SettledHydrationOutcome::none);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
