// The settled-upload proof on its own: what may stand in for the native
// acknowledgement, and which snapshot states each text accepts. Built on
// the deduplicated upload "op-4" of the bind fixture, without its bind
// obligation.

#include "store/roots/settled_update_echo_proof.h"

#include <gtest/gtest.h>

#include <string>

#include "store/operation_tasks/replacement_bind_fixture.h"
#include "support/statement_shapes.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

class SettledUpdateEchoProof : public ReplacementBindStoreTest {
 protected:
  void fresh(const std::string& change) {
    reset();
    exec("DROP TRIGGER stable_content_snapshots_immutable; DROP TRIGGER native_echo_ack_immutable;"
         "DELETE FROM local_replacement_bind_obligations; DELETE FROM local_replacement_lanes;" +
         change);
  }
};

TEST_F(SettledUpdateEchoProof, texts_compile_to_their_parameters_and_columns) {
  const StatementShape cases[] = {
      {"stable snapshot", core::echo_proof_sql::settled_file_update_echo, 5, 5},
      {"stable or superseded snapshot", core::echo_proof_sql::settled_file_update_echo_superseded, 5, 5},
  };
  expect_statement_shapes(conn(), cases);
  // The two texts differ in the one snapshot condition only.
  std::string stable(core::echo_proof_sql::settled_file_update_echo);
  const std::string condition = "snapshot.snapshot_state='stable'";
  ASSERT_EQ(stable.find(condition), stable.rfind(condition));
  stable.replace(stable.find(condition), condition.size(), "snapshot.snapshot_state IN ('stable','superseded')");
  EXPECT_EQ(stable, core::echo_proof_sql::settled_file_update_echo_superseded);
}

TEST_F(SettledUpdateEchoProof, waivers_stand_in_for_the_acknowledgement_only_with_the_plan_proof) {
  const std::string acknowledged = "INSERT INTO native_echo_acknowledgements VALUES ('root-a','op-4','acknowledged',3,1,0);";
  const std::string pending = "INSERT INTO native_echo_acknowledgements VALUES ('root-a','op-4','pending',NULL,0,0);";
  const std::string blocked = "INSERT INTO native_echo_acknowledgements VALUES ('root-a','op-4','blocked',NULL,2,0);";
  const std::string uncertain = "INSERT INTO native_echo_acknowledgements VALUES ('root-a','op-4','blocked',NULL,2,1);";
  struct Case {
    const char* name;
    std::string change;
    core::SettledEchoWaivers waivers;
    bool superseded_counts;
    bool proven;
  };
  using W = core::SettledEchoWaivers;
  const Case cases[] = {
      {"acknowledged, no waiver", acknowledged, W{}, false, true},
      {"no acknowledgement, no waiver", "", W{}, false, false},
      {"no acknowledgement waived, plan not proven", "", W{true, false, false}, false, false},
      {"no acknowledgement waived with the plan proof", "", W{true, false, true}, false, true},
      {"a waiting acknowledgement does not stand for none", "", W{false, true, true}, false, false},
      {"pending acknowledgement waived with the plan proof", pending, W{false, true, true}, false, true},
      {"pending acknowledgement waived, plan not proven", pending, W{false, true, false}, false, false},
      {"an acknowledgement row is not a missing one", pending, W{true, false, true}, false, false},
      {"blocked after attempts, waived", blocked, W{false, true, true}, false, true},
      {"blocked with native effects in doubt", uncertain, W{false, true, true}, false, false},
      {"superseded snapshot, stable text",
       acknowledged + "UPDATE stable_content_snapshots SET snapshot_state='superseded';", W{}, false, false},
      {"superseded snapshot, widened text",
       acknowledged + "UPDATE stable_content_snapshots SET snapshot_state='superseded';", W{}, true, true},
      {"released snapshot, widened text",
       acknowledged + "UPDATE stable_content_snapshots SET snapshot_state='released';", W{}, true, false},
      {"latest attempt under lease 0", acknowledged + "UPDATE operation_attempts SET lease_generation=0;", W{},
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(c.change);
    const std::string before = tables();
    auto facts = core::find_settled_file_update_echo(store(), as_root("root-a"), as_operation("op-4"), c.waivers,
                                                     c.superseded_counts);
    ASSERT_TRUE(facts) << facts.error().describe();
    EXPECT_EQ(facts->has_value(), c.proven);
    if (*facts) {
      EXPECT_EQ((*facts)->sequence, 1);
      EXPECT_EQ((*facts)->authoritative_echo_revision, 4);
      EXPECT_EQ((*facts)->content_version, 2);
    }
    EXPECT_EQ(tables(), before);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
