#include "store/operation_store/journal_reconciler_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/operation_store/journal_fixture.h"
#include "store/open/store_file_openers.h"
#include "store/reservations/attempt_failure_states.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

namespace jc = core::journal_command;

class JournalCommands : public JournalStoreTest {
 protected:
  std::expected<core::JournalCommandResult, core::StoreError> apply(core::JournalCommand command) {
    return core::apply_journal_command(store(), root(), std::move(command));
  }

  // A task row of `intent` in `family` whose attempts 0, 1, ... are in the
  // given states.
  void task_row(const std::string& op, const std::string& intent, const std::string& family,
                const std::vector<std::string>& states) {
    exec("INSERT INTO operation_tasks VALUES ('root-j','" + op + "','plan-1',1,'" + intent + "','" + family +
         "','p3_user_mutation','[]','[]',NULL,'[]','{}','key-" + op + "'," + std::to_string(order_++) + ")");
    for (std::size_t n = 0; n < states.size(); ++n) {
      const std::string& s = states[n];
      const bool leased = s == "running" || s == "blocked" || s == "succeeded";
      const std::string category = s == "blocked" ? "'reconcile_mutation'" : s == "waiting_retry" ? "'offline'" : "NULL";
      exec("INSERT INTO operation_attempts VALUES ('root-j','" + op + "'," + std::to_string(n) + ",'" + s + "'," +
           (leased ? std::to_string(n) : std::string("NULL")) + ",NULL," + (leased ? "10" : "NULL") + "," +
           (s == "succeeded" ? "20" : "NULL") + "," + (s == "waiting_retry" ? "1" : "0") + "," + category + ",0)");
    }
  }

  // state|category|finish of an attempt.
  std::string attempt(const std::string& op, int number) {
    return text("SELECT state||'|'||COALESCE(failure_category,'-')||'|'||COALESCE(finished_unix_ms,'-') FROM "
                "operation_attempts WHERE operation_id='" + op + "' AND attempt_number=" + std::to_string(number));
  }

  std::int64_t changed(const std::expected<core::JournalCommandResult, core::StoreError>& r) {
    EXPECT_TRUE(r) << r.error().describe();
    if (!r) return -1;
    const auto* count = std::get_if<core::AttemptsChanged>(&*r);
    EXPECT_NE(count, nullptr);
    return count != nullptr ? count->count : -1;
  }

  void refused(const std::expected<core::JournalCommandResult, core::StoreError>& r, std::string_view category) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().journal_category, category) << r.error().describe();
  }

  int order_ = 0;
};

TEST_F(JournalCommands, a_disabled_capability_cancels_only_queued_latest_attempts_of_its_intents) {
  task_row("rename", "rename_remote_item", "mutation", {"cancelled", "waiting_retry"});
  task_row("folder", "create_remote_folder", "mutation", {"pending"});
  task_row("delete", "delete_remote_item", "mutation", {"pending", "running"});
  task_row("move", "move_remote_item", "mutation", {"pending", "blocked"});
  task_row("upload", "upload_content", "transfer", {"runnable"});
  for (const int code : {0, 4, 5, 9, 11, 13, 15, 200}) {
    SCOPED_TRACE(code);
    const std::string before = snapshot();
    EXPECT_EQ(changed(apply(jc::DisableCapability{static_cast<std::uint8_t>(code)})), 0);
    EXPECT_EQ(snapshot(), before);
  }
  EXPECT_EQ(changed(apply(jc::DisableCapability{7})), 2);
  EXPECT_EQ(attempt("rename", 1), "cancelled|capability_disabled|-");
  EXPECT_EQ(attempt("rename", 0), "cancelled|-|-");
  EXPECT_EQ(attempt("folder", 0), "cancelled|capability_disabled|-");
  EXPECT_EQ(attempt("delete", 1), "running|-|-");
  EXPECT_EQ(attempt("move", 1), "blocked|reconcile_mutation|-");
  EXPECT_EQ(attempt("upload", 0), "runnable|-|-");
  EXPECT_EQ(changed(apply(jc::DisableCapability{14})), 1);
  EXPECT_EQ(attempt("upload", 0), "cancelled|capability_disabled|-");
  EXPECT_TRUE(core::check_attempt_failure_states(store().connection()));
}

TEST_F(JournalCommands, a_lost_callback_cancels_an_unfinished_hydration_only) {
  task_row("hydrate-blocked", "hydrate_range", "transfer", {"pending", "blocked"});
  task_row("hydrate-done", "hydrate_range", "transfer", {"pending", "succeeded"});
  task_row("upload", "upload_content", "transfer", {"runnable"});
  struct Case {
    const char* op;
    std::int64_t count;
    std::string latest;
  };
  const Case cases[] = {
      {"upload", 0, "runnable|-|-"},
      {"hydrate-done", 0, "succeeded|-|20"},
      {"unknown", 0, "<none>"},
      {"hydrate-blocked", 1, "cancelled|callback_lost|77"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(changed(apply(jc::CancelLostCallback{as_operation(c.op), 77})), c.count);
    const int latest = std::string(c.op) == "upload" ? 0 : 1;
    if (std::string(c.op) != "unknown") EXPECT_EQ(attempt(c.op, latest), c.latest);
  }
  refused(apply(jc::CancelLostCallback{as_operation("hydrate-done"), -1}), "invalid_operation");
}

TEST_F(JournalCommands, a_batch_is_written_whole_and_verified_without_writing) {
  auto inserted = apply(jc::InsertOperations{"plan-1", {task("op-a"), task("op-b", 9)}});
  ASSERT_TRUE(inserted) << inserted.error().describe();
  EXPECT_EQ(std::get<core::InsertOutcome>(*inserted), (core::InsertOutcome{std::nullopt, 2, 0}));

  // A batch whose second task depends on nothing stored leaves no task.
  const std::string before = snapshot();
  refused(apply(jc::InsertOperations{"plan-1", {task("op-c"), definition("op-d", 5, {"op-missing"})}}),
          "unknown_dependency");
  EXPECT_EQ(snapshot(), before);

  auto same = apply(jc::VerifyPlannedOperations{"plan-1", {task("op-a"), task("op-b", 9), task("op-new")}});
  ASSERT_TRUE(same) << same.error().describe();
  EXPECT_EQ(std::get<core::InsertOutcome>(*same), (core::InsertOutcome{std::nullopt, 0, 2}));
  refused(apply(jc::VerifyPlannedOperations{"plan-1", {task("op-b", 10)}}), "idempotency_fingerprint_mismatch");
  refused(apply(jc::VerifyPlannedOperations{"plan-1", {task("op-new"), task("op-new")}}), "invalid_operation");
  refused(apply(jc::VerifyPlannedOperations{" ", {task("op-a")}}), "invalid_operation");
  std::vector<core::OperationDefinition> too_many(513, task("op-a"));
  refused(apply(jc::VerifyPlannedOperations{"plan-1", too_many}), "invalid_operation");
  EXPECT_EQ(snapshot(), before);

  store_.reset();
  auto reopened = core::open_state_store_file(path());
  ASSERT_TRUE(reopened) << reopened.error().describe();
  store_.emplace(std::move(*reopened));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(JournalCommands, starting_an_attempt_refuses_local_plans) {
  exec("INSERT INTO operation_tasks VALUES ('root-j','resolve','plan-1',1,'resolve_local_conflict','metadata',"
       "'p2_safety','[]','[]',NULL,'[]','{}','key-resolve',0)");
  exec("INSERT INTO operation_attempts VALUES ('root-j','resolve',0,'runnable',NULL,NULL,NULL,NULL,0,NULL,0)");
  const std::string before = snapshot();
  refused(apply(jc::StartAttempt{as_operation("resolve"), 1, 100}), "invalid_transition");
  EXPECT_EQ(snapshot(), before);

  insert({task("op-a")});
  auto started = apply(jc::StartAttempt{as_operation("op-a"), 1, 100});
  ASSERT_TRUE(started) << started.error().describe();
  EXPECT_TRUE(std::holds_alternative<core::AttemptStarted>(*started));
  EXPECT_EQ(text("SELECT state||'|'||lease_generation FROM operation_attempts WHERE operation_id='op-a' "
                 "AND attempt_number=1"),
            "running|1");
  const std::string running = snapshot();
  refused(apply(jc::StartAttempt{as_operation("op-a"), 2, 100}), "invalid_transition");
  EXPECT_EQ(snapshot(), running);
}

TEST_F(JournalCommands, an_outcome_commits_under_the_running_lease_only) {
  insert({task("op-a")});
  ASSERT_TRUE(apply(jc::StartAttempt{as_operation("op-a"), 1, 100}));
  core::AttemptOutcomeRecord outcome;
  outcome.state = core::AttemptState::succeeded;
  outcome.finished_unix_ms = 200;
  outcome.lease_generation = 2;
  const std::string before = snapshot();
  auto stale = apply(jc::CommitOutcome{as_operation("op-a"), outcome});
  ASSERT_TRUE(stale) << stale.error().describe();
  EXPECT_EQ(std::get<core::AttemptOutcomeAnswer>(*stale), core::AttemptOutcomeAnswer::not_recorded);
  EXPECT_EQ(snapshot(), before);
  outcome.lease_generation = 1;
  auto recorded = apply(jc::CommitOutcome{as_operation("op-a"), outcome});
  ASSERT_TRUE(recorded) << recorded.error().describe();
  EXPECT_EQ(std::get<core::AttemptOutcomeAnswer>(*recorded), core::AttemptOutcomeAnswer::recorded);
  EXPECT_EQ(attempt("op-a", 1), "succeeded|-|200");
}

class PlanProjection : public JournalCommands {
 protected:
  void SetUp() override {
    JournalCommands::SetUp();
    task_row("op-a", "upsert_metadata", "metadata", {"pending"});
    task_row("op-b", "upsert_metadata", "metadata", {"pending"});
  }

  void plan(const std::string& kind) {
    exec("INSERT INTO task_plans(root_key, plan_id, plan_kind) VALUES ('root-j','plan-1','" + kind + "')");
  }

  // A plan task row of `table`.
  void plan_task(const std::string& table, const std::string& id, const std::string& intent, const std::string& key,
                 const std::string& payload) {
    exec("INSERT INTO " + table + " (root_key, task_id, causes, affected, preconditions, intent, idempotency_key, "
         "payload, plan_order) VALUES ('root-j','" + id + "','[]','[]','[]','" + intent + "','" + key + "'," +
         payload + "," + std::to_string(order_++) + ")");
  }

  static std::string depends_on(const std::string& op) {
    return "'{\"RemoteApply\":{\"depends_on_operation_id\":\"" + op + "\"}}'";
  }
};

TEST_F(PlanProjection, validation_refuses_each_malformed_projection) {
  struct Case {
    const char* name;
    std::string rows;
    const char* refusal;  // none: accepted
  };
  const auto row = [](const std::string& id, const std::string& intent, const std::string& key,
                      const std::string& payload) {
    return "INSERT INTO tasks (root_key, task_id, causes, affected, preconditions, intent, idempotency_key, "
           "payload) VALUES ('root-j','" + id + "','[]','[]','[]','" + intent + "','" + key + "'," + payload + ");";
  };
  const Case cases[] = {
      {"placeholders share a key", row("t1", "create_placeholder", "k", "NULL") +
                                       row("t2", "create_placeholder", "k", "NULL"), nullptr},
      {"known edges", row("t1", "upload_content", "k1", depends_on("op-a")) +
                          row("t2", "upload_content", "k2", depends_on("t1")), nullptr},
      {"uploads share a key", row("t1", "upload_content", "k", "NULL") + row("t2", "upload_content", "k", "NULL"),
       "idempotency_fingerprint_mismatch"},
      {"payload not JSON", row("t1", "upload_content", "k", "'{'"), "invalid_stored_data"},
      {"dangling edge", row("t1", "upload_content", "k", depends_on("nowhere")), "unknown_dependency"},
      {"edge to a placeholder task", row("t1", "create_placeholder", "k1", "NULL") +
                                         row("t2", "upload_content", "k2", depends_on("t1")),
       "unknown_dependency"},
      {"cycle through the plan", row("t1", "upload_content", "k1", depends_on("t2")) +
                                     row("t2", "upload_content", "k2", depends_on("t1")), "dependency_cycle"},
  };
  plan("materialized");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM tasks");
    auto r = store().connection().execute_batch(c.rows);
    ASSERT_TRUE(r) << r.error().describe();
    const std::string before = snapshot();
    auto answer = apply(jc::ValidatePlanProjection{"plan-1"});
    if (c.refusal == nullptr) {
      ASSERT_TRUE(answer) << answer.error().describe();
      EXPECT_EQ(std::get<core::InsertOutcome>(*answer), core::InsertOutcome{});
    } else {
      refused(answer, c.refusal);
    }
    EXPECT_EQ(snapshot(), before);
  }
  refused(apply(jc::ValidatePlanProjection{"plan-2"}), "invalid_operation");
}

TEST_F(PlanProjection, links_stored_remote_apply_edges_once_from_the_plans_own_table) {
  plan("bounded_final_projection");
  plan_task("final_plan_tasks", "op-b", "apply_remote_placement", "k1", depends_on("op-a"));
  plan_task("final_plan_tasks", "op-x", "apply_remote_placement", "k2", depends_on("op-a"));  // not stored
  plan_task("final_plan_tasks", "op-a", "apply_remote_placement", "k3", depends_on("op-a"));  // itself
  plan_task("tasks", "op-a", "apply_remote_placement", "k4", depends_on("op-b"));  // the other table
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto r = apply(jc::LinkRemoteApplyDependencies{"plan-1"});
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(std::get<core::InsertOutcome>(*r), core::InsertOutcome{});
    EXPECT_EQ(text("SELECT group_concat(operation_id||'>'||depends_on_operation_id) FROM operation_dependencies"),
              "op-b>op-a");
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
