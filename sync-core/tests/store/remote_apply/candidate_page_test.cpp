// The claim's candidate page is read through the lane index so that its cost
// follows the page rather than the queue. It must still return exactly the
// rows of the plain statement it replaced, which read every task of the root
// and sorted the survivors: both run here on the same seeded stores, from the
// first page and from cursors all along the order.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/remote_apply/claim.h"
#include "store/remote_apply/finished_lanes.h"
#include "support/checked_keys.h"
#include "support/temp_dir.h"
#include "support/attempt_move_watch.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::RemoteApplyCandidate;

// The statement as it was before it used the lane index, kept as the
// reference the new one is measured against.
constexpr std::string_view reference_page_sql =
    "WITH candidate AS (SELECT task.operation_id, task.idempotency_key, task.expected_revision, task.payload,"
    " task.affected_identities, task.created_order,"
    " CASE task.priority WHEN 'p0_deadline' THEN 1 WHEN 'p1_interactive' THEN 2 WHEN 'p2_safety' THEN 3"
    " WHEN 'p3_user_mutation' THEN 4 ELSE 5 END AS priority_order"
    " FROM operation_tasks AS task"
    " JOIN operation_attempts AS attempt ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id"
    " AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=task.root_key AND latest.operation_id=task.operation_id)"
    " WHERE task.root_key=?1"
    " AND task.intent IN ('refresh_resident_content','apply_remote_placement','apply_remote_tombstone')"
    " AND attempt.state IN ('pending','runnable','waiting_retry'))"
    " SELECT operation_id, idempotency_key, expected_revision, payload, affected_identities, created_order,"
    " priority_order FROM candidate"
    " WHERE ?2 IS NULL OR priority_order>?2 OR (priority_order=?2 AND (created_order>?3"
    " OR (created_order=?3 AND operation_id>?4)))"
    " ORDER BY priority_order, created_order, operation_id LIMIT 512";

// How one seeded store is made: how many tasks, and from how wide a range
// their families, lanes, intents, creation orders and attempts are drawn.
struct Shape {
  const char* name;
  int tasks;
  std::vector<std::string> families;
  std::vector<std::string> priorities;
  std::vector<std::string> intents;
  int created_orders;  // drawn from [-2, created_orders): small ranges make many ties
};

// Remote-apply intents drawn more often than the others.
const std::vector<std::string> all_intents = {"apply_remote_placement", "apply_remote_placement",
                                              "apply_remote_tombstone", "refresh_resident_content",
                                              "create_placeholder",     "hydrate_range",
                                              "upload_content"};
const std::vector<std::string> all_priorities = {"p0_deadline",  "p1_interactive", "p2_safety", "p3_user_mutation",
                                                 "p4_background", "callback",      "P2_SAFETY", "zz-unknown"};
// Latest attempt states; the first three make a candidate.
const std::vector<std::string> attempt_states = {"pending", "runnable",  "waiting_retry", "running",
                                                 "blocked", "succeeded", "cancelled",     "terminal_failed"};

class RemoteApplyCandidatePageTest : public TempDirTest {
 protected:
  void open(const std::string& name) {
    store_.reset();
    auto s = core::create_state_store_file(dir_.file(name));
    ASSERT_TRUE(s) << s.error().describe();
    store_.emplace(std::move(*s));
  }
  core::sql::Connection& conn() { return store_->connection(); }

  void exec(std::string_view sql, core::sql::Params params = {}) {
    SeedingRows seeding(conn());
    auto r = conn().execute(sql, params, core::sql::Caching::cached);
    ASSERT_TRUE(r) << r.error().describe() << "\n" << sql;
  }

  // Tasks of "root-a" drawn from the shape, and a few of "root-b" that no page
  // of root-a may show. Some tasks have no attempt at all, some several with
  // only the latest deciding.
  void seed(const Shape& shape, unsigned seed_value) {
    std::mt19937 random(seed_value);
    auto pick = [&](const std::vector<std::string>& from) -> const std::string& {
      return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    auto number = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    exec("BEGIN");
    exec("INSERT INTO sync_roots(root_key) VALUES ('root-a'),('root-b')");
    for (int i = 0; i < shape.tasks; ++i) {
      const std::string root = i % 17 == 16 ? "root-b" : "root-a";
      // Ids not in creation order, so the id tie-break is exercised.
      const std::string op = "op-" + std::to_string((i * 7919) % 10007);
      const core::sql::Param revision = number(0, 9) == 0 ? core::sql::Param(core::sql::null) : core::sql::Param(number(0, 40));
      exec("INSERT INTO operation_tasks VALUES (?1,?2,'plan',1,?3,?4,?5,'[]',?6,?7,'[]',?8,?9,?10)",
           {root, op, pick(shape.intents), pick(shape.families), pick(shape.priorities),
            "[\"item-" + std::to_string(i % 50) + "\"]", revision, "{\"n\":" + std::to_string(i) + "}",
            "key-" + op, number(-2, shape.created_orders - 1)});
      const int attempts = number(0, 9) == 0 ? 0 : number(1, 3);
      for (int a = 0; a < attempts; ++a) {
        // Earlier attempts are finished ones; the latest is live more often than not.
        const std::string& state = a + 1 < attempts ? attempt_states[number(3, 7)]
                                   : number(0, 9) < 6 ? attempt_states[number(0, 2)]
                                                      : pick(attempt_states);
        exec("INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES (?1,?2,?3,?4)",
             {root, op, a, state});
      }
    }
    exec("COMMIT");
  }

  std::vector<RemoteApplyCandidate> reference_page(const std::optional<RemoteApplyCandidate>& after) {
    const core::sql::Param p2 = after ? core::sql::Param(after->priority_order) : core::sql::Param(core::sql::null);
    const core::sql::Param p3 = after ? core::sql::Param(after->created_order) : core::sql::Param(core::sql::null);
    const core::sql::Param p4 = after ? core::sql::Param(after->operation_id) : core::sql::Param(core::sql::null);
    auto rows = conn().query_rows(reference_page_sql, {"root-a", p2, p3, p4}, core::read_remote_apply_candidate);
    EXPECT_TRUE(rows) << rows.error().describe();
    return rows ? *rows : std::vector<RemoteApplyCandidate>{};
  }

  std::vector<RemoteApplyCandidate> page(const std::optional<RemoteApplyCandidate>& after) {
    auto rows = core::read_remote_apply_candidate_page(*store_, as_root("root-a"), after);
    EXPECT_TRUE(rows) << rows.error().describe();
    return rows ? *rows : std::vector<RemoteApplyCandidate>{};
  }

  // Every candidate in the reference order, page after page.
  std::vector<RemoteApplyCandidate> reference_order() {
    std::vector<RemoteApplyCandidate> all;
    std::optional<RemoteApplyCandidate> cursor;
    for (;;) {
      auto rows = reference_page(cursor);
      if (rows.empty()) return all;
      all.insert(all.end(), rows.begin(), rows.end());
      cursor = rows.back();
    }
  }

  // The first page, and the page after every fifth row of the reference
  // order and after each end of a lane class: each must be the reference's.
  void expect_pages_equal_from_every_cursor() {
    const std::vector<RemoteApplyCandidate> all = reference_order();
    EXPECT_EQ(page(std::nullopt), reference_page(std::nullopt));
    for (std::size_t i = 0; i < all.size(); ++i) {
      const bool class_edge = i == 0 || i + 1 == all.size() || all[i].priority_order != all[i - 1].priority_order ||
                              all[i].priority_order != all[i + 1].priority_order;
      if (i % 5 != 0 && !class_edge) continue;
      SCOPED_TRACE("after " + all[i].operation_id);
      ASSERT_EQ(page(all[i]), reference_page(all[i]));
    }
  }

  std::int64_t count(std::string_view sql) {
    auto n = conn().query_i64(sql);
    EXPECT_TRUE(n) << n.error().describe();
    return n ? *n : -1;
  }

  std::optional<core::StateStore> store_;
};

TEST_F(RemoteApplyCandidatePageTest, pages_equal_the_full_scan_from_every_cursor) {
  const std::vector<std::string> families = {"platform", "transfer", "metadata", "remote_apply", "zz-other"};
  const std::vector<Shape> shapes = {
      {"mixed lanes across two pages", 1800, families, all_priorities, all_intents, 40},
      {"one lane of ties", 1000, {"platform"}, {"p2_safety"}, {"apply_remote_placement"}, 3},
      {"unknown lanes only, all sharing the last place", 600, {"transfer", "platform"},
       {"callback", "p4_background", "zz-unknown"}, all_intents, 8},
      {"no candidate at all", 200, families, all_priorities, {"create_placeholder", "hydrate_range"}, 10},
  };
  unsigned seed_value = 1;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    open(std::string("candidates-") + std::to_string(seed_value) + ".sqlite");
    seed(shape, seed_value++);

    const std::vector<RemoteApplyCandidate> all = reference_order();
    EXPECT_EQ(page(std::nullopt), reference_page(std::nullopt));
    // A cursor at every fourth row and at each end of every lane class: the
    // page after it must be the same however the rows are found.
    for (std::size_t i = 0; i < all.size(); ++i) {
      const bool class_edge = i == 0 || i + 1 == all.size() || all[i].priority_order != all[i - 1].priority_order ||
                              all[i].priority_order != all[i + 1].priority_order;
      if (i % 4 != 0 && !class_edge) continue;
      SCOPED_TRACE("after " + all[i].operation_id);
      ASSERT_EQ(page(all[i]), reference_page(all[i]));
    }
    if (shape.intents.size() > 2) EXPECT_GT(all.size(), 0u);
    if (shape.tasks >= 1000) EXPECT_GT(all.size(), core::remote_apply_candidate_page);
  }
}

// A cursor is a row the scan read before; a row that left the queue since
// (its attempt started) still places the next page correctly.
TEST_F(RemoteApplyCandidatePageTest, a_cursor_whose_row_left_the_queue_still_places_the_page) {
  open("left.sqlite");
  seed({"mixed", 900, {"platform", "transfer"}, all_priorities, all_intents, 20}, 99);
  const std::vector<RemoteApplyCandidate> all = reference_order();
  ASSERT_GT(all.size(), 20u);
  for (std::size_t i : {std::size_t{0}, all.size() / 2, all.size() - 1}) {
    SCOPED_TRACE(all[i].operation_id);
    exec("INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) SELECT root_key,operation_id,"
         "MAX(attempt_number)+1,'running' FROM operation_attempts WHERE root_key='root-a' AND operation_id=?1",
         {all[i].operation_id});
    EXPECT_EQ(page(all[i]), reference_page(all[i]));
  }
}

// A grown root: long finished histories in every lane with live tasks
// sprinkled through them (more in one lane than a floor lists), tasks with
// no attempt, and queues at the ends. Pages read from the lane floors must
// equal the full scan, after the floors are first laid and again after the
// work moves on the ways the program moves it: live tasks finish, new tasks
// are planned after every other, finished and floor tasks are deleted, and
// a queued task starts running.
TEST_F(RemoteApplyCandidatePageTest, pages_from_the_lane_floors_equal_the_full_scan_behind_finished_history) {
  open("history.sqlite");
  exec("BEGIN");
  exec("INSERT INTO sync_roots(root_key) VALUES ('root-a'),('root-b')");
  const std::vector<std::pair<std::string, std::string>> lanes = {
      {"platform", "p2_safety"}, {"platform", "p1_interactive"}, {"transfer", "p4_background"}, {"metadata", "callback"}};
  std::mt19937 random(46);
  auto number = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  const std::vector<std::string> finished_states = {"succeeded", "cancelled", "terminal_failed"};
  int created = 0;
  auto plan = [&](const std::string& root, const std::string& op, const std::pair<std::string, std::string>& lane,
                  const std::string& intent, int created_order) {
    exec("INSERT INTO operation_tasks VALUES (?1,?2,'plan',1,?3,?4,?5,'[]','[\"item\"]',1,'[]','{}',?6,?7)",
         {root, op, intent, lane.first, lane.second, "key-" + op, created_order});
  };
  auto attempt = [&](const std::string& root, const std::string& op, int number_of, const std::string& state) {
    exec("INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES (?1,?2,?3,?4)",
         {root, op, number_of, state});
  };
  for (int i = 0; i < 4000; ++i) {
    const auto& lane = lanes[static_cast<std::size_t>(number(0, 3))];
    const std::string op = "op-" + std::to_string((i * 7919) % 10007);
    // Creation orders rise with a few ties, as two plans of one batch make.
    created += number(0, 3) == 0 ? 0 : 1;
    const int roll = number(0, 99);
    const std::string intent = roll < 8 ? "upload_content" : i % 3 == 0 ? "refresh_resident_content"
                                                                        : "apply_remote_placement";
    plan(i % 23 == 22 ? "root-b" : "root-a", op, lane, intent, created);
    if (roll == 99) continue;  // no attempt at all: never counts as finished
    const bool tail = i >= 3700;
    const bool live = tail || roll < 3 || (lane.second == "p2_safety" && roll < 6);
    attempt(i % 23 == 22 ? "root-b" : "root-a", op, 0, "succeeded");
    attempt(i % 23 == 22 ? "root-b" : "root-a", op, 1,
            live ? std::vector<std::string>{"pending", "runnable", "waiting_retry", "running", "blocked"}[
                       static_cast<std::size_t>(number(0, 4))]
                 : finished_states[static_cast<std::size_t>(number(0, 2))]);
  }
  exec("COMMIT");

  // Before any floor, and with them laid over the history.
  expect_pages_equal_from_every_cursor();
  core::advance_remote_apply_lane_floors(*store_, as_root("root-a"));
  const std::string floors = core::remote_apply_lane_floors_param(*store_, as_root("root-a"));
  EXPECT_NE(floors, "[]");
  expect_pages_equal_from_every_cursor();

  // The work moves on.
  exec("UPDATE operation_attempts SET state='succeeded' WHERE root_key='root-a' AND state IN ('pending','runnable')"
       " AND operation_id IN (SELECT operation_id FROM operation_tasks WHERE root_key='root-a'"
       " AND created_order % 2 = 0)");
  for (int i = 0; i < 40; ++i) {
    const std::string op = "new-op-" + std::to_string(i);
    plan("root-a", op, lanes[static_cast<std::size_t>(i % 4)], "apply_remote_placement", ++created);
    attempt("root-a", op, 0, i % 5 == 0 ? "succeeded" : "runnable");
  }
  exec("DELETE FROM operation_attempts WHERE root_key='root-a' AND operation_id IN (SELECT operation_id FROM"
       " operation_tasks WHERE root_key='root-a' AND created_order % 7 = 3)");
  exec("DELETE FROM operation_tasks WHERE root_key='root-a' AND created_order % 7 = 3");
  core::advance_remote_apply_lane_floors(*store_, as_root("root-a"));
  expect_pages_equal_from_every_cursor();

  // A floor whose task is gone counts as none; the pages stay the same
  // before the next claim lays it again.
  exec("DELETE FROM operation_attempts WHERE root_key='root-a' AND operation_id IN (SELECT value->>3 FROM"
       " json_each(?1))",
       {core::remote_apply_lane_floors_param(*store_, as_root("root-a"))});
  exec("DELETE FROM operation_tasks WHERE root_key='root-a' AND operation_id IN (SELECT value->>3 FROM"
       " json_each(?1))",
       {core::remote_apply_lane_floors_param(*store_, as_root("root-a"))});
  plan("root-a", "after-deletes", lanes[0], "apply_remote_placement", ++created);
  attempt("root-a", "after-deletes", 0, "pending");
  expect_pages_equal_from_every_cursor();
  core::advance_remote_apply_lane_floors(*store_, as_root("root-a"));
  expect_pages_equal_from_every_cursor();

  // A queued task starts: it leaves the pages whichever way they are read.
  const std::vector<RemoteApplyCandidate> all = reference_order();
  ASSERT_GT(all.size(), 30u);
  exec("INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) SELECT root_key,operation_id,"
       "MAX(attempt_number)+1,'running' FROM operation_attempts WHERE root_key='root-a' AND operation_id=?1",
       {all[all.size() / 2].operation_id});
  core::advance_remote_apply_lane_floors(*store_, as_root("root-a"));
  expect_pages_equal_from_every_cursor();
  EXPECT_GT(count("SELECT COUNT(*) FROM operation_tasks WHERE root_key='root-a'"), 3000);
}

// A relocation that failed for good while its checkpoint stayed open is
// queued again by the requeue after a registration change: it is not
// finished history, and a floor laid over it must not hide it. Without an
// open checkpoint such a failure is final and the floor passes it.
TEST_F(RemoteApplyCandidatePageTest, a_failure_with_an_open_checkpoint_is_not_passed_by_a_floor) {
  open("requeue.sqlite");
  exec("BEGIN");
  exec("INSERT INTO sync_roots(root_key) VALUES ('root-a')");
  exec("INSERT INTO sync_scopes VALUES ('root-a','s1','/','owner')");
  auto task = [&](const std::string& op, int created_order, const std::string& state) {
    exec("INSERT INTO operation_tasks VALUES ('root-a',?1,'plan',1,'apply_remote_placement','platform','p2_safety',"
         "'[]','[\"item\"]',5,'[]','{}',?2,?3)",
         {op, "key-" + op, created_order});
    exec("INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state,retry_count,failure_category)"
         " VALUES ('root-a',?1,1,?2,2,'execution_failed')",
         {op, state});
  };
  task("relocate-open", 0, "terminal_failed");
  task("relocate-closed", 1, "terminal_failed");
  for (int i = 2; i < 60; ++i) task("finished-" + std::to_string(i), i, "succeeded");
  exec("INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
       "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
       "platform_identity_generation) VALUES ('root-a','item','s1',4,'active','present','online_only','clean',"
       "'metadata','none','unspecified',3)");
  for (const char* op : {"relocate-open", "relocate-closed"})
    exec("INSERT INTO remote_apply_checkpoints VALUES ('root-a',?1,?2,1,'item',5,zeroblob(32),3,'relocate_same_link',"
         "'online_only','cache_committed',?3,NULL)",
         {op, std::string("key-") + op,
          std::string_view(op) == "relocate-open" ? core::sql::Param(core::sql::null)
                                                  : core::sql::Param("blocked_mismatch")});
  exec("COMMIT");

  core::advance_remote_apply_lane_floors(*store_, as_root("root-a"));
  EXPECT_NE(core::remote_apply_lane_floors_param(*store_, as_root("root-a")).find("relocate-open"),
            std::string::npos)
      << "the failure that may come back is listed with the floor";
  // The requeue brings the one with the open checkpoint back: the page
  // reads it, as the full scan does.
  exec("UPDATE operation_attempts SET state='waiting_retry',failure_category='interrupted' WHERE root_key='root-a'"
       " AND operation_id='relocate-open'");
  const auto after_requeue = page(std::nullopt);
  ASSERT_EQ(after_requeue.size(), 1u);
  EXPECT_EQ(after_requeue.front().operation_id, "relocate-open");
  EXPECT_EQ(after_requeue, reference_page(std::nullopt));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
