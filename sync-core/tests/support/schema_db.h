#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "store/schema.h"
#include "store/sql.h"
#include "support/temp_dir.h"

namespace velmora::test {

// A database file holding the full schema, foreign keys on, as the store
// connection sees it.
inline core::sql::Connection schema_db(const TempDir& dir, const std::string& name = "state.sqlite") {
  auto conn = core::sql::Connection::open(dir.file(name), core::sql::OpenMode::read_write_create);
  if (!conn) throw std::runtime_error("open failed: " + conn.error().describe());
  auto fk = conn->execute("PRAGMA foreign_keys=ON", {}, core::sql::Caching::uncached);
  if (!fk) throw std::runtime_error("foreign_keys failed: " + fk.error().describe());
  auto created = core::create_store_schema(*conn);
  if (!created) throw std::runtime_error("schema creation failed: " + created.error().describe());
  return std::move(*conn);
}

// Runs a statement that must succeed.
inline void exec_ok(core::sql::Connection& conn, std::string_view sql) {
  auto r = conn.execute_batch(sql);
  ASSERT_TRUE(r.has_value()) << r.error().describe() << "\n  in: " << sql;
}

// Runs a statement that the schema must refuse with a constraint failure;
// `message` (when given) must appear in SQLite's error text (a trigger's
// message, or e.g. "CHECK constraint failed").
inline void exec_refused(core::sql::Connection& conn, std::string_view sql, std::string_view message = {}) {
  auto r = conn.execute_batch(sql);
  ASSERT_FALSE(r.has_value()) << "accepted: " << sql;
  EXPECT_TRUE(r.error().is_constraint()) << r.error().describe() << "\n  in: " << sql;
  if (!message.empty()) {
    EXPECT_NE(r.error().message.find(message), std::string::npos) << r.error().message << "\n  in: " << sql;
  }
}

}  // namespace velmora::test
