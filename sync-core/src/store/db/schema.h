#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/db/sql.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace sql {
class Connection;
}

inline constexpr std::int64_t store_schema_version = 34;
inline constexpr std::size_t store_schema_statement_count = 140;

// The version-34 statements in creation order (every index and trigger after
// its table). Creation and verification read this one list.
std::span<const std::string_view> store_schema_statements() noexcept;

// What verification compares for one schema object. Ordered field by field,
// bytewise, which is also the order of the sqlite_schema read.
struct SchemaStatementKey {
  std::string kind;  // "table", "index" or "trigger"
  std::string name;
  std::string normalized_sql;

  friend auto operator<=>(const SchemaStatementKey&, const SchemaStatementKey&) = default;
};

struct SchemaStatementHead {
  std::string kind;
  std::string name;
};

// Trailing semicolons dropped, then every run of (Unicode) white space turned
// into one blank.
std::string normalize_sql_text(std::string_view sql);

// The kind word and object name of a CREATE statement; nullopt for any other
// shape. Words match exactly, with case.
std::optional<SchemaStatementHead> parse_schema_statement_head(std::string_view statement);

// The key of one statement, or the incompatible-schema failure.
std::expected<SchemaStatementKey, StoreError> schema_statement_key(std::string_view statement);

// Lays the whole schema into an empty database in one transaction and sets
// user_version 34; on failure the database keeps no schema object.
std::expected<void, StoreError> create_store_schema(sql::Connection& conn);

// Proves the database holds exactly the version-34 objects, text for text.
std::expected<void, StoreError> expected_store_schema(sql::Connection& conn);

// The schema objects that are not SQLite's own.
sql::Result<std::int64_t> schema_object_count(sql::Connection& conn);

// Version check plus layout proof, for connections opened outside the store.
std::expected<void, StoreError> check_store_schema_version(sql::Connection& conn);

}  // namespace velmora::core
