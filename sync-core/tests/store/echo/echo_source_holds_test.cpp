#include "store/echo/echo_source_holds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/echo/same_content_fixture.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// The fixture's writer echo "up-1", acknowledged natively at USN 500 and
// applied: the item holds revision 9 resident, and the file (dirty again
// since, at USN 600) still stands on that base, which the echo's own plan
// names.
class EchoSourceHoldsTest : public SameContentProofTest {
 protected:
  void SetUp() override {
    SameContentProofTest::SetUp();
    seed_same_content();
    writer_echo("{\"payload\":{\"LocalMutationPlanV1\":{\"base\":{\"revision\":9,\"content_version\":3,"
                "\"fingerprint\":\"" + same_hash + "\"}}}}");
    run("INSERT INTO native_echo_acknowledgements VALUES ('root-a','up-1','acknowledged',500,1,0);"
        "UPDATE item_runtime_states SET applied_revision=9,content_presence='resident',content_version=3,"
        "content_bound_revision=9,content_fingerprint='" + same_hash + "' WHERE item_id='item-1';");
  }

  std::expected<bool, core::StoreError> holds(const core::EchoSourceMode& mode = core::echo_source_mode::Any{},
                                              const char* operation = "up-1") {
    const std::string before = snapshot();
    auto r = core::echo_source_placement_holds(store(), as_root("root-a"), operation, mode);
    EXPECT_EQ(snapshot(), before);
    return r;
  }
};

TEST_F(EchoSourceHoldsTest, an_acknowledged_echo_on_the_dirty_files_base_is_its_source) {
  auto r = holds();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_TRUE(*r);
  // Every other form first wants the echo's namespace hand-off settled; a
  // content upload has none.
  for (const core::EchoSourceMode& mode :
       {core::EchoSourceMode(core::echo_source_mode::Replaced{}),
        core::EchoSourceMode(core::echo_source_mode::Proposal{"p-1", "ev-2"}),
        core::EchoSourceMode(core::echo_source_mode::Explicit{false, "p-1", "ev-2"})}) {
    auto other = holds(mode);
    ASSERT_TRUE(other) << other.error().describe();
    EXPECT_FALSE(*other);
  }
}

TEST_F(EchoSourceHoldsTest, anything_not_standing_on_the_echo_breaks_it) {
  const std::string object = " WHERE local_object_id=" + x(object_id_hex);
  struct Case {
    const char* name;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"not acknowledged", "UPDATE native_echo_acknowledgements SET ack_state='pending',ack_usn=NULL"},
      {"acknowledged after the link was validated", "UPDATE native_echo_acknowledgements SET ack_usn=501"},
      {"the file is clean", "UPDATE local_objects SET dirty_state='clean'" + object},
      {"the tree moved on", "UPDATE sync_tree_items SET revision=10 WHERE item_id='item-1'"},
      {"the content is not resident",
       "UPDATE item_runtime_states SET content_presence='partially_resident' WHERE item_id='item-1'"},
      {"the latest change was planned",
       "UPDATE local_observation_journal SET status='planned',planned_operation_id='up-1' WHERE event_id='ev-2'"},
      {"another registration", "UPDATE sync_root_platforms SET provider_registration_version=9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT scene; DROP TRIGGER native_echo_ack_immutable;");
    ASSERT_TRUE(*holds());
    run(c.change);
    auto r = holds();
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_FALSE(*r);
    run("ROLLBACK TO scene; RELEASE scene");
  }
}

TEST_F(EchoSourceHoldsTest, a_missing_echo_is_a_read_failure) {
  auto r = holds(core::echo_source_mode::Any{}, "up-9");
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is_database()) << r.error().describe();
  EXPECT_EQ(r.error().database.operation, core::StoreOperation::load);
  EXPECT_EQ(r.error().database.kind, core::StoreErrorKind::sqlite);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
