#include "reconciler/local_planning_entries.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"
#include "support/reconciler_test.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

constexpr core::ReconcilerWriterPair writer{1, 2};

class LocalPlanningEntriesTest : public ReconcilerTest {
 protected:
  void SetUp() override {
    ReconcilerTest::SetUp();
    exec(root_authority_rows());
  }
};

TEST_F(LocalPlanningEntriesTest, every_root_entry_refuses_while_no_root_is_configured) {
  const std::string before = image(conn());
  auto claim = core::claim_directory_delete_cancellation(rec(), "del-1", std::nullopt, writer);
  ASSERT_FALSE(claim);
  EXPECT_EQ(core::word(claim.error()), "reconcile_root_not_configured");
  auto dispatch = core::dispatch_local_mutation_plan(rec(), "plan-1");
  ASSERT_FALSE(dispatch);
  EXPECT_EQ(core::word(dispatch.error()), "reconcile_root_not_configured");
  auto recorded = core::record_observed_deletes(rec(), {}, core::ObservedDeleteBatch{});
  ASSERT_FALSE(recorded);
  EXPECT_EQ(core::word(recorded.error()), "reconcile_root_not_configured");
  auto pass = core::begin_observed_delete_pass(rec(), 1);
  ASSERT_FALSE(pass);
  EXPECT_EQ(core::word(pass.error()), "reconcile_root_not_configured");
  EXPECT_EQ(image(conn()), before);
}

TEST_F(LocalPlanningEntriesTest, with_a_root_each_entry_reaches_its_store_routine_for_that_root) {
  rec().set_configured_root(as_root("root-a"));
  // No such task: the dispatch's own refusal, not the root's.
  auto dispatch = core::dispatch_local_mutation_plan(rec(), "plan-1");
  ASSERT_FALSE(dispatch);
  EXPECT_NE(core::word(dispatch.error()), "reconcile_root_not_configured");

  auto claim = core::claim_directory_delete_cancellation(rec(), "", std::nullopt, writer);
  ASSERT_FALSE(claim);
  EXPECT_EQ(core::word(claim.error()), "invalid_input");

  auto pass = core::begin_observed_delete_pass(rec(), 1);
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->root_key.view(), "root-a");
  core::ObservedDeletePass other = *pass;
  other.ready = true;
  other.root_key = as_root("root-b");
  auto foreign = core::commit_observed_delete_pass(rec(), other);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(core::word(foreign.error()), "invalid_input");
}

TEST_F(LocalPlanningEntriesTest, a_preservation_outcome_is_bound_to_this_run) {
  core::PreservationWorkOutcome outcome{{core::PreservationRequestForm::registration, std::nullopt, {}, 1,
                                         rec().instance_token()},
                                        core::NotPerformed{1}};
  auto own = core::route_preservation_work_outcome(rec(), outcome);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->disposition, 7);
  outcome.request.instance_token[0] ^= 1;
  auto foreign = core::route_preservation_work_outcome(rec(), outcome);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, core::PreservationOutcomeErrorKind::instance_mismatch);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
