#include "store/db/write_authorizer.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "support/temp_dir.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

class WriteAuthorizer : public test::TempDirTest {
 protected:
  void SetUp() override {
    auto s = create_state_store_file(dir_.file("sync-state.sqlite"));
    ASSERT_TRUE(s) << s.error().describe();
    store_.emplace(std::move(*s));
  }
  sql::Connection& db() { return store_->connection(); }
  std::uint64_t count() const { return store_->change_counter()->value(); }

  // How far compiling (and running) one statement moves the counter. The
  // statement may fail when it runs; only its compilation matters here.
  std::uint64_t delta(std::string_view sql, sql::Caching caching = sql::Caching::uncached) {
    const auto before = count();
    (void)db().execute(sql, {}, caching);
    return count() - before;
  }

  std::optional<StateStore> store_;
};

TEST_F(WriteAuthorizer, counts_tracked_tables_and_columns_only) {
  struct Case {
    const char* name;
    const char* sql;
    std::uint64_t moves;
  };
  const std::vector<Case> cases = {
      {"insert into tasks", "INSERT INTO tasks (root_key) VALUES (NULL)", 1},
      {"delete from task_checkpoints", "DELETE FROM task_checkpoints WHERE 0", 1},
      {"update of task_checkpoints is not tracked", "UPDATE task_checkpoints SET root_key = root_key WHERE 0", 0},
      {"update of a tracked and an untracked column", "UPDATE local_objects SET dirty_state = 'clean', current_size = 0 WHERE 0", 1},
      {"update of an untracked column only", "UPDATE local_objects SET current_size = 0 WHERE 0", 0},
      {"review_state of attention", "UPDATE local_conflict_attention SET review_state = review_state WHERE 0", 1},
      {"other attention column", "UPDATE local_conflict_attention SET recovery_id = recovery_id WHERE 0", 0},
      {"any column of operation_tasks", "UPDATE operation_tasks SET plan_id = plan_id WHERE 0", 1},
      {"two tracked columns", "UPDATE task_plans SET generation = generation, plan_kind = plan_kind WHERE 0", 2},
      {"select never counts", "SELECT * FROM tasks", 0},
      {"untracked table", "DELETE FROM sync_scopes WHERE 0", 0},
      {"temporary table", "INSERT INTO local_conflict_retired_projection_observations VALUES ('r', 'o', 'installed_original')", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(delta(c.sql), c.moves);
  }
}

TEST_F(WriteAuthorizer, never_makes_a_statement_fail) {
  ASSERT_TRUE(db().execute("INSERT INTO sync_roots (root_key) VALUES ('root')"));
  auto r = db().execute("DELETE FROM sync_roots WHERE root_key = 'root'");
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, 1);
}

// The observer only sees a statement when it is compiled, but the cache runs
// compiled statements again: every run of a tracked write must still count.
TEST_F(WriteAuthorizer, cached_write_run_again_counts_again) {
  constexpr std::string_view del = "DELETE FROM task_checkpoints WHERE root_key = ?1";
  const auto before = count();
  ASSERT_TRUE(db().execute(del, {"a"}));
  ASSERT_TRUE(db().execute(del, {"b"}));
  ASSERT_TRUE(db().execute(del, {"c"}));
  EXPECT_EQ(count() - before, 3u);

  // A cached read stays silent however often it runs.
  const auto mid = count();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db().query_i64("SELECT COUNT(*) FROM tasks"));
  EXPECT_EQ(count(), mid);
}

TEST_F(WriteAuthorizer, counter_saturates) {
  store_->change_counter()->store(std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(delta("UPDATE task_plans SET generation = generation, plan_kind = plan_kind WHERE 0"), 1u);
  EXPECT_EQ(count(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(delta("INSERT INTO tasks (root_key) VALUES (NULL)"), 0u);
  EXPECT_EQ(count(), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(WriteAuthorizer, counter_is_shared_across_threads) {
  auto counter = store_->change_counter();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([counter] {
      for (int i = 0; i < 10000; ++i) counter->increment();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter->value(), 40000u);
}

TEST(WriteAuthorizerDecision, matches_exact_names_only) {
  EXPECT_TRUE(is_tracked_write(sql::action_insert, "tasks", nullptr));
  EXPECT_FALSE(is_tracked_write(sql::action_insert, "Tasks", nullptr));
  EXPECT_FALSE(is_tracked_write(sql::action_insert, "tasks ", nullptr));
  EXPECT_TRUE(is_tracked_write(sql::action_update, "platform_item_links", "link_state"));
  EXPECT_FALSE(is_tracked_write(sql::action_update, "platform_item_links", "link_token"));
  EXPECT_FALSE(is_tracked_write(20 /* read */, "tasks", "root_key"));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
