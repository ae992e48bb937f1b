#include "store/observed_delete_store/delete_member_rows.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

std::array<std::uint8_t, 32> bytes(std::uint8_t b) {
  std::array<std::uint8_t, 32> out{};
  out.fill(b);
  return out;
}

constexpr std::string_view member_facts =
    R"({"local":{"base_hash":"bf","base_revision":4,"base_version":2},"terminal":{"sequence":3,"source":"watcher_scan"}})";

// Delete proposal `proposal` (operation del-1) sealed in `phase` under
// generation 1, with object 0x0a as its terminal catalog member.
std::string sealed_member(const std::string& proposal, const std::string& phase,
                          std::string_view facts = member_facts) {
  return "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,local_object_id,"
         "sequence,proposal_kind,source_placement,decision_state,completion_state,operation_id,created_unix_ms,"
         "deadline_unix_ms) VALUES ('root-a','" + proposal + "'," + blob(32, 0xc1) + ",'ev-" + proposal + "'," +
         blob(32, 0x0f) + ",1,'delete','{}','accepted','completed','del-1',0,1000);"
         "INSERT INTO directory_delete_seals VALUES ('root-a','" + proposal + "',1,1,1,1,1," + blob(32, 0x0e) +
         ",'{}',1," + blob(32, 0x0d) + ",'" + phase + "');"
         "INSERT INTO directory_delete_members(root_key,proposal_id,member_key,variant,item_id,local_object_id,"
         "platform_key,facts_json) VALUES ('root-a','" + proposal + "','m-1','terminal_catalog','item-1'," +
         x(object_id_hex) + "," + x(file_key_hex) + ",'" + std::string(facts) + "');";
}

// Object 0x0a's terminal facts at deletion sequence 3 with base 4/2/"bf".
std::string terminal_facts(const std::string& fingerprint = "bf") {
  return "INSERT INTO local_terminal_deletion_facts(root_key,local_object_id,deletion_sequence,preterminal_clean,"
         "preterminal_lifecycle,preterminal_dirty_state,preterminal_identity_generation,preterminal_linked_item_id,"
         "preterminal_linked_scope_id,preterminal_base_revision,preterminal_base_content_version,"
         "preterminal_base_fingerprint,preterminal_placement,preterminal_facts_digest) VALUES ('root-a'," +
         x(object_id_hex) + ",3,1,'present','clean',1,'item-1','scope-1',4,2,'" + fingerprint + "','{}'," +
         blob(32, 0x0c) + ");";
}

class DeleteMemberRows : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(root_authority_rows() + scope_folder_rows());
  }
};

TEST_F(DeleteMemberRows, the_absent_seal_member_is_read_only_under_the_active_generation) {
  exec(loose(sealed_member("p-1", "absent")));
  auto row = core::read_absent_seal_delete_member(conn(), "root-a", bytes(0x0a), "del-1", 1);
  ASSERT_TRUE(row) << row.error().describe();
  EXPECT_EQ(row->proposal_id, "p-1");
  EXPECT_EQ(row->member_key, "m-1");
  EXPECT_EQ(row->facts_json, member_facts);
  struct Case {
    const char* name;
    std::string operation;
    std::int64_t generation;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"another delete operation", "del-2", 1, ""},
      {"another generation", "del-1", 2, ""},
      {"generation no longer active", "del-1", 1, "UPDATE root_authority_state SET active_authority_generation=NULL;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(loose(c.change));
    auto none = core::read_absent_seal_delete_member(conn(), "root-a", bytes(0x0a), c.operation, c.generation);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is_no_rows());
  }
}

TEST_F(DeleteMemberRows, the_echoed_seal_member_matches_its_terminal_facts_and_base) {
  const core::TerminalMemberBase base{"watcher_scan", 3, 4, 2, "bf"};
  struct Case {
    const char* name;
    std::string rows;
    core::TerminalMemberBase base;
    bool found;
  };
  core::TerminalMemberBase other_source = base;
  other_source.source = "cfapi";
  core::TerminalMemberBase version_zero = base;
  version_zero.base_content_version = 0;
  const std::vector<Case> cases = {
      {"echoed seal with matching facts", sealed_member("p-1", "echoed") + terminal_facts(), base, true},
      {"seal only absent yet", sealed_member("p-1", "absent") + terminal_facts(), base, false},
      {"terminal facts with another base", sealed_member("p-1", "echoed") + terminal_facts("other"), base, false},
      {"member of another source", sealed_member("p-1", "echoed") + terminal_facts(), other_source, false},
      {"content version 0",
       replaced(sealed_member("p-1", "echoed"), "\"base_version\":2", "\"base_version\":0") +
           replaced(terminal_facts(), ",4,2,'bf'", ",4,0,'bf'"),
       version_zero, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(loose(c.rows));
    auto row = core::read_echoed_seal_delete_member(conn(), "root-a", bytes(0x0a), c.base);
    if (c.found) {
      ASSERT_TRUE(row) << row.error().describe();
      EXPECT_EQ(row->proposal_id, "p-1");
    } else {
      ASSERT_FALSE(row);
      EXPECT_TRUE(row.error().is_no_rows()) << row.error().describe();
    }
  }
}

TEST_F(DeleteMemberRows, a_member_without_the_folders_parent_proof_is_not_read) {
  // Echoed seal, but the delete's own scans never recorded the folder absent.
  exec(loose(replaced(sealed_member("p-1", "echoed"), "'{}',1,", "'{\"parent_proof_v2\":\"NativeCompletionAndRootedParentAbsence\"}',1,")));
  auto row = core::read_parent_proven_delete_member(conn(), "root-a", bytes(0x0a));
  ASSERT_FALSE(row);
  EXPECT_TRUE(row.error().is_no_rows()) << row.error().describe();
}

// Folder object `parent` (0x2n) deleted at sequence 1 as observed, its
// delete handed to mutation `mutation` whose attempt finished at `finished`;
// it covered item-1.
std::string observed_delete(int n, int finished, const std::string& local = R"({"object":"x"})") {
  const std::string parent = blob(32, static_cast<std::uint8_t>(0x20 + n));
  const std::string source = "src-" + std::to_string(n);
  const std::string mutation = "mut-" + std::to_string(n);
  // Members go in first: once the delete left its candidate phase its membership is sealed.
  return "INSERT INTO observed_local_delete_members VALUES ('root-a'," + parent + ",'item-1','{\"local\":" + local +
         "}');"
         "INSERT INTO observed_local_deletes VALUES ('root-a'," + parent + ",'ev-d" + std::to_string(n) +
         "',1,1,'pass-1','{}'," + blob(32, 0x31) + ",'echoed'," + blob(32, 0x32) + ",'" + source + "'," +
         blob(32, static_cast<std::uint8_t>(0x40 + n)) + ");"
         "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
         "response_state,scan_state,echo_state,authoritative_echo_revision,created_unix_ms) VALUES ('root-a',1,'" +
         source + "'," + blob(32, static_cast<std::uint8_t>(0x50 + n)) + "," + parent +
         ",1,'delete','folder','folder-1',3,'responded','observed','echoed',5,0);"
         "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'" + source + "','" + mutation + "',0);"
         "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state,lease_generation,started_unix_ms,"
         "finished_unix_ms) VALUES ('root-a','" + mutation + "',1,'succeeded',1,1," + std::to_string(finished) + ");";
}

TEST_F(DeleteMemberRows, the_latest_finished_observed_delete_covering_the_item_is_read) {
  exec(loose(observed_delete(1, 100) + observed_delete(2, 200)));
  auto row = core::read_observed_delete_echo_row(conn(), "root-a", "item-1", std::nullopt);
  ASSERT_TRUE(row) << row.error().describe();
  EXPECT_EQ(row->parent_local_object_id, core::sql::Bytes(32, 0x22));
  EXPECT_EQ(row->membership_digest, core::sql::Bytes(32, 0x42));
  EXPECT_EQ(row->member_facts_json, R"({"local":{"object":"x"}})");
  EXPECT_EQ(row->expected_item_id, "folder-1");
  EXPECT_EQ(row->authoritative_echo_revision, 5u);
  EXPECT_EQ(row->finished_unix_ms, 200u);
  EXPECT_EQ(row->authority_generation, 1u);

  // Naming an object asks for its own echoed local delete among the members.
  auto other = core::read_observed_delete_echo_row(conn(), "root-a", "item-1", bytes(0x0a));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is_no_rows());
  exec(loose("INSERT INTO observed_local_deletes VALUES ('root-a'," + x(object_id_hex) +
             ",'ev-own',1,1,'pass-1','{\"object\":\"x\"}'," + blob(32, 0x31) + ",'echoed'," + blob(32, 0x22) +
             ",'src-2'," + blob(32, 0x42) + ");"));
  auto own = core::read_observed_delete_echo_row(conn(), "root-a", "item-1", bytes(0x0a));
  ASSERT_TRUE(own) << own.error().describe();
  EXPECT_EQ(own->finished_unix_ms, 200u);

  // A negative finish time is refused, not read as a large one.
  SetUp();
  exec(loose(observed_delete(1, -5)));
  auto negative = core::read_observed_delete_echo_row(conn(), "root-a", "item-1", std::nullopt);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().column, 6);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
