#pragma once

// Reading a stored row into its record: the columns in their declared order,
// state words into their enums. A column the connection layer cannot read
// (another storage class, NULL where a value must be) is a database failure
// of the step that ran the query; a value that reads but breaks a rule of the
// record (an unknown word, a number out of range) is broken stored data.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "store/db/sql.h"
#include "store/db/store_error.h"

namespace velmora::core {

using RowFailure = std::variant<sql::DatabaseError, StoreError>;

template <class T>
using RowRead = std::expected<T, RowFailure>;

// A row's failure as the store error of the step `op`: a column that did not
// read, or a missing row, as store_db_failure answers it (a database failure
// of the step) or as store_error_at does (a missing row is not-found); a
// broken row as it is.
inline StoreError store_db_failure(StoreOperation op, RowFailure failure) {
  if (auto* e = std::get_if<sql::DatabaseError>(&failure)) return store_db_failure(op, *e);
  return std::move(std::get<StoreError>(failure));
}
inline StoreError store_error_at(StoreOperation op, RowFailure failure) {
  if (auto* e = std::get_if<sql::DatabaseError>(&failure)) return store_error_at(op, *e);
  return std::move(std::get<StoreError>(failure));
}

// A stored word read back into its enum by `from_word` (nothing for an
// unknown text); any other text is broken stored data: "unknown <what> '<text>'".
template <class FromWord>
auto stored_word(std::string_view text, FromWord from_word, std::string_view what)
    -> std::expected<typename std::invoke_result_t<FromWord&, std::string_view>::value_type, StoreError> {
  if (auto value = from_word(text)) return *value;
  std::string detail = "unknown ";
  detail += what;
  detail += " '";
  detail += text;
  detail += "'";
  return std::unexpected(StoreError::invalid_stored_data(std::move(detail)));
}

// Reads the row's columns one after another into the record's fields. After
// the first failure nothing more is read, so that failure is the one answered.
class ColumnReader {
 public:
  explicit ColumnReader(const sql::Row& row) noexcept : row_(row) {}

  template <class T>
  ColumnReader& operator()(T& field, sql::Result<T> (sql::Row::*read)(int) const) {
    const int column = next_++;
    if (!ok()) return *this;
    auto value = (row_.*read)(column);
    if (!value) {
      column_failure_ = std::move(value.error());
    } else {
      field = std::move(*value);
    }
    return *this;
  }

  // The next column, a text word, read into its enum by `parse`
  // (std::string_view -> std::expected<E, StoreError>).
  template <class E, class Parse>
  ColumnReader& word(E& field, Parse parse) {
    std::string text;
    (*this)(text, &sql::Row::text);
    if (ok()) accept(field, parse(text));
    return *this;
  }

  // As above with a model's `from_word` (nothing for an unknown text); an
  // unknown word is broken stored data named `what`.
  template <class E, class FromWord>
  ColumnReader& word(E& field, FromWord from_word, std::string_view what) {
    return word(field, [&](std::string_view text) { return stored_word(text, from_word, what); });
  }

  // As `word`, where NULL reads as none.
  template <class E, class Parse>
  ColumnReader& opt_word(std::optional<E>& field, Parse parse) {
    std::optional<std::string> text;
    (*this)(text, &sql::Row::opt_text);
    if (ok() && text) accept(field, parse(*text));
    return *this;
  }

  // Marks the row broken unless an earlier column already failed.
  void refuse(StoreError e) {
    if (ok()) refusal_ = std::move(e);
  }

  bool ok() const noexcept { return !column_failure_ && !refusal_; }

  // The failure of a column read; a reader that refuses nothing answers it
  // as its sql::Result failure.
  const std::optional<sql::DatabaseError>& column_failure() const noexcept { return column_failure_; }

  std::optional<RowFailure> failure() const {
    if (column_failure_) return RowFailure(*column_failure_);
    if (refusal_) return RowFailure(*refusal_);
    return std::nullopt;
  }

 private:
  template <class F, class V>
  void accept(F& field, std::expected<V, StoreError> value) {
    if (!value) {
      refusal_ = std::move(value.error());
    } else {
      field = std::move(*value);
    }
  }

  const sql::Row& row_;
  int next_ = 0;
  std::optional<sql::DatabaseError> column_failure_;
  std::optional<StoreError> refusal_;
};

// The reader of a row whose one column is a stored word, read into its enum
// (an unknown word is broken stored data named `what`).
template <class FromWord>
auto word_column(FromWord from_word, std::string_view what) {
  using E = typename std::invoke_result_t<FromWord&, std::string_view>::value_type;
  return [from_word, what](const sql::Row& row) -> RowRead<E> {
    E value{};
    ColumnReader read(row);
    read.word(value, from_word, what);
    if (auto failure = read.failure()) return std::unexpected(std::move(*failure));
    return value;
  };
}

// Every row of `sql` read into its record by `read` (const sql::Row& ->
// RowRead<T>). A column that does not read is the database failure of the
// step `op`; the first broken row stops the query and is answered instead.
template <class Read>
auto query_records(sql::Connection& conn, StoreOperation op, std::string_view sql, sql::Params params, Read&& read,
                   sql::Caching caching = sql::Caching::cached)
    -> std::expected<std::vector<typename std::invoke_result_t<Read&, const sql::Row&>::value_type>, StoreError> {
  using T = typename std::invoke_result_t<Read&, const sql::Row&>::value_type;
  std::optional<StoreError> broken;
  auto rows = conn.query_rows(
      sql, params,
      [&](const sql::Row& row) -> sql::Result<T> {
        auto record = read(row);
        if (record) return std::move(*record);
        if (auto* e = std::get_if<sql::DatabaseError>(&record.error())) return std::unexpected(std::move(*e));
        broken = std::move(std::get<StoreError>(record.error()));
        // Only a failure of its own stops the connection layer's query; this
        // one is never reported.
        sql::DatabaseError stop;
        stop.kind = sql::DatabaseErrorKind::value_conversion_failure;
        stop.message = "query stopped at a broken row";
        return std::unexpected(std::move(stop));
      },
      caching);
  if (broken) return std::unexpected(std::move(*broken));
  if (!rows) return std::unexpected(store_db_failure(op, rows.error()));
  return std::move(*rows);
}

// The first row's record, or none when the query yields no row.
template <class Read>
auto query_first_record(sql::Connection& conn, StoreOperation op, std::string_view sql, sql::Params params,
                        Read&& read, sql::Caching caching = sql::Caching::cached)
    -> std::expected<std::optional<typename std::invoke_result_t<Read&, const sql::Row&>::value_type>, StoreError> {
  auto rows = query_records(conn, op, sql, params, read, caching);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

// The first row's record; no row at all fails the step `op` like any other
// read (inside a transaction a row an earlier step proved is no not-found
// answer).
template <class Read>
auto query_single_record(sql::Connection& conn, StoreOperation op, std::string_view sql, sql::Params params,
                         Read&& read, sql::Caching caching = sql::Caching::cached)
    -> std::expected<typename std::invoke_result_t<Read&, const sql::Row&>::value_type, StoreError> {
  auto record = conn.query_single_row(sql, params, read, caching);
  if (!record) return std::unexpected(store_db_failure(op, std::move(record.error())));
  return std::move(*record);
}

}  // namespace velmora::core
