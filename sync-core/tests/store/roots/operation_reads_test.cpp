#include "store/roots/operation_reads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

using OperationReads = FreshStoreTest;

TEST_F(OperationReads, dependencies_come_in_byte_order_up_to_the_limit) {
  const auto root = as_root("root-a");
  // 200 prerequisites written out of order, with ids whose byte order
  // differs from any case-folding order.
  std::string rows = "INSERT INTO sync_roots(root_key) VALUES ('root-a');";
  std::vector<std::string> ids;
  for (int i = 199; i >= 0; --i) {
    std::string id = (i % 2 ? "B-" : "a-") + std::to_string(1000 + i);
    ids.push_back(id);
    rows += "INSERT INTO operation_dependencies(root_key,operation_id,depends_on_operation_id) VALUES ('root-a',"
            "'op-1','" + id + "');";
  }
  exec(loose(rows));
  std::sort(ids.begin(), ids.end());

  auto first = list_operation_dependencies(conn(), root, "op-1", 129);
  ASSERT_TRUE(first) << first.error().describe();
  EXPECT_EQ(*first, std::vector<std::string>(ids.begin(), ids.begin() + 129));

  auto all = list_all_operation_dependencies(conn(), root, "op-1");
  ASSERT_TRUE(all) << all.error().describe();
  EXPECT_EQ(*all, ids);

  auto none = list_operation_dependencies(conn(), root, "op-2", 129);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(OperationReads, payload_of_a_missing_task_is_no_row_and_the_clock_has_its_form) {
  const auto root = as_root("root-a");
  exec(loose("INSERT INTO operation_tasks VALUES ('root-a','op-1','p',1,'reconcile_local_observation','metadata',"
             "'p4_background','[]','[]',NULL,'[]','{\"payload\":\"Noop\"}','idem-1',1);"));
  auto payload = load_operation_payload(conn(), root, "op-1");
  ASSERT_TRUE(payload) << payload.error().describe();
  EXPECT_EQ(*payload, "{\"payload\":\"Noop\"}");

  auto missing = load_operation_payload(conn(), root, "op-2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, sql::DatabaseErrorKind::query_returned_no_rows);

  auto clock = read_store_clock(conn());
  ASSERT_TRUE(clock) << clock.error().describe();
  ASSERT_EQ(clock->size(), 19u);
  for (std::size_t i = 0; i < clock->size(); ++i) {
    SCOPED_TRACE(i);
    const char c = (*clock)[i];
    if (i == 4 || i == 7) EXPECT_EQ(c, '-');
    else if (i == 10) EXPECT_EQ(c, ' ');
    else if (i == 13 || i == 16) EXPECT_EQ(c, ':');
    else EXPECT_TRUE(c >= '0' && c <= '9');
  }
}

std::string task_row(const std::string& id, const std::string& revision, const std::string& payload) {
  return "INSERT INTO operation_tasks VALUES ('root-a','" + id + "','p',3,'apply_remote_placement','remote_apply',"
         "'p2_safety','[\"ev-" + id + "\"]','[\"item-1\"]'," + revision + ",'[]','" + payload + "','idem-" + id +
         "',1);";
}
std::string attempt_row(const std::string& id, int number, const std::string& state, const std::string& lease) {
  return "INSERT INTO operation_attempts VALUES ('root-a','" + id + "'," + std::to_string(number) + ",'" + state +
         "'," + lease + ",NULL,NULL,NULL,0,NULL,0);";
}

template <class F>
auto single(sql::Connection& conn, std::string_view text, sql::Params params, F read) {
  return conn.query_single_row(text, params, read, sql::Caching::uncached);
}

TEST_F(OperationReads, task_and_latest_attempt_reads_take_the_newest_attempt_and_fail_on_a_missing_lease) {
  namespace op = operation_read_sql;
  exec(loose(task_row("op-1", "NULL", "{}") + attempt_row("op-1", 0, "succeeded", "NULL") +
             attempt_row("op-1", 1, "running", "4") +
             task_row("op-2", "5",
                      "{\"payload\":{\"Metadata\":{\"RemoteApply\":{\"effect\":\"relocate_same_link\"}}}}") +
             attempt_row("op-2", 0, "runnable", "NULL")));
  const std::string_view root = "root-a";

  // The guard: a task without an expected revision fails the read; the
  // effect is the payload's, or '' when it names none.
  auto no_revision = single(conn(), op::remote_apply_task_guard, {root, "op-1"}, &read_remote_apply_task_guard);
  ASSERT_FALSE(no_revision);
  EXPECT_EQ(no_revision.error().kind, sql::DatabaseErrorKind::invalid_column_type);
  auto guard = single(conn(), op::remote_apply_task_guard, {root, "op-2"}, &read_remote_apply_task_guard);
  ASSERT_TRUE(guard) << guard.error().describe();
  EXPECT_EQ(guard->expected_revision, 5);
  EXPECT_EQ(guard->effect, "relocate_same_link");
  EXPECT_EQ(guard->idempotency_key, "idem-op-2");
  exec(loose(task_row("op-3", "6", "{}")));
  EXPECT_EQ(single(conn(), op::remote_apply_task_guard, {root, "op-3"}, &read_remote_apply_task_guard)->effect, "");

  // Only the newest attempt counts, and it must carry a lease.
  auto running = single(conn(), op::task_with_latest_attempt_in_state, {root, "op-1", "running"},
                        &read_task_with_latest_attempt);
  ASSERT_TRUE(running) << running.error().describe();
  EXPECT_EQ(running->lease_generation, 4);
  EXPECT_EQ(running->priority, "p2_safety");
  EXPECT_FALSE(running->expected_revision);
  auto older = single(conn(), op::task_with_latest_attempt_in_state, {root, "op-1", "succeeded"},
                      &read_task_with_latest_attempt);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().kind, sql::DatabaseErrorKind::query_returned_no_rows);
  auto unleased = single(conn(), op::task_with_latest_attempt_in_state, {root, "op-2", "runnable"},
                         &read_task_with_latest_attempt);
  ASSERT_FALSE(unleased);
  EXPECT_EQ(unleased.error().kind, sql::DatabaseErrorKind::invalid_column_type);

  auto latest = single(conn(), op::latest_attempt_state, {root, "op-1"}, &read_latest_attempt_state);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->attempt_number, 1);
  EXPECT_EQ(latest->state, "running");
  EXPECT_EQ(*single(conn(), op::latest_attempt_state_by_maximum, {root, "op-1"}, &read_first_text), "running");
  auto leased = single(conn(), op::latest_attempt_lease_start, {root, "op-1"}, &read_leased_attempt_columns);
  ASSERT_TRUE(leased);
  EXPECT_EQ(leased->lease_generation, std::optional<std::int64_t>(4));
  EXPECT_FALSE(leased->started_unix_ms);
  EXPECT_EQ(*single(conn(), op::attempt_state, {root, "op-1", 0}, &read_first_text), "succeeded");
}

TEST_F(OperationReads, conflict_family_progress_is_one_row_and_needs_an_attempt_of_each_operation) {
  namespace op = operation_read_sql;
  exec(loose(attempt_row("pres", 1, "succeeded", "1") + attempt_row("apply", 1, "running", "2") +
             attempt_row("apply", 2, "waiting_retry", "3") + attempt_row("up", 0, "pending", "NULL")));
  const std::string_view root = "root-a";
  auto progress = single(conn(), op::conflict_family_progress, {root, "pres", "apply", "up"},
                         &read_conflict_family_progress);
  ASSERT_TRUE(progress) << progress.error().describe();
  EXPECT_EQ(progress->preservation_state, "succeeded");
  EXPECT_EQ(progress->apply_state, "waiting_retry");
  EXPECT_EQ(progress->upload_state, "pending");
  // No checkpoint of the apply yet: both of its columns are absent.
  EXPECT_FALSE(progress->apply_phase);
  EXPECT_FALSE(progress->apply_terminal_disposition);

  auto missing = single(conn(), op::conflict_family_progress, {root, "pres", "apply", "none"},
                        &read_conflict_family_progress);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, sql::DatabaseErrorKind::invalid_column_type);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
