#include "store/operation_tasks/upload_supersession.h"

#include <gtest/gtest.h>

#include <string>

#include "store/observations/namespace_echo_chain.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

class NamespaceEchoHandoffTest : public NamespaceEchoChainTest {
 protected:
  bool proven(bool target_succeeded) {
    auto r = core::namespace_echo_handoff_proven(store(), as_root("root-a"), as_operation("ns-plan-1"),
                                                 target_succeeded);
    EXPECT_TRUE(r.has_value()) << r.error().describe();
    return r.value_or(false);
  }
};

TEST_F(NamespaceEchoHandoffTest, a_running_rename_is_proven_only_while_in_progress_is_asked) {
  with_chain(Chain(false, false), [&] {
    EXPECT_FALSE(proven(true));
    EXPECT_TRUE(proven(false));
  });
  with_chain(Chain(true, false), [&] {
    EXPECT_TRUE(proven(true));
    EXPECT_FALSE(proven(false));
  });
}

TEST_F(NamespaceEchoHandoffTest, a_stored_receipt_or_an_echo_still_in_flight_is_no_proof) {
  with_chain(Chain(true, false),
             "INSERT INTO mutation_receipts(root_key,operation_id,client_mutation_id,request_fingerprint,state) "
             "VALUES ('root-a','ns-mut-1','cm','rf','reconciled');",
             [&] { EXPECT_FALSE(proven(true)); });
  with_chain(Chain(true, true), [&] { EXPECT_FALSE(proven(true)); });
  // Another operation, or another root, has no echo to prove.
  with_chain(Chain(true, false), [&] {
    auto other = core::namespace_echo_handoff_proven(store(), as_root("root-a"), as_operation("ns-mut-1"), true);
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(*other);
  });
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
