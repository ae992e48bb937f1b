#include "operation_store/journal_lease.h"

#include <gtest/gtest.h>

#include "operation_store/journal_fixture.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

class JournalLease : public test::JournalStoreTest {
 public:
  std::expected<std::optional<OperationLease>, StoreError> lease(const std::string& id, std::int64_t now = 1000) {
    auto tx = store().connection().begin(sql::TransactionBehavior::immediate);
    EXPECT_TRUE(tx);
    auto r = lease_operation_attempt(store(), "root-j", id, now);
    EXPECT_TRUE(tx->commit());
    return r;
  }
};

TEST_F(JournalLease, leases_the_next_attempt_with_a_fresh_generation) {
  insert({task("op-a")});
  auto first = lease("op-a", 1000);
  ASSERT_TRUE(first && *first) << (first ? "none" : first.error().describe());
  EXPECT_EQ((*first)->attempt_number, 1u);
  EXPECT_EQ((*first)->lease_generation, 1u);
  EXPECT_EQ((*first)->task.definition, definition("op-a"));
  EXPECT_EQ((*first)->task.definition.durability(), OperationDurability::process_local_callback);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_attempts WHERE attempt_number=1 AND state='running' "
                  "AND lease_generation=1 AND started_unix_ms=1000 AND finished_unix_ms IS NULL"),
            1);

  // Running: not startable again.
  const std::string before = snapshot();
  auto busy = lease("op-a", 2000);
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);
  EXPECT_EQ(snapshot(), before);

  // A retry that is due gets the next number and a generation above every earlier one.
  exec("UPDATE operation_attempts SET state='waiting_retry', not_before_unix_ms=3000 WHERE attempt_number=1");
  auto early = lease("op-a", 2999);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  auto due = lease("op-a", 3000);
  ASSERT_TRUE(due && *due);
  EXPECT_EQ((*due)->attempt_number, 2u);
  EXPECT_EQ((*due)->lease_generation, 2u);
}

TEST_F(JournalLease, latest_attempt_state_decides) {
  struct Case {
    const char* state;
    const char* not_before;
    bool startable;
  };
  const std::vector<Case> cases = {
      {"runnable", "NULL", true},       {"runnable", "1001", false},     {"waiting_retry", "1000", true},
      {"waiting_retry", "NULL", true},  {"running", "NULL", false},      {"blocked", "NULL", false},
      {"succeeded", "NULL", false},     {"terminal_failed", "NULL", false}, {"cancelled", "NULL", false},
  };
  insert({task("op-a")});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.not_before);
    exec(std::string("UPDATE operation_attempts SET state='") + c.state + "', not_before_unix_ms=" + c.not_before);
    const std::string before = snapshot();
    auto r = lease("op-a", 1000);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->has_value(), c.startable);
    if (!c.startable) EXPECT_EQ(snapshot(), before);
    exec("DELETE FROM operation_attempts WHERE attempt_number > 0");
  }
}

TEST_F(JournalLease, pending_operation_waits_for_its_prerequisites) {
  insert({task("op-a"), task("op-b", 5, {"op-a"})});
  auto waiting = lease("op-b");
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(*waiting);
  exec("UPDATE operation_attempts SET state='succeeded' WHERE operation_id='op-a'");
  auto ready = lease("op-b");
  ASSERT_TRUE(ready && *ready) << (ready ? "none" : ready.error().describe());
  EXPECT_EQ((*ready)->task.definition.dependencies(), std::vector<std::string>{"op-a"});
}

TEST_F(JournalLease, failures) {
  insert({task("op-a")});
  exec("INSERT INTO operation_tasks VALUES ('root-j', 'op-orphan', 'p', 0, 'hydrate_range', 'transfer', "
       "'p1_interactive', '[\"e\"]', '[\"i\"]', 7, '[]', "
       "'{\"payload\":{\"TransferProgress\":\"UnknownTotal\"},\"guards\":[]}', 'key-orphan', 5)");
  exec("INSERT INTO operation_tasks VALUES ('root-j', 'op-bad', 'p', 0, 'fly', 'transfer', 'p1_interactive', "
       "'[\"e\"]', '[\"i\"]', 7, '[]', '{\"payload\":{\"TransferProgress\":\"UnknownTotal\"},\"guards\":[]}', "
       "'key-bad', 6)");
  exec("INSERT INTO operation_attempts (root_key, operation_id, attempt_number, state) "
       "VALUES ('root-j', 'op-bad', 0, 'runnable')");
  struct Case {
    const char* name;
    std::string id;
    StoreErrorCategory category;
    std::string journal_category;
  };
  const std::vector<Case> cases = {
      {"unknown operation", "op-none", StoreErrorCategory::journal, "unknown_operation"},
      {"no attempt row", "op-orphan", StoreErrorCategory::journal, "missing_attempt"},
      {"unknown intent word", "op-bad", StoreErrorCategory::invalid_stored_data, ""},
      {"blank operation id", " ", StoreErrorCategory::invalid_input, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = snapshot();
    auto r = lease(c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, c.category) << r.error().describe();
    EXPECT_EQ(r.error().journal_category, c.journal_category);
    EXPECT_EQ(snapshot(), before);
  }
  // The stored binding defaults to durable when the document leaves it out.
  auto orphan = read_operation_task(store(), root(), test::as_operation("op-orphan"));
  ASSERT_TRUE(orphan) << orphan.error().describe();
  EXPECT_EQ(orphan->definition.durability(), OperationDurability::durable);
}

// The next attempt and generation are one above the stored ones; a stored
// value that cannot go one higher is broken data, and nothing is written.
TEST_F(JournalLease, numbers_that_cannot_advance_are_invalid_stored_data) {
  insert({task("op-a")});
  struct Case {
    const char* name;
    std::string breakage;
  };
  const std::vector<Case> cases = {
      {"latest attempt number at the largest integer",
       "UPDATE operation_attempts SET attempt_number=9223372036854775807"},
      {"lease generation at the largest integer", "UPDATE operation_attempts SET lease_generation=9223372036854775807"},
      {"negative latest attempt number", "UPDATE operation_attempts SET attempt_number=-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.breakage);
    const std::string before = snapshot();
    auto r = lease("op-a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_stored_data) << r.error().describe();
    EXPECT_EQ(snapshot(), before);
    exec("UPDATE operation_attempts SET attempt_number=0, lease_generation=NULL");
  }
  // One below the largest still advances, to exactly the largest.
  exec("UPDATE operation_attempts SET attempt_number=9223372036854775806, lease_generation=9223372036854775806");
  auto last = lease("op-a");
  ASSERT_TRUE(last && *last) << (last ? "none" : last.error().describe());
  EXPECT_EQ((*last)->attempt_number, 9223372036854775807u);
  EXPECT_EQ((*last)->lease_generation, 9223372036854775807u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_attempts WHERE typeof(attempt_number)='integer' "
                  "AND typeof(lease_generation)='integer' AND attempt_number=9223372036854775807"),
            1);
}

TEST_F(JournalLease, lease_survives_reopen_once_committed_and_is_lost_with_a_failed_commit) {
  insert({task("op-a")});
  auto tx = store().connection().begin(sql::TransactionBehavior::immediate);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(lease_operation_attempt(store(), "root-j", "op-a", 1000));
  store().connection().fail_next_commit_for_testing();
  ASSERT_FALSE(tx->commit());
  reopen();
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_attempts"), 1);

  auto leased = lease("op-a", 1000);
  ASSERT_TRUE(leased && *leased);
  reopen();
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_attempts WHERE attempt_number=1 AND state='running'"), 1);
  EXPECT_EQ((*leased)->lease_generation, 1u);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

TEST_F(JournalLease, writes_only_inside_a_transaction) {
  insert({task("op-a")});
  const std::string before = snapshot();
  auto leased = lease_operation_attempt(store(), "root-j", "op-a", 1000);
  ASSERT_FALSE(leased);
  EXPECT_EQ(leased.error().category, StoreErrorCategory::invalid_input);
  const OperationDefinition other = task("op-b");
  auto inserted = insert_operation_task(store(), root(), "plan-1", std::span(&other, 1));
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().journal_category, "invalid_operation");
  EXPECT_EQ(snapshot(), before);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
