#include "support/schema_db.h"

#include <algorithm>
#include <stdexcept>

#include "store/db/schema.h"

namespace velmora::test {

namespace sql = core::sql;

namespace {

std::string_view message_of(const char* message) { return message == nullptr ? std::string_view() : message; }

}  // namespace

sql::Connection schema_db(const TempDir& dir, const std::string& name) {
  auto conn = sql::Connection::open(dir.file(name), sql::OpenMode::read_write_create);
  if (!conn) throw std::runtime_error("open failed: " + conn.error().describe());
  auto fk_on = conn->execute("PRAGMA foreign_keys=ON", {}, sql::Caching::uncached);
  if (!fk_on) throw std::runtime_error("foreign_keys failed: " + fk_on.error().describe());
  auto created = core::create_store_schema(*conn);
  if (!created) throw std::runtime_error("schema creation failed: " + created.error().describe());
  return std::move(*conn);
}

std::int64_t SchemaTest::count(const std::string& sql) {
  auto n = db_.query_i64(sql, {}, sql::Caching::uncached);
  EXPECT_TRUE(n.has_value()) << n.error().describe();
  return n.value_or(-1);
}

void exec_ok(sql::Connection& conn, std::string_view sql) {
  auto r = conn.execute_batch(sql);
  ASSERT_TRUE(r.has_value()) << r.error().describe() << "\n  in: " << sql;
}

void exec_refused(sql::Connection& conn, std::string_view sql, std::string_view message) {
  auto r = conn.execute_batch(sql);
  ASSERT_FALSE(r.has_value()) << "accepted: " << sql;
  EXPECT_TRUE(r.error().is_constraint()) << r.error().describe() << "\n  in: " << sql;
  if (!message.empty()) {
    EXPECT_NE(r.error().message.find(message), std::string::npos) << r.error().message << "\n  in: " << sql;
  }
}

std::string image(sql::Connection& conn) {
  // Each table's row rendered with quote(), so NULL, text and blobs stay apart;
  // then every table read in one statement. Both statements stay in the
  // connection's cache: an image is taken around each refused case.
  auto tables = conn.query_rows(
      "SELECT m.name, group_concat('quote(\"' || p.name || '\")', ' || '','' || ' ORDER BY p.cid) "
      "FROM sqlite_schema AS m JOIN pragma_table_info(m.name) AS p "
      "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' GROUP BY m.name ORDER BY m.name",
      {},
      [](const sql::Row& r) -> sql::Result<std::pair<std::string, std::string>> {
        auto name = r.text(0);
        if (!name) return std::unexpected(std::move(name.error()));
        auto row = r.text(1);
        if (!row) return std::unexpected(std::move(row.error()));
        return std::pair{std::move(*name), std::move(*row)};
      },
      sql::Caching::cached);
  EXPECT_TRUE(tables.has_value()) << tables.error().describe();
  if (!tables) return {};
  std::string select;
  for (const auto& [table, row] : *tables) {
    if (!select.empty()) select += " UNION ALL ";
    // A scan in rowid order: an ORDER BY inside group_concat would give every
    // table a sorter of its own, all open at once.
    select += "SELECT '" + table + ":' || coalesce((SELECT group_concat(" + row + ", ';') FROM (SELECT * FROM \"" +
              table + "\" ORDER BY rowid)), '')";
  }
  auto rows = conn.query_rows(select, {}, [](const sql::Row& r) { return r.text(0); }, sql::Caching::cached);
  EXPECT_TRUE(rows.has_value()) << rows.error().describe();
  if (!rows) return {};
  std::string out;
  for (const auto& line : *rows) out += line + "\n";
  return out;
}

std::string hex(int n, std::uint8_t fill) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < n; ++i) {
    out.push_back(digits[fill >> 4]);
    out.push_back(digits[fill & 0xf]);
  }
  return out;
}

std::string blob(int n, std::uint8_t fill) { return "x'" + hex(n, fill) + "'"; }

std::string text(std::size_t chars) { return "'" + std::string(chars, 'x') + "'"; }

std::string wide_text(int bytes) {
  std::string out = "'";
  for (int i = 0; i < bytes / 2; ++i) out += "\xc3\xa9";
  if (bytes % 2 != 0) out.push_back('x');
  out.push_back('\'');
  return out;
}

std::string placement(std::string_view component) {
  const std::string name(component);
  return "'{\"version\":1,\"stable_parent\":{\"creation_100ns\":0,\"kind\":\"root_anchor\",\"platform_key\":\"" +
         std::string(64, 'a') + "\"},\"component\":\"" + name + "\",\"collision_key\":\"" + name + "\"}'";
}

std::string replaced(std::string doc, const std::string& from, const std::string& to) {
  const auto at = doc.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) doc.replace(at, from.size(), to);
  return doc;
}

Cols with(Cols base, const Cols& changes) {
  for (const auto& [name, value] : changes) {
    auto at = std::ranges::find(base, name, &Cols::value_type::first);
    if (at != base.end()) {
      at->second = value;
    } else {
      base.emplace_back(name, value);
    }
  }
  return base;
}

std::string insert(const std::string& table, const Cols& base, const Cols& changes) {
  std::string names;
  std::string values;
  for (const auto& [name, value] : with(base, changes)) {
    if (!names.empty()) {
      names += ", ";
      values += ", ";
    }
    names += name;
    values += value;
  }
  return "INSERT INTO " + table + " (" + names + ") VALUES (" + values + ")";
}

RowSql::RowSql(std::string table, Cols values) : table_(std::move(table)), values_(std::move(values)) {}

RowSql RowSql::with(std::string_view column, std::string value) const {
  RowSql copy = *this;
  auto at = std::ranges::find(copy.values_, column, &Cols::value_type::first);
  if (at == copy.values_.end()) {
    ADD_FAILURE() << table_ << " has no column " << column;
  } else {
    at->second = std::move(value);
  }
  return copy;
}

RowSql RowSql::with(const Cols& changes) const {
  RowSql copy = *this;
  for (const auto& [name, value] : changes) copy = copy.with(name, value);
  return copy;
}

RowSql RowSql::without(const std::vector<std::string>& names) const {
  RowSql copy = *this;
  std::erase_if(copy.values_, [&](const auto& col) { return std::ranges::find(names, col.first) != names.end(); });
  return copy;
}

std::string RowSql::insert() const { return test::insert(table_, values_); }

std::string authority_generation_row(std::string_view root, int generation, int creation_revision) {
  return "INSERT INTO root_authority_generations (root_key, authority_generation, account_binding, "
         "environment_binding, root_directory_identity, root_incarnation, root_tag, provider_version, "
         "creation_revision) VALUES ('" +
         std::string(root) + "', " + std::to_string(generation) + ", " + blob(32, 1) + ", " + blob(32, 2) + ", " +
         blob(32, 3) + ", " + blob(32, 4) + ", " + blob(16, 5) + ", 1, " + std::to_string(creation_revision) + ")";
}

std::string mutation_task_row(std::string_view root, std::string_view id) {
  const std::string op(id);
  return "INSERT INTO operation_tasks VALUES ('" + std::string(root) + "', '" + op +
         "', 'plan', 1, 'intent', 'mutation', 'p3_user_mutation', '[]', '[]', NULL, '{}', '{}', 'key-" + op + "', 0)";
}

std::string item_runtime_row(std::string_view root, std::string_view item) {
  return "INSERT INTO item_runtime_states (root_key, item_id, scope_id, applied_revision, remote_lifecycle, "
         "placeholder_presence, content_presence, local_mutation_state, pending_remote_action, conflict_state, "
         "pin_intent) VALUES ('" +
         std::string(root) + "', '" + std::string(item) +
         "', 's1', 0, 'active', 'present', 'online_only', 'clean', 'none', 'none', 'unspecified')";
}

void run_steps(sql::Connection& conn, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    exec_ok(conn, "SAVEPOINT step");
    if (!s.setup.empty()) exec_ok(conn, s.setup);
    if (s.refused != nullptr) {
      const std::string before = image(conn);
      exec_refused(conn, s.update, s.refused);
      EXPECT_EQ(image(conn), before);
    } else {
      exec_ok(conn, s.update);
    }
    exec_ok(conn, "ROLLBACK TO step; RELEASE step");
  }
}

void run_cases(sql::Connection& conn, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message == nullptr) {
      exec_ok(conn, c.sql);
    } else {
      const std::string before = image(conn);
      exec_refused(conn, c.sql, c.message);
      EXPECT_EQ(image(conn), before);
    }
  }
}

void expect_refused(sql::Connection& conn, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec_ok(conn, "SAVEPOINT c");
    exec_refused(conn, c.sql, message_of(c.message));
    exec_ok(conn, "ROLLBACK TO c; RELEASE c");
  }
}

void expect_accepted(sql::Connection& conn, const std::string& sql) {
  exec_ok(conn, "SAVEPOINT probe");
  exec_ok(conn, sql);
  exec_ok(conn, "ROLLBACK TO probe; RELEASE probe");
}

}  // namespace velmora::test
