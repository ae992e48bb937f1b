// Start-up recovery of a root's journal: each latest attempt is settled by
// its rule, scopes and pages select what is settled, a crash at any step of
// a mutation's road reopens to a state in which nothing is sent twice or
// lost, and every finding leaves the file as it was.

#include "store/operation_store/journal_recovery.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "store/operation_store/journal_attempts.h"
#include "store/operation_store/journal_fixture.h"
#include "store/operation_store/journal_insert.h"
#include "support/schema_db.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

class JournalRecovery : public test::JournalStoreTest {
 protected:
  // Rows as a crash or damage left them.
  void damage(const std::string& sql) {
    auto r = store().connection().execute_batch("PRAGMA foreign_keys=OFF;" + sql + ";PRAGMA foreign_keys=ON;");
    ASSERT_TRUE(r) << r.error().describe() << " in " << sql;
  }

  // A hydration bound to its process-local callback, or a durable one.
  static OperationDefinition hydration(const std::string& id, bool callback) {
    auto p = parts(id);
    p.durability = callback ? OperationDurability::process_local_callback : OperationDurability::durable;
    auto d = build_operation_definition(std::move(p));
    EXPECT_TRUE(d);
    return *d;
  }

  // Attempt 1 after attempt 0 was made runnable: `values` from its state on
  // (state, lease, not before, started, finished, retry count, category,
  // checkpoint revision).
  void second_attempt(const std::string& id, const std::string& values) {
    damage("UPDATE operation_attempts SET state='runnable' WHERE operation_id='" + id + "';"
           "INSERT INTO operation_attempts VALUES ('root-j','" + id + "',1," + values + ")");
  }

  // state|category|retry count|lease|not before of the latest attempt.
  std::string latest(const std::string& id) {
    return text("SELECT state||'|'||COALESCE(failure_category,'-')||'|'||retry_count||'|'||"
                "COALESCE(lease_generation,'-')||'|'||COALESCE(not_before_unix_ms,'-') FROM operation_attempts "
                "WHERE operation_id='" + id + "' ORDER BY attempt_number DESC LIMIT 1");
  }

  std::string file_image() { return test::image(store().connection()); }

  std::expected<void, StoreError> recover(RecoveryScope scope = RecoveryScope::all) {
    return recover_interrupted_attempts(store(), root(), scope);
  }
};

TEST_F(JournalRecovery, a_root_without_tasks_commits_unchanged) {
  const std::string before = file_image();
  auto r = recover();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(file_image(), before);
}

TEST_F(JournalRecovery, each_latest_attempt_is_settled_by_its_rule) {
  struct Case {
    const char* name;
    bool callback;
    const char* attempt;  // attempt 1 from its state on
    const char* after;
  };
  const Case cases[] = {
      {"interrupted durable run is due again under a fresh lease", false,
       "'running',4,NULL,1000,NULL,2,NULL,0", "waiting_retry|interrupted|3|5|-"},
      {"durable wait keeps its time", false, "'waiting_retry',4,5000,1000,NULL,1,'offline',0",
       "waiting_retry|offline|1|4|5000"},
      {"durable block stays", false, "'blocked',4,NULL,1000,NULL,0,'dependency',0", "blocked|dependency|0|4|-"},
      {"durable success stays", false, "'succeeded',4,NULL,1000,2000,0,NULL,0", "succeeded|-|0|4|-"},
      {"running callback is lost", true, "'running',4,NULL,1000,NULL,0,NULL,0", "cancelled|callback_lost|0|-|-"},
      {"blocked callback is lost", true, "'blocked',4,NULL,1000,NULL,0,'dependency',0",
       "cancelled|callback_lost|0|-|-"},
      {"waiting callback is lost at once", true, "'waiting_retry',4,5000,1000,NULL,1,'offline',0",
       "cancelled|callback_lost|1|-|-"},
      {"finished callback stays", true, "'succeeded',4,NULL,1000,2000,0,NULL,0", "succeeded|-|0|4|-"},
      {"failed callback stays", true, "'terminal_failed',4,NULL,1000,2000,0,'execution_failed',0",
       "terminal_failed|execution_failed|0|4|-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    insert({hydration("h-1", c.callback)});
    second_attempt("h-1", c.attempt);
    const std::string before = latest("h-1");
    auto r = recover();
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(latest("h-1"), c.after);
    EXPECT_EQ(text("SELECT state FROM operation_attempts WHERE attempt_number=0"), "runnable");
    if (latest("h-1") == before) continue;
    reopen();  // what recovery wrote passes every open-time check
    if (HasFatalFailure()) return;
    EXPECT_EQ(latest("h-1"), c.after);
  }
}

TEST_F(JournalRecovery, a_scope_settles_only_its_bindings) {
  struct Case {
    RecoveryScope scope;
    const char* durable;
    const char* callback;
  };
  const Case cases[] = {
      {RecoveryScope::all, "waiting_retry|interrupted|1|2|-", "cancelled|callback_lost|0|-|-"},
      {RecoveryScope::durable, "waiting_retry|interrupted|1|2|-", "running|-|0|1|-"},
      {RecoveryScope::process_local_callbacks, "running|-|0|1|-", "cancelled|callback_lost|0|-|-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.scope));
    renew();
    insert({hydration("d-1", false), hydration("c-1", true)});
    second_attempt("d-1", "'running',1,NULL,1000,NULL,0,NULL,0");
    second_attempt("c-1", "'running',1,NULL,1000,NULL,0,NULL,0");
    auto r = recover(c.scope);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(latest("d-1"), c.durable);
    EXPECT_EQ(latest("c-1"), c.callback);
  }
}

TEST_F(JournalRecovery, latest_attempts_are_read_in_pages_of_128) {
  std::vector<OperationDefinition> tasks;
  for (int i = 0; i < 129; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "h-%03d", i);
    tasks.push_back(hydration(id, true));
  }
  insert(tasks);
  second_attempt("h-128", "'running',1,NULL,1000,NULL,0,NULL,0");
  {
    auto tx = store().connection().begin();
    ASSERT_TRUE(tx);
    auto first = list_latest_attempts_page(store(), root(), std::nullopt);
    ASSERT_TRUE(first) << first.error().describe();
    ASSERT_EQ(first->size(), 128u);
    EXPECT_EQ(first->back().operation_id, "h-127");
    auto second = list_latest_attempts_page(store(), root(), first->back().operation_id);
    ASSERT_TRUE(second) << second.error().describe();
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ(second->front(), (LatestAttemptRecord{"h-128", 1, AttemptState::running, 1, 0, 0, std::nullopt}));
    tx->abandon();
  }
  auto r = recover();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_attempts WHERE state='cancelled'"), 129);
  EXPECT_EQ(latest("h-128"), "cancelled|callback_lost|0|-|-");
}

TEST_F(JournalRecovery, a_finding_leaves_the_file_unchanged) {
  struct Case {
    const char* name;
    const char* rows;
  };
  const Case cases[] = {
      {"dependency on a missing task", "INSERT INTO operation_dependencies VALUES ('root-j','d-1','ghost')"},
      {"tasks depending on each other",
       "INSERT INTO operation_dependencies VALUES ('root-j','d-1','d-2'),('root-j','d-2','d-1')"},
      {"receipt the journal never wrote",
       "INSERT INTO mutation_receipts VALUES ('root-j','d-1','00','ff','acknowledged',NULL,NULL,NULL,NULL,NULL)"},
      {"checkpoint of another revision",
       "INSERT INTO transfer_checkpoints VALUES ('root-j','d-1','range',0,0,5,3,8,'fp',1)"},
      {"chain of attempts with a gap", "UPDATE operation_attempts SET attempt_number=2 WHERE operation_id='d-2' AND "
       "attempt_number=1"},
      {"lease that cannot grow", "UPDATE operation_attempts SET lease_generation=9223372036854775807 WHERE "
       "operation_id='d-2' AND attempt_number=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    insert({hydration("d-1", false), hydration("d-2", false)});
    second_attempt("d-2", "'running',1,NULL,1000,NULL,0,NULL,0");
    damage(c.rows);
    const std::string before = file_image();
    auto r = recover();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().journal_category, "invalid_stored_data") << r.error().describe();
    EXPECT_EQ(file_image(), before);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
