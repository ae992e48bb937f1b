#include "store/remote_apply/interrupted.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "support/checked_keys.h"
#include "support/schema_db.h"
#include "support/temp_dir.h"
#include "support/attempt_move_watch.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::InterruptedAttemptOutcome;
using core::StoreErrorCategory;
using core::StoreErrorKind;
using core::StoreOperation;

constexpr std::string_view root = "root-a";
constexpr std::int64_t now = 10'000;

struct Seeded {
  std::string operation_id;
  std::int64_t attempt_number = 1;
  std::string attempt_state = "running";
  std::int64_t retry_count = 0;
  std::string phase = "cache_committed";
  std::optional<std::string> disposition = std::nullopt;
  std::string payload = "{}";
  std::string root_key = std::string(root);
};

// A root with one file item; each test adds remote-apply operations on it,
// each with one task, one attempt and (usually) its checkpoint, written with
// plain SQL the way the runtime's claim leaves them.
class RemoteApplyInterruptedStoreTest : public TempDirTest {
 protected:
  void SetUp() override {
    open();
    run("INSERT INTO sync_roots(root_key) VALUES ('root-a'),('root-b');"
        "INSERT INTO sync_scopes VALUES ('root-a','scope-1','/','owner'),('root-b','scope-1','/','owner');"
        "INSERT INTO sync_tree_items VALUES ('root-a','item-1',NULL,'scope-1','file','a.bin',8,0,0,1,300,'fp-v8'),"
        "('root-b','item-1',NULL,'scope-1','file','a.bin',8,0,0,1,300,'fp-v8');"
        "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
        "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
        "pending_revision,platform_identity_generation) VALUES ('root-a','item-1','scope-1',7,'active','present',"
        "'online_only','clean','metadata','none','unspecified',8,2),('root-b','item-1','scope-1',7,'active',"
        "'present','online_only','clean','metadata','none','unspecified',8,2);");
  }

  void open() {
    store_.reset();
    auto s = core::create_state_store_file(path());
    ASSERT_TRUE(s.has_value()) << s.error().describe();
    store_.emplace(std::move(*s));
  }

  std::string path() const { return dir_.file("sync-state.sqlite"); }
  core::StateStore& store() { return *store_; }
  core::sql::Connection& conn() { return store_->connection(); }

  void run(std::string_view sql) {
    auto r = conn().execute_batch(sql);
    ASSERT_TRUE(r.has_value()) << r.error().describe() << "\n" << sql;
  }

  static core::LinkToken token() {
    core::LinkToken::Bytes b{};
    b.fill(0x5a);
    return core::LinkToken(b);
  }

  void add_task(const Seeded& s) {
    auto r = conn().execute(
        "INSERT INTO operation_tasks VALUES (?1,?2,'plan',1,'apply_remote_placement','remote_apply','p2_safety','[]',"
        "'[\"item-1\"]',8,'[]',?3,'idem-' || ?2,?4)",
        {s.root_key, s.operation_id, s.payload, ++created_order_}, core::sql::Caching::uncached);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
  }

  void add_attempt(const Seeded& s) {
    // The attempts before it, as the claims that appended them left them.
    for (std::int64_t earlier = 0; earlier < s.attempt_number; ++earlier) {
      auto e = conn().execute(
          "INSERT OR IGNORE INTO operation_attempts VALUES (?1,?2,?3,'runnable',NULL,NULL,NULL,NULL,0,NULL,0)",
          {s.root_key, s.operation_id, earlier}, core::sql::Caching::uncached);
      ASSERT_TRUE(e.has_value()) << e.error().describe();
    }
    auto r = conn().execute(
        "INSERT INTO operation_attempts VALUES (?1,?2,?3,?4,4,NULL,1000,NULL,?5,NULL,0)",
        {s.root_key, s.operation_id, s.attempt_number, s.attempt_state, s.retry_count}, core::sql::Caching::uncached);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
  }

  void add_checkpoint(const Seeded& s) {
    auto r = conn().execute(
        "INSERT INTO remote_apply_checkpoints VALUES (?1,?2,'idem-' || ?2,?3,'item-1',8,?4,3,'refresh_resident',"
        "'resident',?5,?6,NULL)",
        {s.root_key, s.operation_id, s.attempt_number, core::sql::blob(token().view()), s.phase, s.disposition},
        core::sql::Caching::uncached);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
  }

  void seed(const Seeded& s) {
    SeedingRows seeding(conn());
    add_task(s);
    add_attempt(s);
    add_checkpoint(s);
  }

  // state/failure/retry/not_before/finished of one attempt.
  std::string attempt(std::string_view operation_id, std::int64_t attempt_number = 1) {
    auto r = conn().query_single_row(
        "SELECT state||'/'||ifnull(failure_category,'-')||'/'||retry_count||'/'||ifnull(not_before_unix_ms,'-')||'/'||"
        "ifnull(finished_unix_ms,'-') FROM operation_attempts WHERE root_key='root-a' AND operation_id=?1 AND "
        "attempt_number=?2",
        {operation_id, attempt_number}, [](const core::sql::Row& row) { return row.text(0); },
        core::sql::Caching::uncached);
    EXPECT_TRUE(r.has_value()) << operation_id;
    return r ? *r : std::string();
  }

  std::vector<std::string> listed_ids(std::size_t limit = 512) {
    auto listed = core::list_open_remote_apply_checkpoints(store(), as_root(root), limit);
    EXPECT_TRUE(listed.has_value()) << listed.error().describe();
    std::vector<std::string> ids;
    if (listed)
      for (const auto& c : *listed) ids.push_back(c.operation_id);
    return ids;
  }

  auto retry(std::string_view operation_id, std::int64_t at = now) {
    return core::retry_interrupted_remote_apply_attempt(store(), as_root(root), as_operation(operation_id), at);
  }

  std::optional<core::StateStore> store_;
  std::int64_t created_order_ = 0;
};

// ---- Listing ---------------------------------------------------------------

TEST_F(RemoteApplyInterruptedStoreTest, lists_only_open_checkpoints_of_live_attempts_in_operation_order) {
  seed({.operation_id = "op-00005", .phase = "effect_started"});
  seed({.operation_id = "op-00001", .attempt_state = "waiting_retry", .phase = "platform_acknowledged"});
  seed({.operation_id = "op-00003", .phase = "running_lease"});
  // Not open, not a live attempt, another root, or a namespace restoration.
  seed({.operation_id = "op-00002", .phase = "writer_committed"});
  seed({.operation_id = "op-00004", .phase = "handle_inspected", .disposition = "superseded_newer_revision"});
  seed({.operation_id = "op-00006", .attempt_state = "terminal_failed"});
  seed({.operation_id = "op-00007", .attempt_state = "succeeded"});
  seed({.operation_id = "op-00008", .root_key = "root-b"});
  for (const char* phase : {"running_lease", "effect_started", "platform_acknowledged"}) {
    seed({.operation_id = std::string("op-restore-") + phase,
          .phase = phase,
          .payload = R"({"payload":{"NamespaceRestorationV1":{"target":"x"}}})"});
  }
  // Only an object at that place marks a restoration.
  seed({.operation_id = "op-00009", .payload = R"({"payload":{"NamespaceRestorationV1":"no"}})"});
  // Nor does a payload that is not JSON; it must not break the listing.
  seed({.operation_id = "op-00010", .payload = "not json"});

  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"op-00001", "op-00003", "op-00005", "op-00009", "op-00010"}));

  auto listed = core::list_open_remote_apply_checkpoints(store(), as_root(root), 512);
  ASSERT_TRUE(listed.has_value());
  core::RemoteApplyCheckpointRecord expected;
  expected.operation_id = "op-00005";
  expected.idempotency_key = "idem-op-00005";
  expected.item_id = "item-1";
  expected.attempt_number = 1;
  expected.revision = 8;
  expected.link_token = token();
  expected.identity_generation = 3;
  expected.effect = core::RemoteApplyEffect::refresh_resident;
  expected.expected_prior_presence = core::ContentPresence::resident;
  expected.phase = core::RemoteApplyPhase::effect_started;
  EXPECT_EQ((*listed)[2], expected);
}

TEST_F(RemoteApplyInterruptedStoreTest, a_checkpoint_joins_only_its_own_attempt) {
  // The checkpoint names attempt 1, which already ended; attempt 2 runs
  // without one.
  seed({.operation_id = "op-00001", .attempt_state = "cancelled"});
  add_attempt({.operation_id = "op-00001", .attempt_number = 2});
  EXPECT_TRUE(listed_ids().empty());
}

TEST_F(RemoteApplyInterruptedStoreTest, more_rows_than_the_limit_is_broken_stored_data) {
  run("BEGIN");
  for (int i = 0; i < 513; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "op-%05d", i);
    seed({.operation_id = id});
  }
  run("COMMIT");

  auto full = core::list_open_remote_apply_checkpoints(store(), as_root(root), 512);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().category, StoreErrorCategory::invalid_stored_data);

  run("DELETE FROM remote_apply_checkpoints WHERE operation_id='op-00512'");
  auto exact = core::list_open_remote_apply_checkpoints(store(), as_root(root), 512);
  ASSERT_TRUE(exact.has_value()) << exact.error().describe();
  EXPECT_EQ(exact->size(), 512u);
  EXPECT_EQ(exact->front().operation_id, "op-00000");
  EXPECT_EQ(exact->back().operation_id, "op-00511");

  auto small = core::list_open_remote_apply_checkpoints(store(), as_root(root), 511);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().category, StoreErrorCategory::invalid_stored_data);
}

TEST_F(RemoteApplyInterruptedStoreTest, listing_refuses_bad_arguments) {
  seed({.operation_id = "op-00001"});
  struct Case {
    const char* name;
    std::string root_key;
    std::size_t limit;
  };
  const std::vector<Case> cases = {
      {"blank root", " \t", 10},
      {"empty root", "", 10},
      {"long root", std::string(1025, 'r'), 10},
      {"zero limit", std::string(root), 0},
      {"limit above 512", std::string(root), 513},
  };
  int refused_keys = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Blank and over-long keys never reach the store: their factory refuses them.
    const auto root_key = core::RootKey::from(c.root_key);
    if (!root_key) {
      ++refused_keys;
      continue;
    }
    auto r = core::list_open_remote_apply_checkpoints(store(), *root_key, c.limit);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input);
  }
  EXPECT_EQ(refused_keys, 3);
}

TEST_F(RemoteApplyInterruptedStoreTest, a_malformed_row_fails_the_whole_listing) {
  // The schema's checks would refuse these rows; a store written by a broken
  // build, or edited by hand, may still hold them.
  struct Case {
    const char* name;
    const char* set;
    StoreErrorCategory category;
  };
  const std::vector<Case> cases = {
      {"short link token", "link_token=x'0102'", StoreErrorCategory::invalid_stored_data},
      {"zero identity generation", "identity_generation=0", StoreErrorCategory::invalid_stored_data},
      {"negative revision", "revision=-1", StoreErrorCategory::invalid_stored_data},
      {"short idempotency key", "idempotency_key='idem'", StoreErrorCategory::invalid_stored_data},
      {"placeholder effect", "effect='create_placeholder'", StoreErrorCategory::invalid_stored_data},
      {"unknown effect", "effect='teleport'", StoreErrorCategory::invalid_stored_data},
      {"unknown presence", "expected_prior_presence='everywhere'", StoreErrorCategory::invalid_stored_data},
      {"unknown phase", "phase='halfway'", StoreErrorCategory::invalid_stored_data},
      {"revision as text", "revision='eight'", StoreErrorCategory::database},
  };
  seed({.operation_id = "op-00001"});
  seed({.operation_id = "op-00002"});
  const std::string before = image(conn());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT bad; PRAGMA ignore_check_constraints=ON; UPDATE remote_apply_checkpoints SET " +
        std::string(c.set) + " WHERE operation_id='op-00002'; PRAGMA ignore_check_constraints=OFF;");
    auto r = core::list_open_remote_apply_checkpoints(store(), as_root(root), 512);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, c.category) << r.error().describe();
    if (c.category == StoreErrorCategory::database) {
      EXPECT_EQ(r.error().database.operation, StoreOperation::load);
      EXPECT_EQ(r.error().database.kind, StoreErrorKind::sqlite);
    }
    run("ROLLBACK TO bad; RELEASE bad;");
  }
  EXPECT_EQ(image(conn()), before);
}

// ---- Retry rule -------------------------------------------------------------

TEST_F(RemoteApplyInterruptedStoreTest, retry_rule_by_count_and_phase) {
  struct Case {
    std::int64_t retry_count;
    const char* phase;
    const char* attempt_after;
    bool waits;
  };
  const std::vector<Case> cases = {
      {0, "running_lease", "waiting_retry/interrupted/1/10050/-", true},
      {0, "cache_committed", "waiting_retry/interrupted/1/10050/-", true},
      {0, "effect_started", "waiting_retry/interrupted/1/10050/-", true},
      {1, "handle_inspected", "waiting_retry/interrupted/2/10050/-", true},
      {1, "platform_acknowledged", "waiting_retry/interrupted/2/10050/-", true},
      {2, "running_lease", "terminal_failed/execution_failed/2/-/10000", false},
      {2, "cache_committed", "terminal_failed/execution_failed/2/-/10000", false},
      {2, "handle_inspected", "terminal_failed/execution_failed/2/-/10000", false},
      {2, "effect_started", "waiting_retry/interrupted/2/10050/-", true},
      {2, "platform_acknowledged", "waiting_retry/interrupted/2/10050/-", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "op-case-" + std::to_string(n++);
    SCOPED_TRACE(id + " " + c.phase);
    seed({.operation_id = id, .retry_count = c.retry_count, .phase = c.phase});
    // A finish time left by an earlier run must not survive a retry.
    run("UPDATE operation_attempts SET finished_unix_ms=5 WHERE operation_id='" + id + "'");
    auto r = retry(id);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    if (c.waits)
      EXPECT_EQ(*r, (InterruptedAttemptOutcome{InterruptedAttemptOutcome::WaitingRetry{now + 50}}));
    else
      EXPECT_EQ(*r, InterruptedAttemptOutcome{InterruptedAttemptOutcome::TerminalFailed{}});
    EXPECT_EQ(attempt(id), c.attempt_after);
  }
  // The checkpoints are left for the retry or the settlement.
  auto untouched = conn().query_i64(
      "SELECT count(*) FROM remote_apply_checkpoints WHERE terminal_disposition IS NULL AND prepared_context_json "
      "IS NULL",
      {}, core::sql::Caching::uncached);
  ASSERT_TRUE(untouched.has_value());
  EXPECT_EQ(*untouched, n);
}

TEST_F(RemoteApplyInterruptedStoreTest, refusals_change_nothing) {
  seed({.operation_id = "op-count-3", .retry_count = 3, .phase = "effect_started"});
  seed({.operation_id = "op-committed", .phase = "writer_committed"});
  seed({.operation_id = "op-disposed", .disposition = "blocked_mismatch"});
  seed({.operation_id = "op-waiting", .attempt_state = "waiting_retry"});
  seed({.operation_id = "op-pending", .attempt_state = "pending"});
  seed({.operation_id = "op-other", .root_key = "root-b"});
  add_task({.operation_id = "op-no-checkpoint"});
  add_attempt({.operation_id = "op-no-checkpoint"});
  // The running attempt is not the one the checkpoint belongs to.
  seed({.operation_id = "op-old-attempt", .attempt_state = "cancelled"});
  add_attempt({.operation_id = "op-old-attempt", .attempt_number = 2});
  seed({.operation_id = "op-good-1"});

  struct Case {
    const char* name;
    std::string root_key;
    std::string operation_id;
    std::int64_t at;
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::vector<Case> cases = {
      {"retry count beyond 2", "root-a", "op-count-3", now},
      {"checkpoint committed", "root-a", "op-committed", now},
      {"checkpoint disposed", "root-a", "op-disposed", now},
      {"already waiting", "root-a", "op-waiting", now},
      {"not running", "root-a", "op-pending", now},
      {"other root", "root-a", "op-other", now},
      {"no checkpoint", "root-a", "op-no-checkpoint", now},
      {"checkpoint of an older attempt", "root-a", "op-old-attempt", now},
      {"unknown operation", "root-a", "op-missing", now},
      {"blank root", "  ", "op-good-1", now},
      {"long root", std::string(1025, 'r'), "op-good-1", now},
      {"blank operation", "root-a", "\n", now},
      {"long operation", "root-a", std::string(1025, 'o'), now},
      {"negative now", "root-a", "op-good-1", -1},
      {"largest now", "root-a", "op-good-1", max},
      {"due time overflows", "root-a", "op-good-1", max - 49},
  };
  const std::string before = image(conn());
  int refused_keys = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Blank and over-long keys never reach the store: their factory refuses them.
    const auto root_key = core::RootKey::from(c.root_key);
    const auto operation = core::OperationId::from(c.operation_id);
    if (!root_key || !operation) {
      ++refused_keys;
      continue;
    }
    auto r = core::retry_interrupted_remote_apply_attempt(store(), *root_key, *operation, c.at);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input) << r.error().describe();
    EXPECT_EQ(image(conn()), before);
  }
  EXPECT_EQ(refused_keys, 4);

  // The last due time that still fits is accepted.
  auto edge = retry("op-good-1", max - 50);
  ASSERT_TRUE(edge.has_value()) << edge.error().describe();
  EXPECT_EQ(*edge, (InterruptedAttemptOutcome{InterruptedAttemptOutcome::WaitingRetry{max}}));
}

TEST_F(RemoteApplyInterruptedStoreTest, a_later_attempt_contradicting_the_update_is_broken_stored_data) {
  // Attempt 1 is the interrupted one, but the journal already holds a later
  // attempt: the answer read back is not the one written.
  seed({.operation_id = "op-00001"});
  add_attempt({.operation_id = "op-00001", .attempt_number = 2, .attempt_state = "pending"});
  auto r = retry("op-00001");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_stored_data);
  EXPECT_EQ(attempt("op-00001"), "waiting_retry/interrupted/1/10050/-");
}

TEST_F(RemoteApplyInterruptedStoreTest, repeated_interruptions_before_the_effect_end_the_attempt) {
  seed({.operation_id = "op-00001", .phase = "handle_inspected"});
  const char* expected[] = {"waiting_retry/interrupted/1/10050/-", "waiting_retry/interrupted/2/10050/-",
                            "terminal_failed/execution_failed/2/-/10000"};
  for (const char* after : expected) {
    SCOPED_TRACE(after);
    ASSERT_TRUE(retry("op-00001").has_value());
    EXPECT_EQ(attempt("op-00001"), after);
    EXPECT_EQ(listed_ids().size(), std::string_view(after).starts_with("waiting") ? 1u : 0u);
    // The runtime leases the waiting attempt again and is interrupted again.
    run("UPDATE operation_attempts SET state='running',not_before_unix_ms=NULL WHERE state='waiting_retry'");
  }
  auto again = retry("op-00001");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().category, StoreErrorCategory::invalid_input);
}

// ---- Restarts ----------------------------------------------------------------

TEST_F(RemoteApplyInterruptedStoreTest, a_run_stopped_between_phases_is_retried_exactly_once_after_reopen) {
  seed({.operation_id = "op-00001", .phase = "handle_inspected"});
  // The run's next step (starting the effect) never reaches the disk.
  conn().fail_next_commit_for_testing();
  {
    auto tx = conn().begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(conn().execute("UPDATE remote_apply_checkpoints SET phase='effect_started' WHERE "
                               "operation_id='op-00001'").has_value());
    ASSERT_FALSE(tx->commit().has_value());
  }
  open();

  auto listed = core::list_open_remote_apply_checkpoints(store(), as_root(root), 512);
  ASSERT_TRUE(listed.has_value()) << listed.error().describe();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().phase, core::RemoteApplyPhase::handle_inspected);

  auto first = retry("op-00001");
  ASSERT_TRUE(first.has_value()) << first.error().describe();
  EXPECT_EQ(*first, (InterruptedAttemptOutcome{InterruptedAttemptOutcome::WaitingRetry{now + 50}}));
  // A second pass over the same listing (say, after another restart) finds
  // nothing left to dispose of.
  auto second = retry("op-00001", now + 1);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().category, StoreErrorCategory::invalid_input);

  // A waiting attempt keeps the store from reopening until the journal's own
  // checks can prove it, so the file is read with a plain connection.
  store_.reset();
  auto plain = core::sql::Connection::open(path(), core::sql::OpenMode::read_only);
  ASSERT_TRUE(plain.has_value());
  auto row = plain->query_single_row(
      "SELECT a.state||'/'||a.retry_count||'/'||a.not_before_unix_ms||'/'||k.phase FROM operation_attempts a JOIN "
      "remote_apply_checkpoints k USING (root_key,operation_id,attempt_number)",
      {}, [](const core::sql::Row& r) { return r.text(0); }, core::sql::Caching::uncached);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, "waiting_retry/1/10050/handle_inspected");
}

TEST_F(RemoteApplyInterruptedStoreTest, a_retry_whose_write_fails_is_not_counted_and_runs_once_after_reopen) {
  seed({.operation_id = "op-00001", .retry_count = 1, .phase = "cache_committed"});
  const std::string before = image(conn());
  conn().fail_next_commit_for_testing();
  auto failed = retry("op-00001");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().category, StoreErrorCategory::database);
  EXPECT_EQ(failed.error().database.operation, StoreOperation::write);
  EXPECT_EQ(failed.error().database.kind, StoreErrorKind::sqlite);

  open();
  EXPECT_EQ(image(conn()), before);
  auto retried = retry("op-00001");
  ASSERT_TRUE(retried.has_value()) << retried.error().describe();
  EXPECT_EQ(attempt("op-00001"), "waiting_retry/interrupted/2/10050/-");
  ASSERT_FALSE(retry("op-00001").has_value());
  EXPECT_EQ(attempt("op-00001"), "waiting_retry/interrupted/2/10050/-");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
