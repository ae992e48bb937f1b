#include "store/echo/settled_update_chain.h"

#include <gtest/gtest.h>

#include "store/echo/receipt_followups.h"

#include <string>
#include <vector>

#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/schema_db.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::blob;
using test::Cols;
using test::hex;
using test::insert;

// A file-update echo of object 0x0a on "item-1" (revision 3 → 4), renamed
// and acknowledged natively (4 → 5), then updated again (5 → 6): the second
// update's receipt, runtime state, object, link and tree item hold exactly
// its result. Only the rows the chain reads are seeded.
std::string echo_row(const std::string& operation, const std::string& kind, int expected, int authoritative,
                     std::uint8_t client) {
  const bool content = kind == "file_update";
  return insert("mutation_echo_expectations",
                {{"root_key", "'root-a'"},
                 {"authority_generation", "1"},
                 {"operation_id", "'" + operation + "'"},
                 {"client_mutation_id", blob(32, client)},
                 {"local_object_id", blob(32, 0x0a)},
                 {"sequence", std::to_string(client)},
                 {"expected_mutation_kind", "'" + kind + "'"},
                 {"expected_item_kind", "'file'"},
                 {"expected_item_id", "'item-1'"},
                 {"expected_parent_item_id", "'folder-1'"},
                 {"expected_revision", std::to_string(expected)},
                 {"expected_fingerprint", content ? "'FP-" + std::to_string(authoritative) + "'" : "NULL"},
                 {"expected_size", content ? "12" : "NULL"},
                 {"response_state", "'responded'"},
                 {"scan_state", "'pending'"},
                 {"echo_state", "'echoed'"},
                 {"authoritative_echo_revision", std::to_string(authoritative)},
                 {"created_unix_ms", "0"}}) +
         ";";
}

std::string ack_row(const std::string& operation, const std::string& state, const std::string& usn) {
  return "INSERT INTO native_echo_acknowledgements VALUES ('root-a','" + operation + "','" + state + "'," + usn +
         ",1,0);";
}

// The rows around the end of the chain, which settled at `revision`.
std::string settled_end_rows(const std::string& operation, std::uint8_t client, int revision) {
  const std::string r = std::to_string(revision);
  return "INSERT INTO mutation_receipts VALUES ('root-a','" + operation + "','" + hex(32, client) +
         "','req','reconciled',NULL,NULL,2,NULL," + r + ");" +
         insert("item_runtime_states",
                {{"root_key", "'root-a'"},
                 {"item_id", "'item-1'"},
                 {"scope_id", "'scope-1'"},
                 {"applied_revision", r},
                 {"remote_lifecycle", "'active'"},
                 {"placeholder_presence", "'present'"},
                 {"content_presence", "'online_only'"},
                 {"local_mutation_state", "'clean'"},
                 {"pending_remote_action", "'none'"},
                 {"conflict_state", "'none'"},
                 {"pin_intent", "'unspecified'"},
                 {"base_revision", r},
                 {"base_content_version", "2"},
                 {"base_content_fingerprint", "'fp-" + r + "'"}}) +
         ";" +
         insert("local_objects",
                {{"root_key", "'root-a'"},
                 {"local_object_id", blob(32, 0x0a)},
                 {"platform_key", blob(32, 0x0b)},
                 {"platform_identity_generation", "2"},
                 {"creation_evidence", "0"},
                 {"journal_id", blob(8, 1)},
                 {"observed_usn", "9"},
                 {"kind", "'file'"},
                 {"lifecycle", "'present'"},
                 {"dirty_state", "'clean'"},
                 {"linked_item_id", "'item-1'"},
                 {"linked_scope_id", "'scope-1'"},
                 {"current_placement", "'{}'"},
                 {"current_size", "12"},
                 {"current_modified_100ns", "0"},
                 {"local_change_sequence", "3"},
                 {"base_remote_revision", r},
                 {"base_content_size", "12"},
                 {"base_fingerprint", "'fp-" + r + "'"},
                 {"base_content_version", "2"},
                 {"last_event_id", "'ev-3'"},
                 {"last_event_unix_ms", "0"},
                 {"last_order", "1"}}) +
         ";INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + blob(32, 0x7e) + ",2," +
         blob(32, 0x0b) + ",9,'present');"
         "INSERT INTO sync_tree_items VALUES ('root-a','item-1','folder-1','scope-1','file','b.txt'," + r +
         ",0,0,1,12,'fp-" + r + "');";
}

class SettledUpdateChainTest : public test::FreshStoreTest {
 protected:
  // up-1 (3 → 4), the acknowledged rename rn-1 (4 → 5), up-2 (5 → 6).
  void seed(const std::string& changes = "") {
    SetUp();
    exec(test::loose(echo_row("up-1", "file_update", 3, 4, 1) + echo_row("rn-1", "rename", 4, 5, 2) +
                     ack_row("rn-1", "acknowledged", "7") + echo_row("up-2", "file_update", 5, 6, 3) +
                     settled_end_rows("up-2", 3, 6) + test::recorded_facts_unlocked + changes));
  }
  std::expected<bool, StoreError> proven(const char* operation = "up-1") {
    return settled_update_chain_proven(store(), test::as_root("root-a"), test::as_operation(operation));
  }
};

TEST_F(SettledUpdateChainTest, an_update_settled_after_an_acknowledged_rename_proves_the_chain) {
  seed();
  const std::string before = tables();
  auto answer = proven();
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_TRUE(*answer);
  EXPECT_EQ(tables(), before);
}

// The journal's start-up proof asks the same question on its bare
// connection, before any store handle exists, and gets the chain's answer.
TEST_F(SettledUpdateChainTest, the_start_up_proof_gets_the_chains_answer_on_its_bare_connection) {
  struct Case {
    const char* name;
    std::string changes;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"the chain settled", "", true},
      {"rename not acknowledged", "UPDATE native_echo_acknowledgements SET ack_state='pending',ack_usn=NULL;", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.changes);
    auto answer = settled_update_chain_head(conn(), test::as_root("root-a"), test::as_operation("up-1"));
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_EQ(*answer, c.expected);
  }
  // Its failure comes back as the chain's own.
  seed();
  exec("DROP TABLE native_echo_acknowledgements");
  auto failed = settled_update_chain_head(conn(), test::as_root("root-a"), test::as_operation("up-1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().database.kind, StoreErrorKind::sqlite);
}

TEST_F(SettledUpdateChainTest, each_broken_link_or_end_fact_leaves_the_chain_unproven) {
  struct Case {
    const char* name;
    std::string changes;
  };
  const std::vector<Case> cases = {
      {"first echo not echoed", "UPDATE mutation_echo_expectations SET echo_state='pending' WHERE operation_id='up-1';"},
      {"first echo a rename", "UPDATE mutation_echo_expectations SET expected_mutation_kind='move',"
                              "expected_fingerprint=NULL,expected_size=NULL WHERE operation_id='up-1';"},
      {"rename not acknowledged", "UPDATE native_echo_acknowledgements SET ack_state='pending',ack_usn=NULL;"},
      {"rename without acknowledgement", "DELETE FROM native_echo_acknowledgements;"},
      {"rename of another generation", "UPDATE mutation_echo_expectations SET authority_generation=2 "
                                       "WHERE operation_id='rn-1';"},
      {"rename of another object", "UPDATE mutation_echo_expectations SET local_object_id=" + blob(32, 0x0c) +
                                       " WHERE operation_id='rn-1';"},
      {"second update off the rename's revision", "UPDATE mutation_echo_expectations SET expected_revision=4 "
                                                  "WHERE operation_id='up-2';"},
      {"receipt deduplicated", "UPDATE mutation_receipts SET semantic_result='deduplicated';"},
      {"receipt of another client id", "UPDATE mutation_receipts SET client_mutation_id='" + hex(32, 4) + "';"},
      {"receipt without content version", "UPDATE mutation_receipts SET content_version=0;"},
      {"state not applied at the end", "UPDATE item_runtime_states SET applied_revision=5;"},
      {"state with remote work", "UPDATE item_runtime_states SET pending_remote_action='content';"},
      {"state of another fingerprint", "UPDATE item_runtime_states SET base_content_fingerprint='fp-5';"},
      {"object replaced", "UPDATE local_objects SET lifecycle='replaced';"},
      {"object awaiting an echo", "UPDATE local_objects SET dirty_state='awaiting_remote_echo';"},
      {"object of another size", "UPDATE local_objects SET base_content_size=13;"},
      {"object behind its link", "UPDATE local_objects SET observed_usn=8;"},
      {"object of another identity", "UPDATE platform_item_links SET identity_generation=3;"},
      {"link unbound", "UPDATE platform_item_links SET link_state='unbound';"},
      {"tree item moved", "UPDATE sync_tree_items SET parent_item_id='folder-2';"},
      {"tree item tombstoned", "UPDATE sync_tree_items SET tombstone=1;"},
      {"tree item of other content", "UPDATE sync_tree_items SET content_hash='fp-7';"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.changes);
    auto answer = proven();
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_FALSE(*answer);
  }
}

TEST_F(SettledUpdateChainTest, a_chain_without_a_namespace_hop_never_counts) {
  // up-2 continues up-1 directly; its end is as settled as before.
  seed("DELETE FROM mutation_echo_expectations WHERE operation_id='rn-1';"
       "UPDATE mutation_echo_expectations SET expected_revision=4 WHERE operation_id='up-2';");
  auto answer = proven();
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_FALSE(*answer);
  // The settled end asked on its own has no predecessor hop either.
  answer = proven("up-2");
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_FALSE(*answer);
}

TEST_F(SettledUpdateChainTest, the_chain_is_followed_to_depth_32_and_no_further) {
  // After the hop (depth 1) come direct updates; the settled end sits at
  // depth `depth`.
  for (const int depth : {2, 32, 33}) {
    SCOPED_TRACE(depth);
    std::string chain;
    int revision = 6;
    for (int d = 2; d <= depth; ++d, ++revision) {
      chain += echo_row("up-" + std::to_string(d + 1), "file_update", revision, revision + 1,
                        static_cast<std::uint8_t>(d + 2));
    }
    SetUp();
    exec(test::loose(echo_row("up-1", "file_update", 3, 4, 1) + echo_row("rn-1", "rename", 4, 5, 2) +
                     ack_row("rn-1", "acknowledged", "7") + echo_row("up-2", "file_update", 5, 6, 3) + chain +
                     settled_end_rows("up-" + std::to_string(depth + 1), static_cast<std::uint8_t>(depth + 2),
                                      revision)));
    auto answer = proven();
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_EQ(*answer, depth <= 32);
  }
}

TEST_F(SettledUpdateChainTest, a_failing_read_is_a_load_failure) {
  seed("DROP TABLE native_echo_acknowledgements;");
  auto answer = proven();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().database.operation, StoreOperation::load);
  EXPECT_EQ(answer.error().database.kind, StoreErrorKind::sqlite);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
