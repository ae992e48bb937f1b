// The rows the open-time validation pages through: pages of 256 in rowid
// order, each column read in its one kind, a NULL in a plain column failing
// the row, a failing row failing the whole page, orphans of the inner joins
// skipped.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db/row_pages.h"
#include "store/roots/validation_rows.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/statement_shapes.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

using ValidationRows = FreshStoreTest;

// `n` local objects of root 'r'; row `text_id_at` (when set) stores its
// object id as text, which no byte-string column reads.
std::string local_objects(int n, int text_id_at = 0) {
  return loose(
      "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
      "creation_evidence,journal_id,observed_usn,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,"
      "current_placement,current_size,current_modified_100ns,local_change_sequence,base_remote_revision,"
      "base_content_size,base_fingerprint,base_content_version,last_event_id,last_event_unix_ms,last_order)"
      " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
      std::to_string(n) +
      ") SELECT 'r',CASE WHEN i=" + std::to_string(text_id_at) +
      " THEN 'text' ELSE CAST(printf('o%031d',i) AS BLOB) END,CAST(printf('k%031d',i) AS BLOB),1,0,NULL,NULL,"
      "'file','present','clean',NULL,NULL,'{}',i,0,1,NULL,NULL,NULL,NULL,'ev-'||i,0,i FROM n;");
}

std::string object_id(int i) {
  std::string digits = std::to_string(i);
  return "o" + std::string(31 - digits.size(), '0') + digits;
}

TEST_F(ValidationRows, local_objects_come_in_pages_of_256_in_rowid_order) {
  auto empty = read_validation_page(conn(), validation_sql::local_objects_page, &read_local_object_validation_row,
                                    std::nullopt);
  ASSERT_TRUE(empty) << empty.error().describe();
  EXPECT_TRUE(empty->empty());

  exec(local_objects(300));
  auto first = read_validation_page(conn(), validation_sql::local_objects_page, &read_local_object_validation_row,
                                    std::nullopt);
  ASSERT_TRUE(first) << first.error().describe();
  ASSERT_EQ(first->size(), 256u);
  EXPECT_EQ(first->front().rowid, 1);
  EXPECT_EQ(std::string(first->front().local_object_id.begin(), first->front().local_object_id.end()), object_id(1));
  EXPECT_EQ(first->back().object.current_size, 256);
  EXPECT_EQ(first->back().object.last_event_id, "ev-256");
  EXPECT_FALSE(first->back().object.journal_id);
  EXPECT_FALSE(first->back().object.base_remote_revision);

  auto second = read_validation_page(conn(), validation_sql::local_objects_page, &read_local_object_validation_row,
                                     first->back().rowid);
  ASSERT_TRUE(second) << second.error().describe();
  ASSERT_EQ(second->size(), 44u);
  EXPECT_EQ(second->front().rowid, first->back().rowid + 1);
  EXPECT_EQ(second->back().object.current_size, 300);

  auto past = read_validation_page(conn(), validation_sql::local_objects_page, &read_local_object_validation_row,
                                   second->back().rowid);
  ASSERT_TRUE(past) << past.error().describe();
  EXPECT_TRUE(past->empty());
}

TEST_F(ValidationRows, a_row_that_does_not_read_fails_its_whole_page) {
  exec(local_objects(256, 200));
  auto page = read_validation_page(conn(), validation_sql::local_objects_page, &read_local_object_validation_row,
                                   std::nullopt);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind, sql::DatabaseErrorKind::invalid_column_type);
  EXPECT_EQ(page.error().column, 2);

  // The walk over the pages takes it for a broken row, like any rule a row breaks.
  int checked = 0;
  auto walk = every_validation_row(conn(), validation_sql::local_objects_page, &read_local_object_validation_row,
                                   [&](const LocalObjectValidationRow&) -> std::expected<bool, StoreError> {
                                     ++checked;
                                     return true;
                                   });
  ASSERT_FALSE(walk);
  EXPECT_EQ(walk.error().database, broken_stored_row().database);
  EXPECT_EQ(checked, 0);
}

TEST_F(ValidationRows, the_walk_checks_every_page_and_stops_at_the_first_refused_row) {
  exec(local_objects(300));
  std::vector<std::int64_t> seen;
  auto all = every_validation_row(conn(), validation_sql::local_objects_page, &read_local_object_validation_row,
                                  [&](const LocalObjectValidationRow& r) -> std::expected<bool, StoreError> {
                                    seen.push_back(r.rowid);
                                    return true;
                                  });
  ASSERT_TRUE(all) << all.error().describe();
  ASSERT_EQ(seen.size(), 300u);
  EXPECT_EQ(seen.back(), 300);

  seen.clear();
  auto refused = every_validation_row(conn(), validation_sql::local_objects_page, &read_local_object_validation_row,
                                      [&](const LocalObjectValidationRow& r) -> std::expected<bool, StoreError> {
                                        seen.push_back(r.rowid);
                                        return r.rowid != 270;
                                      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().database, broken_stored_row().database);
  EXPECT_EQ(seen.back(), 270);
}

// One literal row per record; each case puts NULL into one column and says
// whether the column reads it as absent or fails the row there.
struct NullCase {
  const char* name;
  std::vector<std::string> row;       // SQL literals, in column order
  std::vector<int> optional_columns;  // the rest fail on NULL
  sql::Result<int> (*read)(const sql::Row&);
};

template <class Record, sql::Result<Record> (*Reader)(const sql::Row&)>
sql::Result<int> read_as_int(const sql::Row& row) {
  auto r = Reader(row);
  if (!r) return std::unexpected(std::move(r.error()));
  return 0;
}

TEST_F(ValidationRows, null_reads_as_absent_only_in_optional_columns) {
  const std::string id = "x'" + std::string(64, '0') + "'";
  const std::string usn_id = "x'0000000000000001'";
  const NullCase cases[] = {
      {"local object",
       {"1", "'r'", id, id, "1", "0", usn_id, "5", "'file'", "'present'", "'clean'", "'i'", "'s'", "'{}'", "0", "0",
        "1", "1", "2", "'f'", "3", "'ev'", "0", "1"},
       {6, 7, 11, 12, 17, 18, 19, 20},
       &read_as_int<LocalObjectValidationRow, &read_local_object_validation_row>},
      {"journal entry",
       {"1", "'r'", "'ev'", id, "1", "'cfapi'", "'created'", id, "1", "0", usn_id, "5", "0", "0", "'{}'", "'{}'", id,
        "'op'", "'op'", "'pending'", "0", "1", id},
       {10, 11, 14, 15, 16, 17, 18},
       &read_as_int<ObservationJournalValidationRow, &read_observation_journal_validation_row>},
      {"replacement lane",
       {"1", "'r'", id, id, "'scan'", "'replaced'", "'present'", "'file'", "'file'", "'{}'", "'{}'", "1", "2", "'i'",
        "'i'", "'s'", "'s'", id, "1", "0", "5", "'ev'"},
       {4, 13, 14, 15, 16, 20},
       &read_as_int<ReplacementLaneValidationRow, &read_replacement_lane_validation_row>},
      {"terminal deletion",
       {"1", "'r'", id, "1", "1", "'present'", "'clean'", "1", "'i'", "'s'", "1", "1", "'f'", "'{}'", id, id,
        "'missing'", "'clean'", "1", "'i'", "'s'", "1", "1", "'f'", "'{}'"},
       {8, 9, 10, 11, 12, 14, 19, 20, 21, 22, 23},
       &read_as_int<TerminalDeletionValidationRow, &read_terminal_deletion_validation_row>},
      {"native echo acknowledgement",
       {"'op'", "'r'", "'delete'", "'acknowledged'", "7"},
       {4},
       &read_as_int<NativeEchoAckValidationRow, &read_native_echo_ack_validation_row>},
  };
  for (const NullCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto select = [&](int null_at) {
      std::string sql = "SELECT ";
      for (std::size_t i = 0; i < c.row.size(); ++i) {
        if (i) sql += ",";
        sql += static_cast<int>(i) == null_at ? std::string("NULL") : c.row[i];
      }
      return sql;
    };
    auto whole = conn().query_single_row(select(-1), {}, c.read);
    ASSERT_TRUE(whole) << whole.error().describe();
    for (int column = 0; column < static_cast<int>(c.row.size()); ++column) {
      SCOPED_TRACE(column);
      auto read = conn().query_single_row(select(column), {}, c.read);
      const bool optional = std::find(c.optional_columns.begin(), c.optional_columns.end(), column) !=
                            c.optional_columns.end();
      if (optional) {
        EXPECT_TRUE(read) << read.error().describe();
      } else {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, sql::DatabaseErrorKind::invalid_column_type);
        EXPECT_EQ(read.error().column, column);
      }
    }
  }
}

TEST_F(ValidationRows, inner_joins_skip_orphans_and_clean_stays_the_stored_integer) {
  exec(local_objects(3));
  const std::string o1 = "CAST('" + object_id(1) + "' AS BLOB)";
  const std::string o2 = "CAST('" + object_id(2) + "' AS BLOB)";
  const std::string o3 = "CAST('" + object_id(3) + "' AS BLOB)";
  const std::string gone = "CAST('" + object_id(9) + "' AS BLOB)";
  const std::string digest = "x'" + std::string(64, 'a') + "'";
  auto fact = [&](const std::string& object, int clean) {
    return "INSERT INTO local_terminal_deletion_facts(root_key,local_object_id,deletion_sequence,preterminal_clean,"
           "preterminal_lifecycle,preterminal_dirty_state,preterminal_identity_generation,preterminal_placement,"
           "preterminal_facts_digest) VALUES('r'," +
           object + ",4," + std::to_string(clean) + ",'present','clean',1,'{}'," + digest + ");";
  };
  exec(loose(
      "INSERT INTO local_replacement_lanes(root_key,old_local_object_id,new_local_object_id) VALUES('r'," + o1 + "," +
      o2 + "),('r'," + o3 + "," + gone + ");" + fact(o1, 1) + fact(o2, 0) + fact(gone, 1) +
      "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
      "local_object_id,sequence,expected_mutation_kind,expected_item_kind,response_state,scan_state,echo_state,"
      "created_unix_ms) VALUES('r',1,'op-1'," + digest + "," + o1 +
      ",1,'delete','file','pending','pending','pending',0);"
      "INSERT INTO native_echo_acknowledgements(root_key,operation_id,ack_state,ack_usn) VALUES"
      "('r','op-1','acknowledged',7),('r','op-orphan','pending',NULL);"));

  auto lanes = read_validation_page(conn(), validation_sql::replacement_lanes_page,
                                    &read_replacement_lane_validation_row, std::nullopt);
  ASSERT_TRUE(lanes) << lanes.error().describe();
  ASSERT_EQ(lanes->size(), 1u);
  EXPECT_EQ(lanes->front().new_last_event_id, "ev-2");
  EXPECT_EQ(lanes->front().old_local_change_sequence, 1);

  auto facts = read_validation_page(conn(), validation_sql::terminal_deletions_page,
                                    &read_terminal_deletion_validation_row, std::nullopt);
  ASSERT_TRUE(facts) << facts.error().describe();
  ASSERT_EQ(facts->size(), 2u);
  EXPECT_EQ((*facts)[0].preterminal_clean, 1);
  EXPECT_EQ((*facts)[1].preterminal_clean, 0);
  EXPECT_EQ((*facts)[0].object_lifecycle, "present");
  EXPECT_EQ((*facts)[0].deletion_sequence, 4);

  auto acks = conn().query_rows(validation_sql::native_echo_acks, {}, &read_native_echo_ack_validation_row);
  ASSERT_TRUE(acks) << acks.error().describe();
  ASSERT_EQ(acks->size(), 1u);
  EXPECT_EQ(acks->front().operation_id, "op-1");
  EXPECT_EQ(acks->front().expected_mutation_kind, "delete");
  EXPECT_EQ(acks->front().ack_usn, std::optional<std::int64_t>(7));
}

TEST_F(ValidationRows, page_texts_compile_to_their_record_widths) {
  using Case = StatementShape;
  const Case cases[] = {
      {"local objects", validation_sql::local_objects_page, 1, 24},
      {"observation journal", validation_sql::observation_journal_page, 1, 23},
      {"replacement lanes", validation_sql::replacement_lanes_page, 1, 22},
      {"terminal deletions", validation_sql::terminal_deletions_page, 1, 25},
      {"native echo acknowledgements", validation_sql::native_echo_acks, 0, 5},
  };
  expect_statement_shapes(conn(), cases);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
