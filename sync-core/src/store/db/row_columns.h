#pragma once

// A row reader as one declared column list: each call reads the next column
// into a field of the record, in the order of the SELECT, and `finish` hands
// over the record or the first column that failed (the later reads are
// skipped). Word columns are read into their enums here, through the enum's
// own parser, so no caller compares a stored word as text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/db/sql.h"

namespace velmora::core::sql {

class RowColumns {
 public:
  explicit RowColumns(const Row& row) noexcept : row_(row) {}

  RowColumns& operator()(std::int64_t& out) { return read(&Row::i64, out); }
  RowColumns& operator()(std::uint64_t& out) { return read(&Row::u64, out); }
  RowColumns& operator()(bool& out) { return read(&Row::boolean, out); }
  RowColumns& operator()(std::string& out) { return read(&Row::text, out); }
  RowColumns& operator()(Bytes& out) { return read(&Row::blob, out); }
  RowColumns& operator()(std::optional<std::int64_t>& out) { return read(&Row::opt_i64, out); }
  RowColumns& operator()(std::optional<std::uint64_t>& out) { return read(&Row::opt_u64, out); }
  RowColumns& operator()(std::optional<std::string>& out) { return read(&Row::opt_text, out); }
  RowColumns& operator()(std::optional<Bytes>& out) { return read(&Row::opt_blob, out); }

  // `parse` maps a word to std::optional<E>; a word outside the vocabulary
  // fails the column as a value it cannot convert.
  template <class E, class Parse>
  RowColumns& word(E& out, Parse parse) {
    if (failure_) return skip();
    auto text = row_.text(next_);
    if (!text) return fail(std::move(text.error()));
    auto value = parse(std::string_view(*text));
    if (!value) return fail(unknown_word(*text));
    out = *value;
    return skip();
  }

  // NULL reads as none; a word outside the vocabulary fails as above.
  template <class E, class Parse>
  RowColumns& opt_word(std::optional<E>& out, Parse parse) {
    if (failure_) return skip();
    auto text = row_.opt_text(next_);
    if (!text) return fail(std::move(text.error()));
    out.reset();
    if (!*text) return skip();
    auto value = parse(std::string_view(**text));
    if (!value) return fail(unknown_word(**text));
    out = *value;
    return skip();
  }

  // For a reader whose callers only ask whether the column holds one given
  // word: a word outside the vocabulary reads as none, like any word other
  // than the one asked for.
  template <class E, class Parse>
  RowColumns& known_word(std::optional<E>& out, Parse parse) {
    if (failure_) return skip();
    auto text = row_.text(next_);
    if (!text) return fail(std::move(text.error()));
    out = parse(std::string_view(*text));
    return skip();
  }

  // A column with a reading of its own: `read(row, column)` gives the value
  // or the column's failure.
  template <class T, class Read>
  RowColumns& with(T& out, Read read) {
    if (failure_) return skip();
    auto value = read(row_, next_);
    if (!value) return fail(std::move(value.error()));
    out = std::move(*value);
    return skip();
  }

  template <class T>
  Result<T> finish(T record) {
    if (failure_) return std::unexpected(std::move(*failure_));
    return record;
  }

 private:
  template <class T>
  RowColumns& read(Result<T> (Row::*column)(int) const, T& out) {
    if (failure_) return skip();
    auto value = (row_.*column)(next_);
    if (!value) return fail(std::move(value.error()));
    out = std::move(*value);
    return skip();
  }

  DatabaseError unknown_word(std::string_view text) const {
    DatabaseError e;
    e.kind = DatabaseErrorKind::value_conversion_failure;
    e.column = next_;
    e.found = StorageClass::text;
    e.message = "unknown word '" + std::string(text) + "'";
    return e;
  }

  RowColumns& fail(DatabaseError e) {
    failure_ = std::move(e);
    return skip();
  }
  RowColumns& skip() noexcept {
    ++next_;
    return *this;
  }

  const Row& row_;
  int next_ = 0;
  std::optional<DatabaseError> failure_;
};

// A single-row read where no row is an answer: none instead of the no-rows
// failure.
template <class T>
Result<std::optional<T>> optional_row(Result<T> row) {
  if (row) return std::optional<T>(std::move(*row));
  if (row.error().is_no_rows()) return std::optional<T>{};
  return std::unexpected(std::move(row.error()));
}

}  // namespace velmora::core::sql
