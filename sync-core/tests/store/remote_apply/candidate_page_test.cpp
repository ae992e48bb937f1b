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

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
