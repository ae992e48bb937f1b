// The reads of a local object with what ties it to the remote side, over one
// seeded object: the dirty file 0x0c at "doc.txt" (USN 300, linked to
// item-1), whose last entry is a pending metadata scan, under authority
// generation 1. Each table changes one thing and names the answer.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/local_objects/linked_object_facts.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/schema_db.h"
#include "support/statement_shapes.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;
namespace q = linked_object_fact_sql;

// One INSERT statement, ready to be joined with others.
std::string statement(const std::string& table, const Cols& base, const Cols& changes = {}) {
  return insert(table, base, changes) + ";";
}

const std::string doc = placement("doc.txt");
const std::string renamed_doc = placement("renamed.txt");
const std::string earlier_doc = placement("earlier.txt");
std::string unquoted(const std::string& literal) { return literal.substr(1, literal.size() - 2); }

const Cols object_row = {
    {"root_key", "'r'"}, {"local_object_id", blob(32, 0x0c)}, {"platform_key", blob(32, 0xc1)},
    {"platform_identity_generation", "1"}, {"creation_evidence", "5"}, {"journal_id", blob(8, 0x01)},
    {"observed_usn", "300"}, {"kind", "'file'"}, {"lifecycle", "'present'"}, {"dirty_state", "'dirty'"},
    {"linked_item_id", "'item-1'"}, {"linked_scope_id", "'scope-1'"}, {"current_placement", doc},
    {"current_size", "10"}, {"current_modified_100ns", "1000"}, {"local_change_sequence", "9"},
    {"base_remote_revision", "7"}, {"base_content_size", "10"}, {"base_fingerprint", "'fp'"},
    {"base_content_version", "2"}, {"last_event_id", "'e-c'"}, {"last_event_unix_ms", "0"}, {"last_order", "1"},
};
const Cols entry_row = {
    {"root_key", "'r'"}, {"event_id", "'e-c'"}, {"local_object_id", blob(32, 0x0c)}, {"sequence", "9"},
    {"source", "'watcher_scan'"}, {"kind", "'metadata_modified'"}, {"observed_platform_key", blob(32, 0xc1)},
    {"observed_generation", "1"}, {"observed_creation_evidence", "5"}, {"observed_journal_id", blob(8, 0x01)},
    {"observed_usn", "300"}, {"observed_size", "10"}, {"observed_modified_100ns", "1000"},
    {"after_placement", doc}, {"status", "'pending'"}, {"observed_unix_ms", "0"}, {"durable_order", "9"},
    {"replay_facts_digest", blob(32, 0x00)},
};
const std::string earlier_entry = statement(
    "local_observation_journal", entry_row,
    {{"event_id", "'e-8'"}, {"sequence", "8"}, {"status", "'settled'"}, {"after_placement", earlier_doc},
     {"durable_order", "8"}});
const std::string item_rows =
    "INSERT INTO sync_tree_items(root_key,item_id,parent_item_id,scope_id,kind,name,revision,modified_unix_ms,"
    "tombstone,owner_id) VALUES('r','item-1','parent','scope-1','file','doc.txt',8,5,0,1);"
    "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
    "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
    "base_revision,base_content_version,base_content_fingerprint) VALUES('r','item-1','scope-1',8,'active',"
    "'present','resident','clean','none','none','none',7,2,'fp');"
    "INSERT INTO platform_item_links(root_key,item_id,scope_id,link_token,identity_generation,"
    "platform_local_identity,last_validated_usn,link_state) VALUES('r','item-1','scope-1'," + blob(32, 0x77) +
    ",1," + blob(32, 0xc1) + ",300,'present');";

class LinkedObjectFacts : public FreshStoreTest {
 protected:
  // Stored journal facts cannot change once written: a case gives the last
  // entry's differences up front.
  void seed(const std::string& change, const Cols& entry_changes = {}) {
    exec(loose(statement("local_objects", object_row) + statement("local_observation_journal", entry_row, entry_changes) +
               "INSERT INTO root_authority_state(root_key,active_authority_generation,recovery_projection_revision)"
               " VALUES('r',1,0);" + item_rows + change));
  }
  static sql::Bytes bytes(std::uint8_t fill) { return sql::Bytes(32, fill); }
};

TEST_F(LinkedObjectFacts, texts_compile_to_their_parameters_and_columns) {
  const StatementShape cases[] = {
      {"find pending metadata observation", q::find_pending_metadata_observation, 10, 3},
      {"find accepted move proposal", q::find_accepted_move_proposal, 7, 3},
      {"load namespace echo placement", q::load_namespace_echo_placement, 13, 1},
      {"load linked object with item facts", q::load_linked_object_with_item_facts, 3, 21},
  };
  expect_statement_shapes(conn(), cases);
}

TEST_F(LinkedObjectFacts, a_pending_metadata_scan_names_the_object_and_its_prior_placement) {
  struct Case {
    const char* name;
    std::string change;
    Cols entry;
    int generation;
    std::optional<std::optional<std::string>> prior;  // outer none: no row
  };
  const Case cases[] = {
      {"prior placement from the latest earlier entry", earlier_entry, {}, 0,
       std::optional<std::string>(unquoted(earlier_doc))},
      {"no earlier entry: no prior placement", "", {}, 0, std::optional<std::string>()},
      {"the entry's own before placement", earlier_entry, {{"before_placement", renamed_doc}}, 0,
       std::optional<std::string>(unquoted(renamed_doc))},
      {"at the object's identity generation", earlier_entry, {}, 1, std::optional<std::string>(unquoted(earlier_doc))},
      {"at another identity generation", earlier_entry, {}, 2, std::nullopt},
      {"a second open entry", replaced(earlier_entry, "'settled'", "'coalesced'"), {}, 0, std::nullopt},
      {"the entry already planned", "", {{"status", "'planned'"}, {"planned_operation_id", "'op'"}}, 0, std::nullopt},
      {"another authority generation active", "UPDATE root_authority_state SET active_authority_generation=2;", {},
       0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    seed(c.change, c.entry);
    auto r = conn().query_single_row(
        q::find_pending_metadata_observation,
        {"r", bytes(0xc1), 5, sql::Bytes(8, 0x01), 300, 10, 1000, c.generation, 1, unquoted(doc)},
        &read_pending_metadata_observation);
    if (!c.prior) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is_no_rows()) << r.error().describe();
      continue;
    }
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->local_object_id, bytes(0x0c));
    EXPECT_EQ(r->event_id, "e-c");
    EXPECT_EQ(r->prior_placement, *c.prior);
  }
}

TEST_F(LinkedObjectFacts, an_accepted_rename_passes_without_authority_and_a_move_needs_the_active_one) {
  const Cols callback_rename = {{"source", "'cfapi'"}, {"kind", "'renamed'"}, {"before_placement", doc},
                                 {"after_placement", renamed_doc}};
  const Cols callback_move = with(callback_rename, {{"kind", "'moved'"}});
  const std::string rename_proposal =
      "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,local_object_id,"
      "sequence,proposal_kind,source_placement,destination_placement,decision_state,completion_state,"
      "created_unix_ms,deadline_unix_ms) VALUES('r','p-1'," + blob(32, 0xcc) + ",'e-c'," + blob(32, 0x0c) +
      ",9,'rename'," + doc + "," + renamed_doc + ",'accepted','pending',0,0);";
  const std::string move_proposal = replaced(rename_proposal, ",9,'rename',", ",9,'move',");
  const std::string completed_rename = replaced(rename_proposal, "'accepted','pending'", "'accepted','completed'");
  struct Case {
    const char* name;
    std::string proposal;
    Cols entry;
    std::optional<std::int64_t> authority;
    std::string placement;
    const char* kind;  // nullptr: no row
  };
  const Case cases[] = {
      {"rename without authority", rename_proposal, callback_rename, std::nullopt, unquoted(doc), "rename"},
      {"rename under the active authority", rename_proposal, callback_rename, 1, unquoted(doc), "rename"},
      {"rename under a stale authority", rename_proposal, callback_rename, 2, unquoted(doc), nullptr},
      {"rename asked at its destination", rename_proposal, callback_rename, std::nullopt, unquoted(renamed_doc),
       "rename"},
      {"rename asked at a third place", rename_proposal, callback_rename, std::nullopt, unquoted(earlier_doc),
       nullptr},
      {"move without authority", move_proposal, callback_move, std::nullopt, unquoted(doc), nullptr},
      {"move under the active authority", move_proposal, callback_move, 1, unquoted(doc), "move"},
      {"proposal already completed", completed_rename, callback_rename, std::nullopt, unquoted(doc), nullptr},
      {"callback seen by a scan", rename_proposal, with(callback_rename, {{"source", "'watcher_scan'"}}),
       std::nullopt, unquoted(doc), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    seed(c.proposal, c.entry);
    auto r = conn().query_single_row(q::find_accepted_move_proposal,
                                     {"r", bytes(0x0c), 9, bytes(0xc1), c.placement, c.authority, 1},
                                     &read_accepted_move_proposal);
    if (c.kind == nullptr) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is_no_rows()) << r.error().describe();
      continue;
    }
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->proposal_id, "p-1");
    EXPECT_EQ(r->destination_placement, unquoted(renamed_doc));
    EXPECT_EQ(r->proposal_kind, c.kind);
  }
}

// The namespace echo "ns-op" was echoed at revision 8 and handed off to
// "mut-op", whose only attempt succeeded.
TEST_F(LinkedObjectFacts, the_namespace_echo_placement_needs_a_succeeded_latest_hand_off_attempt) {
  const auto handed_off = [](const std::string& echo_state) {
    return "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
      "local_object_id,sequence,expected_mutation_kind,expected_item_kind,response_state,scan_state,echo_state,"
      "authoritative_echo_revision,created_unix_ms) VALUES('r',1,'ns-op'," + blob(32, 0x01) + "," +
           blob(32, 0x0c) + ",9,'rename','file','responded','observed','" + echo_state + "',8,0);"
      "INSERT INTO mutation_echo_handoffs(root_key,authority_generation,source_operation_id,mutation_operation_id,"
      "created_unix_ms) VALUES('r',1,'ns-op','mut-op',0);"
           "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES('r','mut-op',1,"
           "'succeeded');";
  };
  struct Case {
    const char* name;
    const char* echo_state;
    std::string change;
    std::optional<std::int64_t> usn;
    std::uint8_t parent;
    bool found;
  };
  const Case cases[] = {
      {"as handed off", "echoed", "", 300, 0xaa, true},
      {"a later attempt still running", "echoed",
       "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES('r','mut-op',2,'running');",
       300, 0xaa, false},
      {"the object's USN compared as stored", "echoed", "", std::nullopt, 0xaa, false},
      {"another parent folder", "echoed", "", 300, 0xbb, false},
      {"echo not yet echoed", "pending", "", 300, 0xaa, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    seed(handed_off(c.echo_state) + c.change);
    auto r = conn().query_single_row(q::load_namespace_echo_placement,
                                     {"r", bytes(0x0c), bytes(0xc1), "ns-op", 1, 9, 5, 10, c.usn, bytes(c.parent), 1,
                                      8, "mut-op"},
                                     [](const sql::Row& row) { return row.text(0); });
    test::expect_row_or_none(r, c.found, unquoted(doc));
  }
}

TEST_F(LinkedObjectFacts, the_object_reads_with_its_live_item) {
  seed("");
  auto facts = conn().query_single_row(q::load_linked_object_with_item_facts, {"r", bytes(0x0c), "item-1"},
                                       &read_linked_object_with_item_facts);
  ASSERT_TRUE(facts) << facts.error().describe();
  EXPECT_EQ(facts->journal_id, std::optional<sql::Bytes>(sql::Bytes(8, 0x01)));
  EXPECT_EQ(facts->tree_revision, 8);
  EXPECT_EQ(facts->name, "doc.txt");
  EXPECT_EQ(facts->applied_revision, std::optional<std::int64_t>(8));
  EXPECT_EQ(facts->tree_modified_unix_ms, 5);
  EXPECT_EQ(facts->platform_key, bytes(0xc1));

  // A tombstoned item reads as no row.
  exec(loose("UPDATE sync_tree_items SET tombstone=1;"));
  EXPECT_TRUE(conn()
                  .query_single_row(q::load_linked_object_with_item_facts, {"r", bytes(0x0c), "item-1"},
                                    &read_linked_object_with_item_facts)
                  .error()
                  .is_no_rows());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
