// Every store a test opens records the state moves of its operation attempts
// in a TEMP table, which lives beside the connection and outside the stored
// schema. When the connection closes, each recorded move must be one the
// journal's transition table lists; any other fails the running test. Rows a
// test seeds through a batch of plain SQL are not moves and are not recorded.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/operation/vocabulary.h"
#include "store/db/sql.h"
#include "store/db/store_test_observer.h"
#include "store/operation_store/journal_attempts.h"
#include "support/attempt_move_watch.h"

namespace velmora::test {
namespace {

namespace sql = core::sql;

constexpr std::string_view create_move_log =
    "CREATE TEMP TABLE IF NOT EXISTS attempt_state_moves(from_state TEXT, to_state TEXT, root_key TEXT, "
    "operation_id TEXT, attempt_number INTEGER, failure_category TEXT, changes_before INTEGER)";
constexpr std::string_view create_insert_trigger =
    "CREATE TEMP TRIGGER IF NOT EXISTS attempt_state_inserted AFTER INSERT ON main.operation_attempts BEGIN "
    "INSERT INTO attempt_state_moves VALUES (NULL, NEW.state, NEW.root_key, NEW.operation_id, NEW.attempt_number, "
    "NEW.failure_category, total_changes()); END";
constexpr std::string_view create_change_trigger =
    "CREATE TEMP TRIGGER IF NOT EXISTS attempt_state_changed AFTER UPDATE OF state ON main.operation_attempts "
    "WHEN OLD.state IS NOT NEW.state BEGIN "
    "INSERT INTO attempt_state_moves VALUES (OLD.state, NEW.state, NEW.root_key, NEW.operation_id, "
    "NEW.attempt_number, NEW.failure_category, total_changes()); END";
// A move logged while a connection had changed `changes_before` rows in all
// happened after a point where the count was at most that, and before one
// where it was higher: every logged move raises the count.
constexpr std::string_view forget_moves_between =
    "DELETE FROM temp.attempt_state_moves WHERE changes_before>=?1 AND changes_before<?2";
constexpr std::string_view move_log_present =
    "SELECT COUNT(*) FROM sqlite_temp_schema WHERE type='table' AND name='attempt_state_moves'";
constexpr std::string_view recorded_moves =
    "SELECT from_state, to_state, root_key, operation_id, attempt_number, failure_category "
    "FROM temp.attempt_state_moves ORDER BY rowid";

void watch_attempt_moves(sql::Connection& conn) noexcept {
  for (std::string_view statement : {create_move_log, create_insert_trigger, create_change_trigger}) {
    auto made = conn.execute(statement, {}, sql::Caching::uncached);
    if (!made) ADD_FAILURE() << "attempt move watch not installed: " << made.error().describe();
  }
}

// Never a statement when the batch changed nothing: any statement run
// outside a transaction ends one, which would switch off a deferred foreign
// key check the batch just asked for.
void forget_seeded_moves(sql::Connection& conn, long long changes_before, long long changes_after) noexcept {
  if (changes_after == changes_before) return;
  auto watched = conn.query_i64(move_log_present, {}, sql::Caching::uncached);
  if (!watched || *watched == 0) return;
  auto forgotten = conn.execute(forget_moves_between, {changes_before, changes_after}, sql::Caching::uncached);
  if (!forgotten) ADD_FAILURE() << "seeded attempt rows not forgotten: " << forgotten.error().describe();
}

long long total_changes(sql::Connection& conn) {
  auto total = conn.query_i64("SELECT total_changes()", {}, sql::Caching::uncached);
  if (!total) ADD_FAILURE() << "total changes unreadable: " << total.error().describe();
  return total ? *total : 0;
}

struct RecordedMove {
  std::optional<std::string> from;
  std::string to;
  std::string root_key;
  std::string operation_id;
  std::int64_t attempt_number = 0;
  std::optional<std::string> failure_category;
};

std::string describe(const RecordedMove& m) {
  return (m.from ? *m.from : std::string("(inserted)")) + " -> " + m.to + " [" + m.root_key + " " +
         m.operation_id + " #" + std::to_string(m.attempt_number) + " " +
         (m.failure_category ? *m.failure_category : std::string("-")) + "]";
}

void check_recorded_moves(sql::Connection& conn) noexcept {
  auto watched = conn.query_i64(move_log_present, {}, sql::Caching::uncached);
  if (!watched || *watched == 0) return;  // a store this process never opened as one
  auto moves = conn.query_rows(
      recorded_moves, {},
      [](const sql::Row& row) -> sql::Result<RecordedMove> {
        RecordedMove m;
        auto from = row.opt_text(0);
        auto to = row.text(1);
        auto root = row.text(2);
        auto op = row.text(3);
        auto number = row.i64(4);
        auto category = row.opt_text(5);
        if (!from || !to || !root || !op || !number || !category) return std::unexpected(sql::DatabaseError{});
        m.from = *from;
        m.to = *to;
        m.root_key = *root;
        m.operation_id = *op;
        m.attempt_number = *number;
        m.failure_category = *category;
        return m;
      },
      sql::Caching::uncached);
  if (!moves) {
    ADD_FAILURE() << "recorded attempt moves unreadable: " << moves.error().describe();
    return;
  }
  for (const RecordedMove& m : *moves) {
    auto to = core::attempt_state_from_word(m.to);
    std::optional<core::AttemptState> from;
    if (m.from) from = core::attempt_state_from_word(*m.from);
    if (!to || (m.from && !from) || !core::attempt_move_listed(from, *to)) {
      ADD_FAILURE() << "attempt move not in the transition table: " << describe(m);
    }
  }
}

const sql::StoreTestObserver attempt_move_watch{
    .store_opened = &watch_attempt_moves,
    .closing = &check_recorded_moves,
    .batch_ran = &forget_seeded_moves,
};

[[maybe_unused]] const bool attempt_move_watch_installed = [] {
  sql::set_store_test_observer(&attempt_move_watch);
  return true;
}();

}  // namespace

SeedingRows::SeedingRows(core::sql::Connection& conn) noexcept : conn_(conn), changes_before_(total_changes(conn)) {}
SeedingRows::~SeedingRows() { forget_seeded_moves(conn_, changes_before_, total_changes(conn_)); }

}  // namespace velmora::test
