#include "reconciler/native_echo_ack_blocking.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/db/sql.h"
#include "support/checked_keys.h"
#include "support/reconciler_test.h"
#include "support/schema_db.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_operation;
using test::as_root;

// Acknowledgement rows alone: their echo expectations are not what blocking
// looks at, so the seed leaves foreign keys aside.
class NativeEchoAckBlockingTest : public test::ReconcilerTest {
 protected:
  void SetUp() override {
    ReconcilerTest::SetUp();
    seed_unchecked(R"sql(
INSERT INTO native_echo_acknowledgements(root_key, operation_id, ack_state, ack_usn, attempt_count)
VALUES ('root-a', 'op-pending', 'pending', NULL, 0), ('root-a', 'op-done', 'acknowledged', 40, 1),
       ('root-b', 'op-pending', 'pending', NULL, 0);
)sql");
  }
  std::string row(std::string_view root, std::string_view op) {
    auto r = conn().query_single_row(
        "SELECT ack_state || '/' || quote(ack_usn) || '/' || attempt_count || '/' || native_effects_uncertain"
        " FROM native_echo_acknowledgements WHERE root_key=?1 AND operation_id=?2",
        {root, op}, [](const sql::Row& rw) { return rw.text(0); });
    return r ? *r : std::string("missing");
  }
};

TEST_F(NativeEchoAckBlockingTest, a_pending_acknowledgement_is_blocked_once_with_uncertain_effects) {
  rec().native_echo_ack_claims()[{"root-a", "op-pending"}] = {7, true, {}};
  rec().native_echo_ack_claims()[{"root-b", "op-pending"}] = {8, true, {}};
  auto& counter = *rec().store().change_counter();
  const std::uint64_t before = counter.value();

  ASSERT_TRUE(block_native_echo_ack(rec(), as_root("root-a"), as_operation("op-pending")).has_value());
  EXPECT_EQ(row("root-a", "op-pending"), "blocked/NULL/1/1");
  EXPECT_EQ(row("root-b", "op-pending"), "pending/NULL/0/0");
  EXPECT_EQ(rec().native_echo_ack_claims().count({"root-a", "op-pending"}), 0u);
  EXPECT_EQ(rec().native_echo_ack_claims().count({"root-b", "op-pending"}), 1u);

  // Dropping a claim announces nothing of its own: blocking with and without
  // a claim counts the same tracked write.
  const std::uint64_t with_claim = counter.value() - before;
  rec().native_echo_ack_claims().clear();
  const std::uint64_t before_unclaimed = counter.value();
  ASSERT_TRUE(block_native_echo_ack(rec(), as_root("root-b"), as_operation("op-pending")).has_value());
  EXPECT_EQ(counter.value() - before_unclaimed, with_claim);

  auto again = block_native_echo_ack(rec(), as_root("root-a"), as_operation("op-pending"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().category, StoreErrorCategory::invalid_input);
  EXPECT_EQ(row("root-a", "op-pending"), "blocked/NULL/1/1");
}

TEST_F(NativeEchoAckBlockingTest, an_acknowledgement_that_is_not_pending_is_refused_and_kept) {
  struct Case {
    const char* name;
    const char* operation;
  };
  for (const Case& c : {Case{"acknowledged", "op-done"}, Case{"missing", "op-none"}}) {
    SCOPED_TRACE(c.name);
    rec().native_echo_ack_claims()[{"root-a", c.operation}] = {3, false, {}};
    const std::string before = test::image(conn());
    auto r = block_native_echo_ack(rec(), as_root("root-a"), as_operation(c.operation));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input);
    EXPECT_EQ(test::image(conn()), before);
    EXPECT_EQ(rec().native_echo_ack_claims().count({"root-a", c.operation}), 0u) << "the claim goes first";
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
