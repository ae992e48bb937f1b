#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/db/schema.h"
#include "store/db/state_store.h"
#include "store/operation_store/journal_attempts.h"
#include "support/fresh_store.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::AttemptState;

TEST(AttemptMoves, every_row_is_a_distinct_move_and_none_enters_pending_by_a_change) {
  std::set<std::tuple<int, int, std::string_view>> seen;
  for (const core::AttemptMove& move : core::attempt_moves) {
    SCOPED_TRACE(std::string(move.by) + ": " + (move.from ? std::string(word(*move.from)) : "inserted") + " to " +
                 std::string(word(move.to)));
    EXPECT_FALSE(move.by.empty());
    EXPECT_FALSE(move.why.empty());
    EXPECT_TRUE(seen.emplace(move.from ? static_cast<int>(*move.from) : -1, static_cast<int>(move.to), move.by).second)
        << "listed twice";
    EXPECT_NE(move.from, std::optional<AttemptState>(move.to)) << "a move changes the state";
    if (move.from) {
      EXPECT_NE(move.to, AttemptState::pending) << "only the task writer makes a pending attempt";
    } else {
      EXPECT_TRUE(move.to == AttemptState::pending || move.to == AttemptState::runnable ||
                  move.to == AttemptState::running)
          << "attempts start waiting or running";
    }
  }
}

// What the watch reports while one store, seeded by a batch, takes one
// statement of the program's kind (a single prepared statement) and closes.
std::vector<std::string> reported_moves(const TempDir& dir, const std::string& name, std::string_view seed,
                                        std::string_view statement) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    auto store = core::create_state_store_file(dir.file(name));
    if (!store) return {"store not opened: " + store.error().describe()};
    auto& conn = store->connection();
    // The task the attempt belongs to; its own parents play no part.
    auto seeded = conn.execute_batch(
        "PRAGMA foreign_keys=OFF;INSERT INTO operation_tasks VALUES ('root-a', 'op-1', 'plan', 1, 'upsert_metadata', "
        "'remote_apply', 'p2_safety', '[]', '[]', NULL, '[]', '{}', 'idem-op-1', 0);" +
        std::string(seed) + ";PRAGMA foreign_keys=ON;");
    if (!seeded) return {"seed refused: " + seeded.error().describe()};
    if (!statement.empty()) {
      auto ran = conn.execute(statement);
      if (!ran) return {"statement refused: " + ran.error().describe()};
    }
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i) messages.emplace_back(results.GetTestPartResult(i).message());
  return messages;
}

class AttemptMoveWatch : public FreshStoreTest {};

TEST_F(AttemptMoveWatch, a_move_the_table_does_not_list_fails_the_test_that_made_it) {
  const std::string seed_attempt = [] {
    return std::string("INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state,retry_count,"
                       "checkpoint_revision) VALUES ('root-a','op-1',0,");
  }();
  struct Case {
    const char* name;
    std::string seed;
    std::string statement;
    bool reported;
  };
  const Case cases[] = {
      {"released", seed_attempt + "'pending',0,0)", "UPDATE operation_attempts SET state='runnable'", false},
      {"pending never runs in place", seed_attempt + "'pending',0,0)",
       "UPDATE operation_attempts SET state='running'", true},
      {"recovery parks a succeeded mutation", seed_attempt + "'succeeded',0,0)",
       "UPDATE operation_attempts SET state='blocked'", false},
      {"a cancelled attempt stays cancelled", seed_attempt + "'cancelled',0,0)",
       "UPDATE operation_attempts SET state='running'", true},
      {"a new attempt starts pending", "", seed_attempt + "'pending',0,0)", false},
      {"no attempt starts finished", "", seed_attempt + "'succeeded',0,0)", true},
      {"a seeded row is no move", seed_attempt + "'succeeded',0,0)", "", false},
      {"a state written again is no move", seed_attempt + "'blocked',0,0)",
       "UPDATE operation_attempts SET state='blocked', failure_category='reconcile_mutation'", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto messages = reported_moves(dir_, "case-" + std::to_string(n++) + ".sqlite", c.seed, c.statement);
    if (!c.reported) {
      EXPECT_TRUE(messages.empty()) << messages.front();
      continue;
    }
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_NE(messages[0].find("attempt move not in the transition table"), std::string::npos) << messages[0];
  }
}

TEST_F(AttemptMoveWatch, its_trigger_lives_beside_the_connection_outside_the_stored_schema) {
  auto triggers = conn().query_i64(
      "SELECT COUNT(*) FROM sqlite_temp_schema WHERE type='trigger' AND tbl_name='operation_attempts'");
  ASSERT_TRUE(triggers);
  EXPECT_EQ(*triggers, 2);
  EXPECT_EQ(*conn().query_i64("SELECT COUNT(*) FROM sqlite_schema WHERE type='trigger' AND name LIKE 'attempt%'"), 0);
  auto layout = core::expected_store_schema(conn());
  EXPECT_TRUE(layout) << layout.error().describe();
  auto version = core::check_store_schema_version(conn());
  EXPECT_TRUE(version) << version.error().describe();
  store_.reset();
  auto reopened = core::create_state_store_file(path());
  EXPECT_TRUE(reopened) << reopened.error().describe();
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
