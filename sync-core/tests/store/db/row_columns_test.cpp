#include "store/db/row_columns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "model/change/remote_item_state.h"
#include "model/operation/vocabulary.h"
#include "support/temp_dir.h"

namespace velmora::core::sql {
namespace {
namespace VELMORA_UNITY_ID {

using test::TempDirTest;

struct Record {
  std::int64_t number = 0;
  std::optional<std::int64_t> maybe;
  std::string text;
  Bytes bytes;
  ContentPresence presence = ContentPresence::online_only;
  std::optional<AttemptState> state;
  std::optional<OperationLane> lane;
};

Result<Record> record_of(const Row& row) {
  Record r;
  RowColumns columns(row);
  columns(r.number)(r.maybe)(r.text)(r.bytes).word(r.presence, content_presence_from_word);
  columns.opt_word(r.state, attempt_state_from_word).known_word(r.lane, operation_lane_from_word);
  return columns.finish(std::move(r));
}

class RowColumnsTest : public TempDirTest {
 protected:
  void SetUp() override {
    auto c = Connection::open(dir_.file("t.sqlite"), OpenMode::read_write_create);
    ASSERT_TRUE(c) << c.error().describe();
    conn_.emplace(std::move(*c));
  }
  Result<Record> read(const std::string& select) {
    return conn_->query_single_row(select, {}, record_of, Caching::uncached);
  }
  std::optional<Connection> conn_;
};

TEST_F(RowColumnsTest, reads_the_columns_in_order_and_words_into_their_enums) {
  auto r = read("SELECT 7, NULL, 'x', x'0102', 'partially_resident', 'waiting_retry', 'p9_later'");
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->number, 7);
  EXPECT_EQ(r->maybe, std::nullopt);
  EXPECT_EQ(r->text, "x");
  EXPECT_EQ(r->bytes, (Bytes{1, 2}));
  EXPECT_EQ(r->presence, ContentPresence::partially_resident);
  EXPECT_EQ(r->state, AttemptState::waiting_retry);
  // A word outside the lane vocabulary reads as none, not as a failure.
  EXPECT_EQ(r->lane, std::nullopt);

  auto nulls = read("SELECT 7, 8, 'x', x'', 'resident', NULL, 'p1_interactive'");
  ASSERT_TRUE(nulls) << nulls.error().describe();
  EXPECT_EQ(nulls->maybe, 8);
  EXPECT_EQ(nulls->state, std::nullopt);
  EXPECT_EQ(nulls->lane, OperationLane::p1_interactive);
}

TEST_F(RowColumnsTest, the_first_failing_column_is_the_rows_failure) {
  struct Case {
    const char* name;
    const char* select;
    int column;
    DatabaseErrorKind kind;
  };
  const Case cases[] = {
      {"text where a number is", "SELECT 'seven', NULL, 'x', x'', 'resident', NULL, 'p1_interactive'", 0,
       DatabaseErrorKind::invalid_column_type},
      {"unknown presence word, later columns bad too", "SELECT 7, NULL, 'x', x'', 'Resident', 5, 6", 4,
       DatabaseErrorKind::value_conversion_failure},
      {"unknown attempt state word", "SELECT 7, NULL, 'x', x'', 'resident', 'done', 'p1_interactive'", 5,
       DatabaseErrorKind::value_conversion_failure},
      {"NULL where a word is required", "SELECT 7, NULL, 'x', x'', NULL, NULL, 'p1_interactive'", 4,
       DatabaseErrorKind::invalid_column_type},
      {"a number where a known word is asked", "SELECT 7, NULL, 'x', x'', 'resident', NULL, 1", 6,
       DatabaseErrorKind::invalid_column_type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read(c.select);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().describe();
    EXPECT_EQ(r.error().column, c.column);
  }
}

TEST_F(RowColumnsTest, an_optional_row_is_none_only_for_no_row) {
  auto none = optional_row(conn_->query_single_row("SELECT 1 WHERE 0", {}, [](const Row& row) { return row.i64(0); },
                                                   Caching::uncached));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  auto one = optional_row(conn_->query_single_row("SELECT 1", {}, [](const Row& row) { return row.i64(0); },
                                                  Caching::uncached));
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, 1);
  auto broken = optional_row(conn_->query_single_row("SELECT 'one'", {}, [](const Row& row) { return row.i64(0); },
                                                     Caching::uncached));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, DatabaseErrorKind::invalid_column_type);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core::sql
