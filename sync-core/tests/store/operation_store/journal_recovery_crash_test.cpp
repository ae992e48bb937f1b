// A crash at each step of a remote mutation's road, followed by a restart
// and recovery: the rename is never sent again once it may have reached the
// service, its receipt is never dropped, and recovering twice changes
// nothing more.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "store/operation_store/held_back_rename_fixture.h"
#include "store/operation_store/journal_echo_settlement.h"
#include "store/operation_store/journal_attempts.h"
#include "store/operation_store/journal_receipts.h"
#include "store/operation_store/journal_recovery.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

class MutationCrashRecovery : public HeldBackRenameTest {
 public:
  // The rename as its claim leaves it: attempt 1 running under lease 5.
  void claimed() { write("'running'", "NULL"); }

  void acknowledge() {
    auto r = core::record_namespace_mutation_acknowledgement(store(), as_root("root-a"), acknowledged_rename_request());
    ASSERT_TRUE(r) << r.error().describe();
  }

  // The rename's echo came back and reconciled its receipt, and the echo
  // code closed the rename.
  void settled() {
    run("UPDATE mutation_echo_expectations SET echo_state='echoed', authoritative_echo_revision=9 "
        "WHERE operation_id='" + plan_id() + "';"
        "UPDATE mutation_receipts SET state='reconciled', authoritative_echo_revision=9 "
        "WHERE operation_id='ns-mut-1';");
    auto r = core::settle_echoed_operation(store(), as_root("root-a"), as_operation("ns-mut-1"), 3000);
    ASSERT_TRUE(r) << r.error().describe();
    ASSERT_TRUE(r->committed);
  }

  void recover() {
    auto r = core::recover_interrupted_attempts(store(), as_root("root-a"), core::RecoveryScope::all);
    ASSERT_TRUE(r) << r.error().describe();
  }

  // The rename's latest attempt and its receipt, if any.
  std::string rename_state() {
    return attempt("ns-mut-1", 1) + "|" +
           text("SELECT COALESCE((SELECT state FROM mutation_receipts WHERE operation_id='ns-mut-1'),'-')");
  }
};

TEST_F(MutationCrashRecovery, each_crash_point_reopens_to_a_state_that_sends_nothing_twice) {
  struct Case {
    const char* name;
    std::function<void(MutationCrashRecovery&)> road;
    const char* after;  // attempt 1 state|category|lease|receipt state
  };
  const Case cases[] = {
      // Whether the request left before the crash is unknown: the rename waits
      // for its echo rather than being sent again.
      {"after the claim", [](MutationCrashRecovery& t) { t.claimed(); }, "blocked|reconcile_mutation|5|-"},
      // The call writes nothing until its answer is recorded.
      {"after the remote call, before its receipt", [](MutationCrashRecovery& t) { t.claimed(); },
       "blocked|reconcile_mutation|5|-"},
      {"after the receipt, before settlement",
       [](MutationCrashRecovery& t) {
         t.claimed();
         t.acknowledge();
       },
       "blocked|reconcile_mutation|5|acknowledged"},
      {"after settlement",
       [](MutationCrashRecovery& t) {
         t.claimed();
         t.acknowledge();
         t.settled();
       },
       "succeeded|-|5|reconciled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_store();
    c.road(*this);
    reopen_unless_unproven();
    // A store this program wrote must open again at every stop point; one
    // that does not fails its case and the table goes on with the next.
    if (!is_open()) {
      ADD_FAILURE() << "the store did not open again";
      continue;
    }
    recover();
    EXPECT_EQ(rename_state(), c.after);
    const std::string recovered = snapshot();
    recover();
    EXPECT_EQ(snapshot(), recovered);
    // Nothing hands the rename to an executor again.
    auto claim = core::claim_operation_in_transaction(store(), as_root("root-a"), as_operation("ns-mut-1"), 9000);
    ASSERT_TRUE(claim) << claim.error().describe();
    EXPECT_FALSE(claim->has_value());
    // A late answer of the service is recorded once, never as a second receipt.
    if (std::string(c.after).ends_with("acknowledged")) {
      auto again =
          core::record_namespace_mutation_acknowledgement(store(), as_root("root-a"), acknowledged_rename_request());
      ASSERT_TRUE(again) << again.error().describe();
      EXPECT_EQ(*again, core::OutcomeCommitResult::unchanged());
    }
    EXPECT_EQ(rename_state(), c.after);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
