#include "store/operation_store/journal_attempts.h"

#include <gtest/gtest.h>

#include <string>

#include "store/observations/namespace_echo_chain.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// The rename "ns-mut-1" handed off from the plan "ns-plan-1", not yet
// started: its attempt 0 waits and its source echo is untouched.
Chain waiting_rename() {
  Chain chain(false, true);
  chain.target_number = "0";
  chain.target_state = "'pending'";
  chain.target_lease = "NULL";
  chain.target_started = "NULL";
  chain.target_finished = "NULL";
  return chain;
}

class JournalHandoffClaim : public NamespaceEchoChainTest {
 protected:
  std::expected<std::optional<core::LeasedOperation>, core::StoreError> claim_rename() {
    return core::claim_namespace_rename_or_move(store(), as_root("root-a"), as_operation("ns-mut-1"), 3000);
  }
};

TEST_F(JournalHandoffClaim, a_handed_off_rename_is_claimed_while_its_echo_is_untouched) {
  seed();
  run(waiting_rename().sql());
  auto claimed = claim_rename();
  ASSERT_TRUE(claimed) << claimed.error().describe();
  ASSERT_TRUE(*claimed);
  EXPECT_EQ((*claimed)->attempt_number, 1);
  EXPECT_EQ((*claimed)->lease_generation, 1);
  EXPECT_EQ((*claimed)->definition.intent(), core::OperationIntent::rename_remote_item);
}

struct Refusal {
  const char* name;
  const char* change;
};

class JournalHandoffRefusal : public JournalHandoffClaim, public ::testing::WithParamInterface<Refusal> {};

TEST_P(JournalHandoffRefusal, anything_but_the_exact_handoff_is_not_claimed) {
  seed();
  run(waiting_rename().sql());
  run(GetParam().change);
  const std::string before = snapshot();
  auto claimed = claim_rename();
  ASSERT_TRUE(claimed) << claimed.error().describe();
  EXPECT_FALSE(*claimed);
  EXPECT_EQ(snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalHandoffRefusal,
    ::testing::Values(
        Refusal{"answered", "UPDATE mutation_echo_expectations SET response_state='responded'"},
        Refusal{"other_authority", "UPDATE root_authority_state SET active_authority_generation=NULL"},
        Refusal{"other_revision", "DROP TRIGGER operation_tasks_immutable; "
                                  "UPDATE operation_tasks SET expected_revision=8 WHERE operation_id='ns-mut-1'"},
        Refusal{"background_lane", "DROP TRIGGER operation_tasks_immutable; "
                                   "UPDATE operation_tasks SET priority='p4_background' WHERE operation_id='ns-mut-1'"}),
    [](const ::testing::TestParamInfo<Refusal>& param) { return std::string(param.param.name); });

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
