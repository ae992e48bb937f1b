#pragma once

// Open-time row checks: each table is read in rowid pages and every row is
// held to its domain before engine code trusts it. The column predicates
// below read one decoded value each; a row check combines them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/item_state/identity.h"
#include "model/item_state/placement_text.h"
#include "store/db/sql.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace row_value {

using Values = std::vector<sql::AnyValue>;

inline bool is_null(const sql::AnyValue& v) { return std::holds_alternative<sql::Null>(v); }

inline std::optional<std::int64_t> integer(const sql::AnyValue& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  return std::nullopt;
}
inline bool at_least(const sql::AnyValue& v, std::int64_t min) {
  const auto n = integer(v);
  return n && *n >= min;
}
inline bool null_or_at_least(const sql::AnyValue& v, std::int64_t min) { return is_null(v) || at_least(v, min); }

inline const std::string* text(const sql::AnyValue& v) { return std::get_if<std::string>(&v); }
// An identifier: text of 1 to 1024 bytes.
inline bool sized_text(const sql::AnyValue& v, std::size_t min = 1, std::size_t max = 1024) {
  const auto* t = text(v);
  return t && t->size() >= min && t->size() <= max;
}
inline bool null_or_sized_text(const sql::AnyValue& v) { return is_null(v) || sized_text(v); }
inline bool word_of(const sql::AnyValue& v, std::initializer_list<std::string_view> words) {
  const auto* t = text(v);
  if (!t) return false;
  for (std::string_view w : words)
    if (*t == w) return true;
  return false;
}

inline bool blob_of(const sql::AnyValue& v, std::size_t n) {
  const auto* b = std::get_if<sql::Bytes>(&v);
  return b && b->size() == n;
}
inline bool null_or_blob_of(const sql::AnyValue& v, std::size_t n) { return is_null(v) || blob_of(v, n); }

// A journal id is stored exactly when a USN is.
inline bool usn_pair(const sql::AnyValue& journal_id, const sql::AnyValue& usn) {
  if (is_null(journal_id) != is_null(usn)) return false;
  return null_or_blob_of(journal_id, 8) && null_or_at_least(usn, 0);
}

inline std::optional<PlatformKeyKind> platform_key_kind(const sql::AnyValue& v) {
  const auto* b = std::get_if<sql::Bytes>(&v);
  if (!b) return std::nullopt;
  auto kind = check_platform_key(*b);
  if (!kind) return std::nullopt;
  return *kind;
}

// A placement as echoes and the journal carry it.
inline bool placement(const sql::AnyValue& v) {
  const auto* t = text(v);
  return t && validate_placement_json(*t);
}
inline bool null_or_placement(const sql::AnyValue& v) { return is_null(v) || placement(v); }

}  // namespace row_value

// The refusal of a stored row that breaks its domain; it names no row.
StoreError broken_stored_row();

// Streams a table in rowid pages of 256 so memory stays bounded; each page is
// read whole and its statement released before its rows are checked, and the
// scan ends at the first empty page. The
// page statement selects rowid first and ends in
// "WHERE ?1 IS NULL OR rowid>?1 ORDER BY rowid LIMIT 256". A value that does
// not even read (text that is not UTF-8) breaks its row like any other.
std::expected<void, StoreError> every_row(sql::Connection& conn, std::string_view page_sql, std::size_t columns,
                                          bool (*valid)(const row_value::Values&));
// The same scan for rows whose check reads the store again: a false answer
// breaks the row, a failing check is passed on.
std::expected<void, StoreError> every_row_proved(
    sql::Connection& conn, std::string_view page_sql, std::size_t columns,
    const std::function<std::expected<bool, StoreError>(const row_value::Values&)>& proved);

}  // namespace velmora::core
