#include "store/roots/observation_sequence.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "store/roots/delete_journal_rows.h"
#include "support/checked_keys.h"
#include "support/filled_identity.h"
#include "support/schema_db.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::journal_entry;
using Kind = ObservationSequenceKind;

const LocalObjectId settled_file = test::filled<LocalObjectId>(0x0a);

class NextObservationSequence : public test::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    exec(test::settled_callback_rows());
  }
};

// What lies above the accounted-for sequence 7 decides where the next entry
// goes: nothing, only called-off deletes, a pending accepted delete on top
// of them, or anything else.
TEST_F(NextObservationSequence, entries_above_the_floor_decide_the_outcome) {
  struct Case {
    const char* name;
    std::string rows;
    ObservationSequenceOutcome expected;
  };
  const Case cases[] = {
      {"nothing above", "", {Kind::current, 0}},
      {"the journal ends at the floor", journal_entry(7, "settled", std::nullopt), {Kind::current, 0}},
      {"called-off deletes above",
       journal_entry(8, "settled", "cancelled") + journal_entry(9, "suppressed", "cancelled"),
       {Kind::after_cancelled_deletes, 10}},
      {"a pending accepted delete on top of called-off ones",
       journal_entry(8, "settled", "cancelled") + journal_entry(9, "pending", "pending"),
       {Kind::at_pending_delete, 9}},
      {"a pending accepted delete right above", journal_entry(8, "pending", "pending"), {Kind::at_pending_delete, 8}},
      {"a pending delete not yet accepted", journal_entry(8, "pending", "pending", "pending"), {Kind::blocked, 0}},
      {"a scan entry above", journal_entry(8, "settled", std::nullopt), {Kind::blocked, 0}},
      {"a scan entry below a pending delete",
       journal_entry(8, "settled", std::nullopt) + journal_entry(9, "pending", "pending"), {Kind::blocked, 0}},
  };
  const RootKey root = test::as_root("root-a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("SAVEPOINT c;" + c.rows);
    const std::string before = test::image(conn());
    auto outcome = next_observation_sequence(store(), root, settled_file, 7);
    ASSERT_TRUE(outcome) << outcome.error().describe();
    EXPECT_EQ(outcome->kind, c.expected.kind);
    if (c.expected.kind == Kind::after_cancelled_deletes || c.expected.kind == Kind::at_pending_delete) {
      EXPECT_EQ(outcome->sequence, c.expected.sequence);
    }
    EXPECT_EQ(test::image(conn()), before);
    exec("ROLLBACK TO c; RELEASE c;");
  }
}

TEST_F(NextObservationSequence, a_journal_at_the_largest_sequence_has_no_next) {
  constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
  exec(journal_entry(top, "settled", "cancelled"));
  auto outcome = next_observation_sequence(store(), test::as_root("root-a"), settled_file, 7);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().database.operation, StoreOperation::load);
  EXPECT_EQ(outcome.error().database.kind, StoreErrorKind::invalid_stored_data);
  // Asked from the top itself, nothing lies above.
  auto at_top = next_observation_sequence(store(), test::as_root("root-a"), settled_file, top);
  ASSERT_TRUE(at_top) << at_top.error().describe();
  EXPECT_EQ(at_top->kind, Kind::current);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
