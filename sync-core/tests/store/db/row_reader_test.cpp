#include "store/db/row_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "change/remote_item_state.h"
#include "store/db/sql_text.h"
#include "store/db/state_store.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {

using core::StoreErrorCategory;
using core::StoreOperation;

// A row of a word, a number and an optional note, where the number must not
// be negative.
struct Entry {
  core::ContentPresence presence = core::ContentPresence::online_only;
  std::int64_t number = 0;
  std::optional<std::string> note;
};

core::RowRead<Entry> read_entry(const core::sql::Row& row) {
  Entry e;
  core::ColumnReader read(row);
  read.word(e.presence, core::content_presence_from_word, "content presence");
  read(e.number, &core::sql::Row::i64);
  read(e.note, &core::sql::Row::opt_text);
  if (read.ok() && e.number < 0) read.refuse(core::StoreError::invalid_stored_data("negative number"));
  if (auto failure = read.failure()) return std::unexpected(std::move(*failure));
  return e;
}

class RowReader : public TempDirTest {
 protected:
  void SetUp() override {
    auto s = core::open_state_store_file(dir_.file("sync-state.sqlite"));
    ASSERT_TRUE(s) << s.error().describe();
    store_.emplace(std::move(*s));
  }
  core::sql::Connection& conn() { return store_->connection(); }
  std::optional<core::StateStore> store_;
};

TEST_F(RowReader, rows_read_in_order_into_their_records) {
  auto rows = core::query_records(conn(), StoreOperation::load,
                                  "SELECT * FROM (VALUES ('resident',1,'a'),('online_only',2,NULL))", {}, read_entry);
  ASSERT_TRUE(rows) << rows.error().describe();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].presence, core::ContentPresence::resident);
  EXPECT_EQ((*rows)[0].note, std::optional<std::string>("a"));
  EXPECT_EQ((*rows)[1].number, 2);
  EXPECT_EQ((*rows)[1].note, std::nullopt);
}

// The first failure of the rows decides: a broken value is broken stored
// data and stops the query, so a later column that would not read is never
// reached; a column that does not read is the database failure of the step.
TEST_F(RowReader, the_first_broken_row_or_unreadable_column_fails_the_read) {
  struct Case {
    const char* name;
    const char* rows;
    StoreErrorCategory category;
  };
  const Case cases[] = {
      {"unknown word", "('resident',1,NULL),('cached',2,NULL)", StoreErrorCategory::invalid_stored_data},
      {"rule of the record", "('resident',-1,NULL)", StoreErrorCategory::invalid_stored_data},
      {"broken before unreadable", "('resident',-1,NULL),('resident','x',NULL)",
       StoreErrorCategory::invalid_stored_data},
      {"unreadable column", "('resident','x',NULL),('cached',1,NULL)", StoreErrorCategory::database},
      {"NULL word", "(NULL,1,NULL)", StoreErrorCategory::database},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = core::query_records(conn(), StoreOperation::load, std::string("SELECT * FROM (VALUES ") + c.rows + ")",
                                    {}, read_entry, core::sql::Caching::uncached);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().category, c.category);
    if (c.category == StoreErrorCategory::database) EXPECT_EQ(rows.error().database.operation, StoreOperation::load);
  }
}

TEST_F(RowReader, first_and_single_records_answer_a_missing_row_differently) {
  constexpr std::string_view none = "SELECT 'resident',1,NULL WHERE 0";
  auto first = core::query_first_record(conn(), StoreOperation::load, none, {}, read_entry);
  ASSERT_TRUE(first) << first.error().describe();
  EXPECT_FALSE(first->has_value());

  // Inside an operation the row was proven by an earlier step: its absence
  // is a failure of this one, not a not-found answer.
  auto single = core::query_single_record(conn(), StoreOperation::write, none, {}, read_entry);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().category, StoreErrorCategory::database);
  EXPECT_EQ(single.error().database.operation, StoreOperation::write);

  auto found = core::query_single_record(conn(), StoreOperation::load, "SELECT 'resident',7,NULL", {}, read_entry);
  ASSERT_TRUE(found) << found.error().describe();
  EXPECT_EQ(found->number, 7);
}

// Shared statement text joins at compile time into one fixed text.
TEST(SqlText, pieces_join_at_compile_time) {
  static constexpr core::sql::ConstText filter = " WHERE phase<>'writer_committed'";
  static constexpr auto joined = "SELECT operation_id FROM remote_apply_checkpoints" + filter + " LIMIT 1";
  static_assert(std::string_view(joined) ==
                "SELECT operation_id FROM remote_apply_checkpoints WHERE phase<>'writer_committed' LIMIT 1");
  static_assert(joined.view().size() == joined.chars.size() - 1 && joined.chars.back() == '\0');
  static constexpr auto twice = filter + filter;
  EXPECT_EQ(std::string_view(twice), std::string(filter.view()) + std::string(filter.view()));
}

}  // namespace
}  // namespace velmora::test
