#include "store/operation_store/journal_attempts.h"

#include <gtest/gtest.h>

#include "store/operation_store/journal_fixture.h"

#include <thread>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_operation;
using Target = AttemptTransitionTarget;

// op-a and op-b are durable hydrations; op-b waits for op-a.
class JournalAttempts : public test::JournalStoreTest {
 protected:
  void SetUp() override {
    JournalStoreTest::SetUp();
    insert({durable("op-a"), durable("op-b", {"op-a"})});
  }

  static OperationDefinition durable(const std::string& id, std::vector<std::string> dependencies = {}) {
    return with_durability(task(id, 5, std::move(dependencies)), OperationDurability::durable);
  }

  // Attempts of op-a as given: state, lease, retry count, category.
  void attempts_of_a(std::initializer_list<std::string> rows) {
    exec("DELETE FROM operation_attempts WHERE operation_id='op-a'");
    int n = 0;
    for (const std::string& row : rows) {
      exec("INSERT INTO operation_attempts (root_key, operation_id, attempt_number, state, lease_generation, "
           "retry_count, failure_category, checkpoint_revision) VALUES ('root-j','op-a'," + std::to_string(n++) +
           "," + row + ",0)");
    }
  }

  std::string latest_of_a() {
    return text("SELECT quote(json_array(attempt_number, state, lease_generation, retry_count, failure_category, "
                "not_before_unix_ms, finished_unix_ms)) FROM operation_attempts WHERE operation_id='op-a' "
                "ORDER BY attempt_number DESC LIMIT 1");
  }

  std::expected<std::optional<LeasedOperation>, StoreError> claim(const std::string& id, std::int64_t now = 1000) {
    return claim_operation_in_transaction(store(), root(), as_operation(id), now);
  }
};

TEST_F(JournalAttempts, transition_table) {
  struct Case {
    const char* from;
    Target to;
    bool allowed;
  };
  const Case cases[] = {
      {"pending", Target::runnable, true},         {"pending", Target::blocked, true},
      {"pending", Target::cancelled, true},        {"pending", Target::running, false},
      {"pending", Target::succeeded, false},       {"waiting_retry", Target::runnable, true},
      {"waiting_retry", Target::waiting_retry, false}, {"runnable", Target::running, true},
      {"runnable", Target::blocked, true},         {"runnable", Target::succeeded, false},
      {"runnable", Target::runnable, false},       {"running", Target::waiting_retry, true},
      {"running", Target::blocked, true},          {"running", Target::succeeded, true},
      {"running", Target::terminal_failed, true},  {"running", Target::cancelled, true},
      {"running", Target::runnable, false},        {"blocked", Target::runnable, true},
      {"blocked", Target::terminal_failed, true},  {"blocked", Target::cancelled, true},
      {"blocked", Target::running, false},         {"blocked", Target::waiting_retry, false},
      {"blocked", Target::succeeded, false},       {"succeeded", Target::cancelled, false},
      {"terminal_failed", Target::runnable, false}, {"cancelled", Target::blocked, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " to " + std::string(word(static_cast<AttemptState>(c.to))));
    attempts_of_a({"'" + std::string(c.from) + "',NULL,4,'retryable'"});
    const std::string before = snapshot();
    auto tx = store().connection().begin();
    ASSERT_TRUE(tx);
    auto r = transition_latest_attempt(store(), root(), as_operation("op-a"), c.to, std::nullopt, 2000);
    ASSERT_EQ(r.has_value(), c.allowed) << (r ? "" : r.error().describe());
    if (!c.allowed) {
      EXPECT_EQ(r.error().journal_category, "invalid_transition");
      EXPECT_EQ(snapshot(), before);
      continue;
    }
    ASSERT_TRUE(tx->commit());
    const std::string to(word(static_cast<AttemptState>(c.to)));
    const bool final_state = is_finished(static_cast<AttemptState>(c.to));
    const bool release = c.to == Target::runnable;
    const std::string retry = release && std::string(c.from) == "blocked" ? "0" : "4";
    EXPECT_EQ(latest_of_a(), "'[0,\"" + to + "\",null," + retry + "," + (release ? "null" : "\"retryable\"") +
                                 ",null," + (final_state ? "2000" : "null") + "]'");
  }
}

TEST_F(JournalAttempts, claim_appends_a_running_attempt_under_a_fresh_lease) {
  auto first = claim("op-a");
  ASSERT_TRUE(first) << first.error().describe();
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->attempt_number, 1);
  EXPECT_EQ((*first)->lease_generation, 1);
  EXPECT_EQ((*first)->definition, durable("op-a"));
  EXPECT_EQ(text("SELECT group_concat(state || ':' || quote(lease_generation), ',') FROM "
                 "(SELECT * FROM operation_attempts WHERE operation_id='op-a' ORDER BY attempt_number)"),
            "runnable:NULL,running:1");

  // A running attempt is not claimed again, and a claim that refuses
  // writes nothing.
  const std::string before = snapshot();
  auto again = claim("op-a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().journal_category, "invalid_transition");
  EXPECT_EQ(snapshot(), before);

  // Blocked, released, claimed again: the lease is above every earlier one.
  auto tx = store().connection().begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(transition_latest_attempt(store(), root(), as_operation("op-a"), Target::blocked, 1, std::nullopt));
  ASSERT_TRUE(transition_latest_attempt(store(), root(), as_operation("op-a"), Target::runnable, std::nullopt,
                                        std::nullopt));
  ASSERT_TRUE(tx->commit());
  auto second = claim("op-a");
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->attempt_number, 2);
  EXPECT_EQ((*second)->lease_generation, 2);

  auto read = read_leased_operation(store(), root(), as_operation("op-a"), 2);
  ASSERT_TRUE(read) << read.error().describe();
  EXPECT_EQ(read->attempt_number, 2);
  EXPECT_FALSE(store().connection().in_transaction());
}

TEST_F(JournalAttempts, a_stale_lease_is_refused_and_writes_nothing) {
  ASSERT_TRUE(claim("op-a"));
  const std::string before = snapshot();
  auto tx = store().connection().begin();
  ASSERT_TRUE(tx);
  auto finish = transition_latest_attempt(store(), root(), as_operation("op-a"), Target::succeeded, 2, 2000);
  ASSERT_FALSE(finish);
  EXPECT_EQ(finish.error().journal_category, "stale_lease");
  auto leased = load_leased_operation(store(), root(), as_operation("op-a"), 7);
  ASSERT_FALSE(leased);
  EXPECT_EQ(leased.error().journal_category, "stale_lease");
  // A latest attempt without a lease holds none.
  auto unleased = transition_latest_attempt(store(), root(), as_operation("op-b"), Target::blocked, 1, std::nullopt);
  ASSERT_FALSE(unleased);
  EXPECT_EQ(unleased.error().journal_category, "stale_lease");
  ASSERT_TRUE(tx->rollback());
  EXPECT_EQ(snapshot(), before);

  // Starting under a lease one below the one due inserts nothing.
  attempts_of_a({"'runnable',NULL,0,NULL", "'waiting_retry',3,0,'retryable'", "'runnable',NULL,0,NULL"});
  const std::string runnable = snapshot();
  auto tx2 = store().connection().begin();
  ASSERT_TRUE(tx2);
  auto due = next_attempt_lease_generation(store(), root(), as_operation("op-a"));
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, 4);
  auto started = start_running_attempt(store(), root(), as_operation("op-a"), 3, 1000, std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().journal_category, "stale_lease");
  EXPECT_EQ(snapshot(), runnable);
}

TEST_F(JournalAttempts, claim_waits_for_dependencies_retry_times_and_echoes) {
  // op-b waits while op-a has not succeeded; a cancelled dependency never settles.
  auto waiting = claim("op-b");
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(*waiting);
  attempts_of_a({"'cancelled',NULL,0,'callback_lost'"});
  waiting = claim("op-b");
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(*waiting);

  // A retry is due at its time, not a millisecond before.
  attempts_of_a({"'runnable',NULL,0,NULL", "'waiting_retry',1,1,'retryable'"});
  exec("UPDATE operation_attempts SET not_before_unix_ms=1000 WHERE operation_id='op-a' AND attempt_number=1");
  auto early = claim("op-a", 999);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  auto due = claim("op-a", 1000);
  ASSERT_TRUE(due) << due.error().describe();
  ASSERT_TRUE(*due);
  EXPECT_EQ((*due)->lease_generation, 2);

  // An acknowledged mutation without its echo keeps the operation held.
  attempts_of_a({"'succeeded',NULL,0,NULL"});
  exec("INSERT INTO mutation_receipts (root_key, operation_id, client_mutation_id, request_fingerprint, state) "
       "VALUES ('root-j','op-b','00','fp','acknowledged')");
  const std::string before = snapshot();
  auto held = claim("op-b");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().journal_category, "invalid_transition");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(JournalAttempts, resumed_attempts_keep_their_lease) {
  struct Case {
    const char* name;
    std::initializer_list<std::string> rows;
    std::int64_t lease;
  };
  const Case cases[] = {
      {"first lease", {"'runnable',NULL,0,NULL"}, 1},
      {"interrupted and retried", {"'runnable',NULL,0,NULL", "'waiting_retry',3,1,'interrupted'"}, 3},
      {"retried without category above its number", {"'runnable',NULL,0,NULL", "'runnable',5,2,NULL"}, 5},
      {"a failure takes a fresh one", {"'runnable',NULL,0,NULL", "'waiting_retry',3,1,'retryable'"}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    attempts_of_a(c.rows);
    auto lease = next_attempt_lease_generation(store(), root(), as_operation("op-a"));
    ASSERT_TRUE(lease) << lease.error().describe();
    EXPECT_EQ(*lease, c.lease);
  }
  exec("DELETE FROM operation_attempts WHERE operation_id='op-a'");
  auto none = read_latest_attempt(store(), root(), as_operation("op-a"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().journal_category, "invalid_operation");
}

TEST_F(JournalAttempts, a_negative_lease_anywhere_in_the_history_refuses_a_fresh_lease) {
  // Each latest attempt takes a fresh lease: no retry is counted on it, so
  // no earlier lease is handed back.
  struct Case {
    const char* name;
    std::initializer_list<std::string> rows;
    const char* answer;  // the lease granted, or the refusal
  };
  const Case cases[] = {
      {"every earlier lease counted", {"'runnable',NULL,0,NULL", "'waiting_retry',2,1,'retryable'",
                                       "'waiting_retry',7,0,'retryable'"}, "8"},
      {"a negative lease below a larger latest one", {"'runnable',NULL,0,NULL", "'waiting_retry',-2,1,'retryable'",
                                                      "'waiting_retry',7,0,'retryable'"}, "invalid_stored_data"},
      {"a negative lease behind a latest attempt without one", {"'runnable',NULL,0,NULL",
                                                                "'waiting_retry',-1,1,'retryable'",
                                                                "'waiting_retry',NULL,0,'retryable'"},
       "invalid_stored_data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    attempts_of_a(c.rows);
    const std::string before = snapshot();
    auto lease = next_attempt_lease_generation(store(), root(), as_operation("op-a"));
    auto claimed = claim("op-a");
    if (std::string(c.answer) == "invalid_stored_data") {
      ASSERT_FALSE(lease);
      EXPECT_EQ(lease.error().journal_category, c.answer);
      ASSERT_FALSE(claimed);
      EXPECT_EQ(claimed.error().journal_category, c.answer) << claimed.error().describe();
      EXPECT_EQ(snapshot(), before);
    } else {
      ASSERT_TRUE(lease) << lease.error().describe();
      EXPECT_EQ(std::to_string(*lease), c.answer);
      ASSERT_TRUE(claimed && *claimed) << (claimed ? "none" : claimed.error().describe());
      EXPECT_EQ(std::to_string((*claimed)->lease_generation), c.answer);
    }
  }
}

TEST_F(JournalAttempts, latest_attempt_state_decides_the_claim) {
  struct Case {
    const char* state;
    const char* not_before;
    bool claimed;
    const char* refusal;
  };
  const Case cases[] = {
      {"runnable", "NULL", true, ""},          {"waiting_retry", "1000", true, ""},
      {"waiting_retry", "1001", false, ""},    {"waiting_retry", "NULL", true, ""},
      {"pending", "NULL", true, ""},           {"blocked", "NULL", false, ""},
      {"succeeded", "NULL", false, ""},        {"terminal_failed", "NULL", false, ""},
      {"cancelled", "NULL", false, ""},        {"running", "NULL", false, "invalid_transition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.not_before);
    attempts_of_a({"'" + std::string(c.state) + "',NULL,0,NULL"});
    exec(std::string("UPDATE operation_attempts SET not_before_unix_ms=") + c.not_before +
         " WHERE operation_id='op-a'");
    const std::string before = snapshot();
    auto r = claim("op-a", 1000);
    if (*c.refusal != '\0') {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().journal_category, c.refusal);
      EXPECT_EQ(snapshot(), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->has_value(), c.claimed);
    if (!c.claimed) EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(JournalAttempts, broken_rows_and_numbers_that_cannot_advance_are_refused_with_nothing_written) {
  exec("INSERT INTO operation_tasks VALUES ('root-j', 'op-bad', 'p', 0, 'fly', 'transfer', 'p1_interactive', "
       "'[\"e\"]', '[\"i\"]', 7, '[]', '{\"payload\":{\"TransferProgress\":\"UnknownTotal\"},\"guards\":[]}', "
       "'key-bad', 6)");
  exec("INSERT INTO operation_attempts (root_key, operation_id, attempt_number, state) "
       "VALUES ('root-j', 'op-bad', 0, 'runnable')");
  struct Case {
    const char* name;
    std::string id;
    std::string breakage;
    const char* category;
  };
  const Case cases[] = {
      {"unknown operation", "op-none", "", "invalid_operation"},
      {"unknown intent word", "op-bad", "", "invalid_stored_data"},
      {"unknown state word", "op-a", "UPDATE operation_attempts SET state='Running' WHERE operation_id='op-a'",
       "invalid_stored_data"},
      {"latest attempt number at the largest integer", "op-a",
       "UPDATE operation_attempts SET state='runnable', attempt_number=9223372036854775807 WHERE operation_id='op-a'",
       "invalid_stored_data"},
      {"lease generation at the largest integer", "op-a",
       "UPDATE operation_attempts SET state='runnable', lease_generation=9223372036854775807 "
       "WHERE operation_id='op-a'",
       "invalid_stored_data"},
      {"negative attempt number", "op-a",
       "UPDATE operation_attempts SET state='runnable', attempt_number=-1 WHERE operation_id='op-a'",
       "invalid_stored_data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.breakage.empty()) exec(c.breakage);
    const std::string before = snapshot();
    auto r = claim(c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().journal_category, c.category) << r.error().describe();
    EXPECT_EQ(snapshot(), before);
    attempts_of_a({"'pending',NULL,0,NULL"});
  }
  // One below the largest still advances, to exactly the largest.
  exec("UPDATE operation_attempts SET state='runnable', attempt_number=9223372036854775806, "
       "lease_generation=9223372036854775806 WHERE operation_id='op-a'");
  auto last = claim("op-a");
  ASSERT_TRUE(last && *last) << (last ? "none" : last.error().describe());
  EXPECT_EQ((*last)->attempt_number, 9223372036854775807);
  EXPECT_EQ((*last)->lease_generation, 9223372036854775807);
}

TEST_F(JournalAttempts, a_claim_survives_reopen_once_committed_and_is_lost_with_a_failed_commit) {
  auto tx = store().connection().begin(sql::TransactionBehavior::immediate);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(claim_operation_unless_business_child(store(), root(), as_operation("op-a"), 1000));
  store().connection().fail_next_commit_for_testing();
  ASSERT_FALSE(tx->commit());
  reopen();
  EXPECT_EQ(text("SELECT group_concat(state) FROM operation_attempts WHERE operation_id='op-a'"), "pending");

  auto claimed = claim("op-a");
  ASSERT_TRUE(claimed && *claimed);
  reopen();
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_attempts WHERE attempt_number=1 AND state='running' "
                  "AND lease_generation=1 AND started_unix_ms=1000"),
            1);
}

TEST_F(JournalAttempts, two_racing_claims_start_one_attempt) {
  // Each runner has its own connection to the same store file, as two
  // processes or threads would.
  auto other = create_state_store_file(path());
  ASSERT_TRUE(other) << other.error().describe();
  std::expected<std::optional<LeasedOperation>, StoreError> first = std::nullopt;
  std::expected<std::optional<LeasedOperation>, StoreError> second = std::nullopt;
  std::thread a([&] { first = claim_operation_in_transaction(store(), root(), as_operation("op-a"), 1000); });
  std::thread b([&] { second = claim_operation_in_transaction(*other, root(), as_operation("op-a"), 1000); });
  a.join();
  b.join();
  auto claimed = [](const auto& r) { return r && *r; };
  EXPECT_EQ(static_cast<int>(claimed(first)) + static_cast<int>(claimed(second)), 1);
  // The loser saw the attempt running, or lost the write lock; it wrote nothing.
  for (const auto* r : {&first, &second}) {
    if (!*r) EXPECT_TRUE(r->error().journal_category == "invalid_transition" || r->error().is_database())
        << r->error().describe();
  }
  EXPECT_EQ(text("SELECT group_concat(state || ':' || quote(lease_generation), ',') FROM "
                 "(SELECT * FROM operation_attempts WHERE operation_id='op-a' ORDER BY attempt_number)"),
            "runnable:NULL,running:1");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
