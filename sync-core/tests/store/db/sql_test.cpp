#include "store/db/sql.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"

namespace velmora::core::sql {
namespace {
namespace VELMORA_UNITY_ID {

using test::TempDirTest;

TEST(Sqlite, library_is_the_pinned_amalgamation) {
  static_assert(SQLITE_VERSION_NUMBER >= 3049000);
  EXPECT_GE(sqlite3_libversion_number(), 3049000);
  // Double-quoted string literals must be refused, so that SQL text states
  // what it means.
  auto conn = Connection::open(":memory:", OpenMode::read_write_create);
  ASSERT_TRUE(conn);
  auto r = conn->query_i64("SELECT \"abc\" = 'abc'");
  ASSERT_FALSE(r);
}

class SqlLayer : public TempDirTest {
 protected:
  void SetUp() override {
    auto c = Connection::open(dir_.file("t.sqlite"), OpenMode::read_write_create);
    ASSERT_TRUE(c) << c.error().describe();
    conn_.emplace(std::move(*c));
    ASSERT_TRUE(db().execute_batch("CREATE TABLE v (id INTEGER PRIMARY KEY, x)"));
  }
  Connection& db() { return *conn_; }
  std::optional<Connection> conn_;
};

// Each storage class stored once; rows are read back with each column kind.
TEST_F(SqlLayer, column_kinds_accept_only_their_storage_class) {
  ASSERT_TRUE(db().execute_batch(
      "INSERT INTO v VALUES (1, 7), (2, 1.5), (3, '42'), (4, x'0102'), (5, NULL), (6, -1), (7, 256),"
      " (8, 4294967295), (9, 4294967296), (10, 2), (11, 0), (12, ''), (13, x''), (14, 65535), (15, 65536),"
      " (16, CAST(x'c328' AS TEXT)), (17, 9223372036854775807)"));
  using K = DatabaseErrorKind;
  enum class Kind { i64, u64, u32, u16, u8, boolean, text, blob, opt_i64, opt_text, opt_blob, opt_bool };
  struct Case {
    const char* name;
    int id;
    Kind kind;
    std::optional<K> error;
    std::string expect;  // printed value on success
  };
  const std::vector<Case> cases = {
      {"integer as i64", 1, Kind::i64, {}, "7"},
      {"real as i64", 2, Kind::i64, K::invalid_column_type, ""},
      {"digit text as i64", 3, Kind::i64, K::invalid_column_type, ""},
      {"blob as i64", 4, Kind::i64, K::invalid_column_type, ""},
      {"null as i64", 5, Kind::i64, K::invalid_column_type, ""},
      {"negative as u64", 6, Kind::u64, K::integral_value_out_of_range, ""},
      {"max i64 as u64", 17, Kind::u64, {}, "9223372036854775807"},
      {"256 as u8", 7, Kind::u8, K::integral_value_out_of_range, ""},
      {"u32 max", 8, Kind::u32, {}, "4294967295"},
      {"u32 max + 1", 9, Kind::u32, K::integral_value_out_of_range, ""},
      {"u16 max", 14, Kind::u16, {}, "65535"},
      {"u16 max + 1", 15, Kind::u16, K::integral_value_out_of_range, ""},
      {"2 as truth", 10, Kind::boolean, {}, "1"},
      {"-1 as truth", 6, Kind::boolean, {}, "1"},
      {"0 as truth", 11, Kind::boolean, {}, "0"},
      {"null as truth", 5, Kind::boolean, K::invalid_column_type, ""},
      {"null as optional truth", 5, Kind::opt_bool, {}, "absent"},
      {"text", 3, Kind::text, {}, "42"},
      {"empty text", 12, Kind::text, {}, ""},
      {"blob as text", 4, Kind::text, K::invalid_column_type, ""},
      {"integer as text", 1, Kind::text, K::invalid_column_type, ""},
      {"invalid utf-8 text", 16, Kind::text, K::value_conversion_failure, ""},
      {"blob", 4, Kind::blob, {}, "2 bytes"},
      {"empty blob", 13, Kind::blob, {}, "0 bytes"},
      {"text as blob", 3, Kind::blob, K::invalid_column_type, ""},
      {"null as optional i64", 5, Kind::opt_i64, {}, "absent"},
      {"real as optional i64", 2, Kind::opt_i64, K::invalid_column_type, ""},
      {"null as optional text", 5, Kind::opt_text, {}, "absent"},
      {"blob as optional text", 4, Kind::opt_text, K::invalid_column_type, ""},
      {"null as optional blob", 5, Kind::opt_blob, {}, "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = db().query_single_row("SELECT x FROM v WHERE id = ?1", {c.id}, [&](const Row& row) -> Result<std::string> {
      auto show = [](auto&& v) -> Result<std::string> {
        if (!v) return std::unexpected(v.error());
        using T = std::remove_cvref_t<decltype(*v)>;
        if constexpr (std::is_same_v<T, std::string>) return *v;
        else if constexpr (std::is_same_v<T, Bytes>) return std::to_string(v->size()) + " bytes";
        else if constexpr (std::is_same_v<T, bool>) return std::string(*v ? "1" : "0");
        else if constexpr (std::is_integral_v<T>) return std::to_string(*v);
        else {
          if (!v->has_value()) return std::string("absent");
          return std::string("present");
        }
      };
      switch (c.kind) {
        case Kind::i64: return show(row.i64(0));
        case Kind::u64: return show(row.u64(0));
        case Kind::u32: return show(row.u32(0));
        case Kind::u16: return show(row.u16(0));
        case Kind::u8: return show(row.u8(0));
        case Kind::boolean: return show(row.boolean(0));
        case Kind::text: return show(row.text(0));
        case Kind::blob: return show(row.blob(0));
        case Kind::opt_i64: return show(row.opt_i64(0));
        case Kind::opt_text: return show(row.opt_text(0));
        case Kind::opt_blob: return show(row.opt_blob(0));
        case Kind::opt_bool: return show(row.opt_boolean(0));
      }
      return std::string();
    });
    if (c.error) {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().kind, *c.error) << r.error().describe();
      EXPECT_EQ(r.error().column, 0);
    } else {
      ASSERT_TRUE(r) << r.error().describe();
      EXPECT_EQ(*r, c.expect);
    }
  }
}

TEST_F(SqlLayer, column_index_beyond_the_statement_is_refused) {
  auto r = db().query_single_row("SELECT 1", {}, [](const Row& row) { return row.i64(1); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DatabaseErrorKind::invalid_column_index);
  EXPECT_EQ(r.error().column, 1);
}

TEST_F(SqlLayer, parameters_bind_exactly) {
  const std::uint64_t max_signed = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The largest unsigned value that fits binds; one more is refused unbound.
  auto fits = db().execute("INSERT INTO v VALUES (?1, ?2)", {1, max_signed});
  ASSERT_TRUE(fits) << fits.error().describe();
  auto over = db().execute("INSERT INTO v VALUES (?1, ?2)", {2, max_signed + 1});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, DatabaseErrorKind::parameter_conversion_failure);
  EXPECT_EQ(*db().query_i64("SELECT COUNT(*) FROM v"), 1);

  // An empty text stays a text and an empty byte string a zero-length blob.
  const Bytes empty;
  ASSERT_TRUE(db().execute("INSERT INTO v VALUES (?1, ?2)", {3, std::string_view("")}));
  ASSERT_TRUE(db().execute("INSERT INTO v VALUES (?1, ?2)", {4, empty}));
  ASSERT_TRUE(db().execute("INSERT INTO v VALUES (?1, ?2)", {5, std::optional<std::string>()}));
  EXPECT_EQ(*db().query_i64("SELECT typeof(x) = 'text' AND x = '' FROM v WHERE id = 3"), 1);
  EXPECT_EQ(*db().query_i64("SELECT typeof(x) = 'blob' AND length(x) = 0 FROM v WHERE id = 4"), 1);
  EXPECT_EQ(*db().query_i64("SELECT x IS NULL FROM v WHERE id = 5"), 1);
  EXPECT_EQ(*db().query_i64("SELECT COUNT(*) FROM v WHERE x IS NULL"), 1);
}

TEST_F(SqlLayer, parameter_count_must_match_before_anything_runs) {
  struct Case {
    const char* name;
    std::vector<Param> params;
  };
  const std::vector<Case> cases = {
      {"one for two", {Param(1)}},
      {"three for two", {Param(1), Param(2), Param(3)}},
      {"none for two", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = db().execute("INSERT INTO v VALUES (?1, ?2)", c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DatabaseErrorKind::invalid_parameter_count);
    EXPECT_EQ(r.error().counted, c.params.size());
    EXPECT_EQ(r.error().expected, 2u);
  }
  EXPECT_EQ(*db().query_i64("SELECT COUNT(*) FROM v"), 0);
}

TEST_F(SqlLayer, read_shapes) {
  ASSERT_TRUE(db().execute_batch("INSERT INTO v VALUES (1, 10), (2, 20), (3, 'x'), (4, 40)"));
  auto read = [](const Row& row) { return row.i64(0); };

  auto none = db().query_single_row("SELECT x FROM v WHERE id > 100", {}, read);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is_no_rows());

  // Several rows: the first in statement order, no failure.
  auto first = db().query_single_row("SELECT x FROM v WHERE id IN (1, 2) ORDER BY id DESC", {}, read);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 20);

  auto all = db().query_rows("SELECT x FROM v WHERE id IN (1, 2, 4) ORDER BY id", {}, read);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::int64_t>{10, 20, 40}));

  auto empty = db().query_rows("SELECT x FROM v WHERE id > 100", {}, read);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // A mapper failure mid-listing discards the partial list.
  auto broken = db().query_rows("SELECT x FROM v ORDER BY id", {}, read);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, DatabaseErrorKind::invalid_column_type);

  // MAX over nothing is NULL: a plain integer read refuses it.
  auto max = db().query_i64("SELECT MAX(id) FROM v WHERE id > 100");
  ASSERT_FALSE(max);
  EXPECT_EQ(max.error().kind, DatabaseErrorKind::invalid_column_type);
  EXPECT_EQ(*db().query_i64("SELECT COALESCE(MAX(id), 0) + 1 FROM v WHERE id > 100"), 1);

  auto yields = db().execute("SELECT x FROM v");
  ASSERT_FALSE(yields);
  EXPECT_EQ(yields.error().kind, DatabaseErrorKind::execute_returned_results);

  auto changed = db().execute("UPDATE v SET x = 0 WHERE id <= 2");
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 2);
}

TEST_F(SqlLayer, compile_errors_are_classified) {
  auto syntax = db().execute("INSERT INTO v VALUSE (1, 2)");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind, DatabaseErrorKind::sql_input_error);
  EXPECT_GE(syntax.error().offset, 0);

  auto missing = db().execute("INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().kind == DatabaseErrorKind::sql_input_error ||
              missing.error().kind == DatabaseErrorKind::sqlite_failure);

  // Constraint failures carry the extended code; the connection stays usable.
  ASSERT_TRUE(db().execute("INSERT INTO v VALUES (1, 1)"));
  auto dup = db().execute("INSERT INTO v VALUES (1, 1)");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, DatabaseErrorKind::sqlite_failure);
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_TRUE(db().execute("INSERT INTO v VALUES (2, 1)"));
}

TEST_F(SqlLayer, statement_cache_is_bounded_and_reused) {
  for (int i = 0; i < 40; ++i) {
    const std::string sql = "SELECT " + std::to_string(i);
    ASSERT_TRUE(db().query_i64(sql));
  }
  EXPECT_EQ(db().cached_statement_count(), Connection::statement_cache_capacity);
  ASSERT_TRUE(db().query_i64("SELECT 39"));
  EXPECT_EQ(db().cached_statement_count(), Connection::statement_cache_capacity);
  ASSERT_TRUE(db().query_i64("SELECT 1000", {}, Caching::uncached));
  EXPECT_EQ(db().cached_statement_count(), Connection::statement_cache_capacity);
}

// SQLite consults the authorizer only while it compiles; each compile of
// "SELECT x FROM v WHERE id = n" reports one SELECT action.
bool count_select(void* context, int action, const char*, const char*) noexcept {
  if (action == SQLITE_SELECT) ++*static_cast<int*>(context);
  return false;
}

// One operation may run more distinct statements than the cache holds; inside
// its transaction none is compiled twice, and the cache is back to its bound
// when the transaction ends however it ends.
TEST_F(SqlLayer, a_transaction_compiles_each_statement_once_and_the_cache_keeps_its_bound) {
  int compiles = 0;
  db().set_authorizer(&count_select, &compiles, nullptr);
  constexpr int distinct = 40;
  auto run_all = [&] {
    for (int i = 0; i < distinct; ++i) {
      auto r = db().query_rows("SELECT x FROM v WHERE id = " + std::to_string(i), {},
                               [](const Row& row) { return row.i64(0); });
      ASSERT_TRUE(r) << r.error().describe();
    }
  };
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    db().clear_statement_cache();
    compiles = 0;
    {
      auto tx = db().begin();
      ASSERT_TRUE(tx);
      run_all();
      EXPECT_EQ(compiles, distinct);
      run_all();
      run_all();
      EXPECT_EQ(compiles, distinct);
      EXPECT_EQ(db().cached_statement_count(), Connection::statement_cache_capacity);
      EXPECT_EQ(db().parked_statement_count(), static_cast<std::size_t>(distinct) - Connection::statement_cache_capacity);
      if (commit) {
        ASSERT_TRUE(tx->commit());
      } else {
        ASSERT_TRUE(tx->rollback());
      }
    }
    EXPECT_EQ(db().parked_statement_count(), 0u);
    EXPECT_EQ(db().cached_statement_count(), Connection::statement_cache_capacity);
  }
  // Outside a transaction the cache alone serves: a round through more
  // statements than it holds compiles them again.
  compiles = 0;
  run_all();
  EXPECT_EQ(compiles, distinct);
  EXPECT_EQ(db().parked_statement_count(), 0u);

  // A transaction its owner drops without ending it rolls back and lets the
  // parked statements go too.
  {
    auto tx = db().begin();
    ASSERT_TRUE(tx);
    run_all();
    EXPECT_GT(db().parked_statement_count(), 0u);
  }
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(db().parked_statement_count(), 0u);
  db().set_authorizer(nullptr, nullptr, nullptr);
}

TEST_F(SqlLayer, nested_use_of_a_cached_statement_compiles_a_second_copy) {
  ASSERT_TRUE(db().execute_batch("INSERT INTO v VALUES (1, 10), (2, 20)"));
  constexpr std::string_view q = "SELECT x FROM v WHERE id = ?1";
  auto outer = db().query_single_row(q, {1}, [&](const Row& row) -> Result<std::int64_t> {
    auto a = row.i64(0);
    auto b = db().query_i64(q, {2});
    if (!a || !b) return std::unexpected(DatabaseError{});
    return *a + *b;
  });
  ASSERT_TRUE(outer) << outer.error().describe();
  EXPECT_EQ(*outer, 30);
}

TEST_F(SqlLayer, transactions_roll_back_unless_committed) {
  {
    auto tx = db().begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db().execute("INSERT INTO v VALUES (1, 1)"));
    EXPECT_TRUE(db().in_transaction());
  }
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(*db().query_i64("SELECT COUNT(*) FROM v"), 0);

  {
    auto tx = db().begin(TransactionBehavior::immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db().execute("INSERT INTO v VALUES (1, 1)"));
    // A failed statement leaves the transaction open for its owner.
    ASSERT_FALSE(db().execute("INSERT INTO v VALUES (1, 1)"));
    EXPECT_TRUE(db().in_transaction());
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(*db().query_i64("SELECT COUNT(*) FROM v"), 1);
}

TEST_F(SqlLayer, failed_commit_rolls_back_and_reports_the_commit) {
  auto tx = db().begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(db().execute("INSERT INTO v VALUES (1, 1)"));
  db().fail_next_commit_for_testing();
  auto committed = tx->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind, DatabaseErrorKind::sqlite_failure);
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(*db().query_i64("SELECT COUNT(*) FROM v"), 0);
}

TEST_F(SqlLayer, commit_reported_failed_after_it_became_durable) {
  auto tx = db().begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(db().execute("INSERT INTO v VALUES (1, 1)"));
  db().report_next_commit_failed_for_testing();
  auto committed = tx->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().code, SQLITE_IOERR);
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(*db().query_i64("SELECT COUNT(*) FROM v"), 1);
}

TEST_F(SqlLayer, second_connection_waits_on_the_busy_timeout_then_proceeds) {
  auto other = Connection::open(dir_.file("t.sqlite"), OpenMode::read_write);
  ASSERT_TRUE(other);
  auto tx = db().begin(TransactionBehavior::immediate);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(db().execute("INSERT INTO v VALUES (1, 1)"));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(tx->commit());
  });
  auto r = other->execute("INSERT INTO v VALUES (2, 2)");
  releaser.join();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*other->query_i64("SELECT COUNT(*) FROM v"), 2);
}

TEST(SqlOpen, read_only_and_no_create_modes_do_not_create_files) {
  test::TempDir dir;
  auto missing = Connection::open(dir.file("absent.sqlite"), OpenMode::read_write);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DatabaseErrorKind::sqlite_failure);
  EXPECT_EQ(missing.error().code & 0xff, SQLITE_CANTOPEN);
  EXPECT_FALSE(std::filesystem::exists(dir.file("absent.sqlite")));

  ASSERT_TRUE(Connection::open(dir.file("made.sqlite"), OpenMode::read_write_create));
  auto ro = Connection::open(dir.file("made.sqlite"), OpenMode::read_only);
  ASSERT_TRUE(ro);
  auto w = ro->execute_batch("CREATE TABLE t (x)");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code & 0xff, SQLITE_READONLY);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core::sql

namespace velmora::core::sql {
namespace {
namespace VELMORA_UNITY_ID {

TEST(SqlAnyValue, copies_every_storage_class) {
  auto conn = Connection::open(":memory:", OpenMode::read_write_create);
  ASSERT_TRUE(conn);
  auto rows = conn->query_rows("SELECT column1 FROM (VALUES (NULL), (3), (2.5), ('t'), (x'ff'), (CAST(x'ff' AS TEXT)))",
                               {}, [](const Row& r) { return r.value(0); });
  ASSERT_FALSE(rows) << "the last row holds text that is not UTF-8";
  EXPECT_EQ(rows.error().kind, DatabaseErrorKind::value_conversion_failure);

  rows = conn->query_rows("SELECT column1 FROM (VALUES (NULL), (3), (2.5), ('t'), (x'ff'))", {},
                          [](const Row& r) { return r.value(0); });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 5u);
  EXPECT_TRUE(std::holds_alternative<Null>((*rows)[0]));
  EXPECT_EQ(std::get<std::int64_t>((*rows)[1]), 3);
  EXPECT_EQ(std::get<double>((*rows)[2]), 2.5);
  EXPECT_EQ(std::get<std::string>((*rows)[3]), "t");
  EXPECT_EQ(std::get<Bytes>((*rows)[4]), Bytes{0xff});
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core::sql
