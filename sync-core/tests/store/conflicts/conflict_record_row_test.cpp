#include "store/conflicts/conflict_record_row.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "store/db/state_store.h"
#include "support/checked_keys.h"
#include "support/temp_dir.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using sql::DatabaseErrorKind;
using sql::StorageClass;
using test::as_root;

const std::vector<std::string> page_columns = {
    "conflict_id",
    "item_id",
    "scope_id",
    "local_identity",
    "conflict_kind",
    "conflict_state",
    "source_events_json",
    "base_revision",
    "base_content_version",
    "base_fingerprint",
    "pending_revision",
    "pending_fingerprint",
    "frozen_local_sequence",
    "protected_desired_placement_json",
    "selected_conflict_placement_json",
    "selected_recovery_placement_json",
    "preservation_operation_id",
    "apply_operation_id",
    "upload_operation_id",
    "milestones",
    "blocking_reason",
    "resolution_reason",
    "active_tail_generation",
    "collision_snapshot_required",
    "collision_detected_timestamp",
    "conflict_original_name",
    "remote_source_position",
};

class ConflictRecordRow : public test::TempDirTest {
 public:
  void SetUp() override {
    auto s = create_state_store_file(dir_.file("sync-state.sqlite"));
    ASSERT_TRUE(s) << s.error().describe();
    store_.emplace(std::move(*s));
    exec("INSERT INTO sync_roots (root_key) VALUES ('r1'), ('r2')");
    for (const char* op : {"op-preserve", "op-apply", "op-upload"}) {
      exec(std::string("INSERT INTO operation_tasks VALUES ('r1', '") + op +
           "', 'plan', 1, 'preserve_conflict', 'platform', 'p2_safety', '[]', '[]', NULL, '[]', '{}', 'key-" + op +
           "', 1)");
    }
  }

  sql::Connection& db() { return store_->connection(); }

  void exec(const std::string& statement) {
    auto r = db().execute_batch(statement);
    ASSERT_TRUE(r.has_value()) << r.error().describe() << "\n  in: " << statement;
  }

  // A conflict row of r1 with valid required values; `values` replaces or
  // adds columns as SQL expressions.
  void insert(const std::string& conflict_id_sql, std::map<std::string, std::string> values = {},
              const std::string& root = "r1") {
    std::map<std::string, std::string> row = {
        {"conflict_id", conflict_id_sql}, {"root_key", "'" + root + "'"}, {"item_id", "'item'"},
        {"scope_id", "'scope'"},          {"conflict_kind", "'content'"}, {"conflict_state", "'detected'"},
        {"source_events_json", "'[]'"},
    };
    for (auto& [k, v] : values) row[k] = v;
    std::string cols, vals;
    for (const auto& [k, v] : row) {
      cols += (cols.empty() ? "" : ",") + k;
      vals += (vals.empty() ? "" : ",") + v;
    }
    exec("INSERT INTO conflict_records (" + cols + ") VALUES (" + vals + ")");
  }

  // Values the table's CHECK constraints would refuse, as an older or damaged
  // database may still hold them.
  void insert_unchecked(const std::string& conflict_id_sql, std::map<std::string, std::string> values) {
    exec("PRAGMA ignore_check_constraints=ON");
    insert(conflict_id_sql, std::move(values));
    exec("PRAGMA ignore_check_constraints=OFF");
  }

  std::expected<std::vector<ConflictRecord>, StoreError> page(std::string_view root, std::string_view after = "") {
    return read_conflict_record_page(db(), as_root(root), after);
  }

  // The first r1 row as the page query would give it, with one column's
  // expression replaced (for values that NOT NULL keeps out of the table).
  sql::Result<ConflictRecord> first_row_with(const std::string& column, const std::string& expression) {
    std::string list;
    for (const auto& c : page_columns) list += (list.empty() ? "" : ",") + (c == column ? expression + " AS " + c : c);
    const std::string query = "SELECT " + list +
                              " FROM conflict_records WHERE root_key=?1 AND conflict_id>?2 ORDER BY conflict_id "
                              "LIMIT ?3";
    return db().query_single_row(query, {"r1", "", 128}, read_conflict_record_row, sql::Caching::uncached);
  }

 private:
  std::optional<StateStore> store_;
};

TEST_F(ConflictRecordRow, page_query_is_the_stored_text) {
  EXPECT_EQ(conflict_record_page_sql,
            "SELECT conflict_id,item_id,scope_id,local_identity,conflict_kind,conflict_state,source_events_json,"
            "base_revision,base_content_version,base_fingerprint,pending_revision,pending_fingerprint,"
            "frozen_local_sequence,protected_desired_placement_json,selected_conflict_placement_json,"
            "selected_recovery_placement_json,preservation_operation_id,apply_operation_id,upload_operation_id,"
            "milestones,blocking_reason,resolution_reason,active_tail_generation,collision_snapshot_required,"
            "collision_detected_timestamp,conflict_original_name,remote_source_position FROM conflict_records "
            "WHERE root_key=?1 AND conflict_id>?2 ORDER BY conflict_id LIMIT ?3");
  EXPECT_EQ(conflict_record_page_size, 128);
}

TEST_F(ConflictRecordRow, every_column_lands_in_its_field) {
  insert("'c-full'", {{"item_id", "'item-7'"},
                      {"scope_id", "'scope-3'"},
                      {"local_identity", "x'0a0b0c'"},
                      {"conflict_kind", "'name_collision'"},
                      {"conflict_state", "'copy_upload_pending'"},
                      {"source_events_json", "'[\"e1\",\"e2\"]'"},
                      {"base_revision", "11"},
                      {"base_content_version", "12"},
                      {"base_fingerprint", "'base-fp'"},
                      {"pending_revision", "13"},
                      {"pending_fingerprint", "'pending-fp'"},
                      {"frozen_local_sequence", "14"},
                      {"protected_desired_placement_json", "'{\"p\":1}'"},
                      {"selected_conflict_placement_json", "'{\"c\":2}'"},
                      {"selected_recovery_placement_json", "'{\"r\":3}'"},
                      {"preservation_operation_id", "'op-preserve'"},
                      {"apply_operation_id", "'op-apply'"},
                      {"upload_operation_id", "'op-upload'"},
                      {"milestones", "15"},
                      {"blocking_reason", "'blocked because'"},
                      {"resolution_reason", "'resolved because'"},
                      {"active_tail_generation", "16"},
                      {"collision_snapshot_required", "1"},
                      {"collision_detected_timestamp", "'2024-01-02 03:04:05'"},
                      {"conflict_original_name", "'Report.docx'"},
                      {"remote_source_position", "17"}});
  insert("'c-min'");

  auto rows = page("r1");
  ASSERT_TRUE(rows) << rows.error().describe();
  ASSERT_EQ(rows->size(), 2u);

  ConflictRecord full;
  full.conflict_id = "c-full";
  full.item_id = "item-7";
  full.scope_id = "scope-3";
  full.local_identity = sql::Bytes{0x0a, 0x0b, 0x0c};
  full.conflict_kind = "name_collision";
  full.conflict_state = "copy_upload_pending";
  full.source_events_json = "[\"e1\",\"e2\"]";
  full.base_revision = 11;
  full.base_content_version = 12;
  full.base_fingerprint = "base-fp";
  full.pending_revision = 13;
  full.pending_fingerprint = "pending-fp";
  full.frozen_local_sequence = 14;
  full.protected_desired_placement_json = "{\"p\":1}";
  full.selected_conflict_placement_json = "{\"c\":2}";
  full.selected_recovery_placement_json = "{\"r\":3}";
  full.preservation_operation_id = "op-preserve";
  full.apply_operation_id = "op-apply";
  full.upload_operation_id = "op-upload";
  full.milestones = 15;
  full.blocking_reason = "blocked because";
  full.resolution_reason = "resolved because";
  full.active_tail_generation = 16;
  full.collision_snapshot_required = 1;
  full.collision_detected_timestamp = "2024-01-02 03:04:05";
  full.conflict_original_name = "Report.docx";
  full.remote_source_position = 17;
  EXPECT_EQ((*rows)[0], full);

  // Every optional column NULL: all absent; the two defaulted integers are 0.
  ConflictRecord minimal;
  minimal.conflict_id = "c-min";
  minimal.item_id = "item";
  minimal.scope_id = "scope";
  minimal.conflict_kind = "content";
  minimal.conflict_state = "detected";
  minimal.source_events_json = "[]";
  EXPECT_EQ((*rows)[1], minimal);
}

TEST_F(ConflictRecordRow, pages_follow_the_root_and_conflict_id_order) {
  std::vector<int> order(130);
  for (int i = 0; i < 130; ++i) order[static_cast<std::size_t>(i)] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  auto id = [](int i) {
    std::string n = std::to_string(i);
    return "c" + std::string(3 - n.size(), '0') + n;
  };
  for (int i : order) insert("'" + id(i) + "'");
  insert("'c000-other'", {}, "r2");
  insert("'zzz-other'", {}, "r2");

  auto first = page("r1");
  ASSERT_TRUE(first) << first.error().describe();
  ASSERT_EQ(first->size(), 128u);
  for (int i = 0; i < 128; ++i) EXPECT_EQ((*first)[static_cast<std::size_t>(i)].conflict_id, id(i));

  auto second = page("r1", first->back().conflict_id);
  ASSERT_TRUE(second) << second.error().describe();
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0].conflict_id, id(128));
  EXPECT_EQ((*second)[1].conflict_id, id(129));

  auto done = page("r1", id(129));
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->empty());

  auto other = page("r2");
  ASSERT_TRUE(other);
  ASSERT_EQ(other->size(), 2u);
  EXPECT_EQ((*other)[0].conflict_id, "c000-other");
}

// Values as stored, whatever the table's CHECK constraints say about them.
TEST_F(ConflictRecordRow, values_are_returned_unchanged) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  insert_unchecked("'c1'", {{"local_identity", "x''"},
                            {"remote_source_position", "-1"},
                            {"frozen_local_sequence", std::to_string(max)},
                            {"pending_revision", "-9223372036854775807 - 1"},
                            {"milestones", "-5"},
                            {"collision_snapshot_required", "7"},
                            {"blocking_reason", "''"}});
  auto rows = page("r1");
  ASSERT_TRUE(rows) << rows.error().describe();
  ASSERT_EQ(rows->size(), 1u);
  const ConflictRecord& r = (*rows)[0];
  ASSERT_TRUE(r.local_identity.has_value()) << "a zero-length blob is present, empty bytes";
  EXPECT_TRUE(r.local_identity->empty());
  EXPECT_EQ(r.remote_source_position, -1);
  EXPECT_EQ(r.frozen_local_sequence, max);
  EXPECT_EQ(r.pending_revision, min);
  EXPECT_EQ(r.milestones, -5);
  EXPECT_EQ(r.collision_snapshot_required, 7);
  EXPECT_EQ(r.blocking_reason, std::optional<std::string>(""));
  EXPECT_FALSE(r.base_revision.has_value());
}

struct ColumnFailure {
  const char* name;
  std::function<void(ConflictRecordRow&)> setup;  // stores the row
  std::string override_column;                    // or replaces a column of the query
  std::string override_expression;
  DatabaseErrorKind kind;
  int column;
  StorageClass found;
};

TEST_F(ConflictRecordRow, first_failing_column_ends_the_row) {
  auto stored = [](std::string id, std::map<std::string, std::string> values) {
    return [id = std::move(id), values = std::move(values)](ConflictRecordRow& t) { t.insert_unchecked(id, values); };
  };
  auto plain = [](ConflictRecordRow& t) { t.insert("'c1'"); };
  using K = DatabaseErrorKind;
  using S = StorageClass;
  const std::vector<ColumnFailure> cases = {
      {"blob conflict id", stored("x'6331'", {}), "", "", K::invalid_column_type, 0, S::blob},
      {"null item id", plain, "item_id", "NULL", K::invalid_column_type, 1, S::null},
      {"integer in a text column", plain, "conflict_kind", "42", K::invalid_column_type, 4, S::integer},
      {"blobs at columns 4 and 20", stored("'c1'", {{"conflict_kind", "x'01'"}, {"blocking_reason", "x'02'"}}), "", "",
       K::invalid_column_type, 4, S::blob},
      {"text in an integer column", stored("'c1'", {{"base_revision", "'abc'"}}), "", "", K::invalid_column_type, 7,
       S::text},
      {"real in an integer column", stored("'c1'", {{"base_content_version", "1.5"}}), "", "", K::invalid_column_type,
       8, S::real},
      {"invalid UTF-8 fingerprint", stored("'c1'", {{"base_fingerprint", "CAST(x'c328' AS TEXT)"}}), "", "",
       K::value_conversion_failure, 9, S::text},
      {"text in optional bytes", stored("'c1'", {{"local_identity", "'abc'"}}), "", "", K::invalid_column_type, 3,
       S::text},
      {"null milestones", plain, "milestones", "NULL", K::invalid_column_type, 19, S::null},
      {"real milestones", stored("'c1'", {{"milestones", "2.5"}}), "", "", K::invalid_column_type, 19, S::real},
      {"null collision flag", plain, "collision_snapshot_required", "NULL", K::invalid_column_type, 23, S::null},
      {"real in the last column", stored("'c1'", {{"remote_source_position", "0.5"}}), "", "", K::invalid_column_type,
       26, S::real},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM conflict_records");
    c.setup(*this);
    sql::Result<ConflictRecord> r =
        c.override_column.empty() ? first_row_with("", "") : first_row_with(c.override_column, c.override_expression);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().describe();
    EXPECT_EQ(r.error().column, c.column);
    EXPECT_EQ(r.error().found, c.found);
    if (c.kind == K::invalid_column_type) {
      EXPECT_EQ(r.error().column_name, page_columns[static_cast<std::size_t>(c.column)]);
    }
    EXPECT_FALSE(r.error().sqlite_code().has_value());
  }
}

TEST_F(ConflictRecordRow, a_row_that_does_not_map_fails_the_page_as_a_load) {
  insert("'a-good'");
  insert("'b-good'");
  // A blob sorts after every text, so the two good rows are read first.
  insert("x'6331'");
  auto rows = page("r1");
  ASSERT_FALSE(rows.has_value());
  const StoreError& e = rows.error();
  EXPECT_EQ(e.category, StoreErrorCategory::database);
  EXPECT_EQ(e.database.operation, StoreOperation::load);
  EXPECT_EQ(e.database.kind, StoreErrorKind::sqlite);
  EXPECT_FALSE(e.database.sqlite_code.has_value());
  EXPECT_FALSE(e.database.validation.has_value());

  // No partial page came back; without the bad row the same page reads.
  exec("DELETE FROM conflict_records WHERE typeof(conflict_id) = 'blob'");
  auto after = page("r1");
  ASSERT_TRUE(after) << after.error().describe();
  EXPECT_EQ(after->size(), 2u);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
