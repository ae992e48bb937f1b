// The rows of an office hand-off candidate and of a same-link relocation in
// flight: the readers take each column in its one kind and in the order that
// decides which failure is reported; the relocation statement computes its
// truth values from the placement asked about.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/operation_store/activity_store/office_handoff_candidate.h"
#include "store/observations/relocation_checkpoint_facts.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

using RelocationAndHandoffRows = FreshStoreTest;

// The 27 columns of a candidate row as SQL literals, by column number.
std::vector<std::string> candidate_columns(const std::string& operation) {
  return {"'" + operation + "'", "zeroblob(32)", "x'0102'", "3", "44", "'item'", "'scope'", "zeroblob(32)", "6",
          "7", "8", "'fp'", "9", "10", "11", "12", "zeroblob(16)", "'{\"ctx\":1}'", "zeroblob(32)", "'{\"a\":1}'",
          "'{\"b\":2}'", "5", "x'03'", "2", "1", "x'0000000000000001'", "1"};
}
std::string select_of(const std::vector<std::string>& columns) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? "," : "") + columns[i];
  return sql;
}

TEST_F(RelocationAndHandoffRows, a_candidate_reads_every_column_into_its_field) {
  const std::string two = select_of(candidate_columns("op-1")) + " UNION ALL " + select_of(candidate_columns("op-2"));
  auto rows = conn().query_rows(two, {}, &read_office_handoff_candidate);
  ASSERT_TRUE(rows) << rows.error().describe();
  ASSERT_EQ(rows->size(), 2u);  // the reader does not choose between candidates
  const OfficeHandoffCandidate& c = rows->front();
  EXPECT_EQ(c.operation_id, "op-1");
  EXPECT_EQ(c.handoff.operation_id, c.operation_id);
  EXPECT_EQ(c.handoff.attempt_number, 1u);
  EXPECT_EQ(c.handoff.lease.source_local_identity, (sql::Bytes{1, 2}));
  EXPECT_EQ(c.handoff.lease.prior_identity_generation, 3u);
  EXPECT_EQ(c.handoff.lease.expected_usn, 44u);
  EXPECT_EQ(c.handoff.item_id, "item");
  EXPECT_EQ(c.handoff.base_fingerprint, "fp");
  EXPECT_EQ(c.handoff.revision, 9u);
  EXPECT_EQ(c.handoff.modified_unix_ms, 12u);
  EXPECT_EQ(c.handoff.target_root_tag.size(), 16u);
  EXPECT_EQ(c.handoff.detail, "");
  EXPECT_EQ(c.handoff.source_placement, "{\"a\":1}");
  EXPECT_EQ(c.handoff.old_next_sequence, 5u);
  EXPECT_EQ(c.handoff.new_journal_id.size(), 8u);
  EXPECT_EQ(c.prepared_context_json, "{\"ctx\":1}");
  EXPECT_EQ(c.content_fingerprint.size(), 32u);
  EXPECT_EQ((*rows)[1].handoff.operation_id, "op-2");
}

TEST_F(RelocationAndHandoffRows, the_read_order_decides_which_bad_column_is_reported) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> bad;
    int reported;
    sql::DatabaseErrorKind kind;
  };
  const Case cases[] = {
      {"attempt before the lease", {{26, "NULL"}, {1, "NULL"}}, 26, sql::DatabaseErrorKind::invalid_column_type},
      {"placements before the context", {{17, "NULL"}, {20, "NULL"}}, 20, sql::DatabaseErrorKind::invalid_column_type},
      {"the fingerprint last", {{18, "NULL"}}, 18, sql::DatabaseErrorKind::invalid_column_type},
      {"a negative revision", {{12, "-1"}}, 12, sql::DatabaseErrorKind::integral_value_out_of_range},
      {"no expected USN", {{4, "NULL"}}, 4, sql::DatabaseErrorKind::invalid_column_type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto columns = candidate_columns("op-1");
    for (const auto& [column, value] : c.bad) columns[static_cast<std::size_t>(column)] = value;
    auto row = conn().query_single_row(select_of(columns), {}, &read_office_handoff_candidate);
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().kind, c.kind);
    EXPECT_EQ(row.error().column, c.reported);
  }
}

class RelocationFacts : public FreshStoreTest {
 protected:
  static std::string key(char c) { return "x'" + std::string(64, c) + "'"; }
  static std::string hex(char c) { return std::string(64, c); }

  // Clean object "a…" linked to item "i" with a relocation "move-1" whose
  // latest attempt is in `attempt_state`; the lease moves it under parent
  // "b…" with the name "new.txt".
  void seed(const std::string& attempt_state) {
    const std::string placement = "{\"component\":\"new.txt\",\"stable_parent\":{\"platform_key\":\"" + hex('b') + "\"}}";
    exec(loose(
        "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
        "creation_evidence,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,current_placement,current_size,"
        "current_modified_100ns,local_change_sequence,last_event_id,last_event_unix_ms,last_order) VALUES('r'," +
        key('a') + "," + key('a') + ",3,0,'file','present','clean','i','s','" + placement + "',0,0,1,'ev',0,1);"
        "INSERT INTO platform_item_links(root_key,item_id,scope_id,link_token,identity_generation,link_state) VALUES"
        "('r','i','s'," + key('c') + ",4,'present');"
        "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
        "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
        "pending_revision) VALUES('r','i','s',6,'active','present','online_only','clean','metadata','none','none',7);"
        "INSERT INTO operation_attempts VALUES('r','move-1',0,'succeeded',NULL,NULL,NULL,NULL,0,NULL,0),"
        "('r','move-1',1,'" + attempt_state + "',1,NULL,NULL,NULL,0,NULL,0);"
        "INSERT INTO remote_apply_checkpoints(root_key,operation_id,idempotency_key,attempt_number,item_id,revision,"
        "link_token,identity_generation,effect,expected_prior_presence,phase) VALUES('r','move-1','move-1',1,'i',7," +
        key('c') + ",4,'relocate_same_link','online_only','effect_started');"
        "INSERT INTO remote_apply_lease_facts(root_key,operation_id,attempt_number,source_local_identity,"
        "prior_identity_generation,target_identity_generation,target_root_tag,target_file_identity,parent_form,"
        "parent_local_identity,protected_component,item_kind,logical_size,modified_unix_ms) VALUES('r','move-1',1," +
        key('a') + ",3,4,zeroblob(16),x'00','identity'," + key('b') + ",'new.txt','file',0,0);"));
  }

  sql::Result<std::vector<RelocationCheckpointFacts>> facts(const std::string& placement) {
    const sql::Bytes platform_key(32, 0xaa);
    return conn().query_rows(relocation_checkpoint_facts_sql, {"r", platform_key, placement},
                             &read_relocation_checkpoint_facts);
  }
};

TEST_F(RelocationFacts, the_statement_answers_for_the_latest_running_or_retrying_attempt) {
  const std::string at_target =
      "{\"component\":\"new.txt\",\"stable_parent\":{\"platform_key\":\"" + std::string(64, 'b') + "\"}}";
  const std::string elsewhere =
      "{\"component\":\"old.txt\",\"stable_parent\":{\"platform_key\":\"" + std::string(64, 'd') + "\"}}";
  struct Case {
    const char* attempt_state;
    std::size_t rows;
    bool waiting_retry;
  };
  for (const Case& c : {Case{"running", 1, false}, Case{"waiting_retry", 1, true}, Case{"blocked", 0, false}}) {
    SCOPED_TRACE(c.attempt_state);
    SetUp();
    seed(c.attempt_state);
    auto here = facts(at_target);
    ASSERT_TRUE(here) << here.error().describe();
    ASSERT_EQ(here->size(), c.rows);
    if (c.rows == 0) continue;
    const RelocationCheckpointFacts& f = here->front();
    EXPECT_EQ(f.checkpoint_phase, "effect_started");
    EXPECT_EQ(f.attempt_waiting_retry, c.waiting_retry);
    EXPECT_EQ(f.target_identity_generation, 4u);
    EXPECT_EQ(f.platform_identity_generation, 3u);
    EXPECT_TRUE(f.placement_matches);
    EXPECT_TRUE(f.lease_parent_matches);
    EXPECT_FALSE(f.binding_checked);

    auto there = facts(elsewhere);
    ASSERT_TRUE(there) << there.error().describe();
    ASSERT_EQ(there->size(), 1u);
    EXPECT_FALSE(there->front().placement_matches);
    EXPECT_FALSE(there->front().lease_parent_matches);
  }
}

TEST_F(RelocationFacts, a_placement_that_is_not_json_fails_the_statement_not_the_reader) {
  seed("running");
  auto broken = facts("not json");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, sql::DatabaseErrorKind::sqlite_failure);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
