#include "store/conflicts/preservation_work_rows.h"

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

std::string work_task(const std::string& op, const std::string& intent, const std::string& affected = "[]",
                      int created_order = 0) {
  return "INSERT INTO operation_tasks VALUES ('root-a','" + op + "','p',1,'" + intent +
         "','transfer','p4_background','[]','" + affected + "',NULL,'[]','{}','idem-" + op + "'," +
         std::to_string(created_order) + ");";
}

std::string pending_attempt(const std::string& op, int number, const std::string& state = "pending") {
  return "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES ('root-a','" + op +
         "'," + std::to_string(number) + ",'" + state + "');";
}

const std::array<std::uint8_t, 32> work_id = [] {
  std::array<std::uint8_t, 32> id{};
  id.fill(0x01);
  return id;
}();

// A work item 0x01..01 at revision 1 of root-a, operation "pres-1".
std::string work_item(const std::string& kind, const std::string& eligibility, int generation = 1) {
  return loose("INSERT INTO preservation_work_items VALUES (" + x(hex(32, 0x01)) + ",'" + kind + "','" +
               eligibility + "',0,'root-a'," + std::to_string(generation) + "," + blob(32, 2) +
               ",0,CAST('pres-1' AS BLOB),0,1);");
}

// Finalization work of pres-1 (family-1, generation 1, revision 5) whose copy
// is durable at destination 0xdd..dd in scope-1 (owned); apply-1 waits with
// attempt 0; the checkpoint chose the root directory as parent.
std::string durable_copy() {
  const std::string destination = hex(32, 0xdd);
  return work_item("finalization", "eligible") +
         loose("INSERT INTO preservation_checkpoints(root_key,authority_generation,operation_id,attempt_number,"
               "attempt_identity,family_id,family_generation,operation_revision,lease_generation,work_revision,"
               "frozen_local_sequence,frozen_source_identity,frozen_fingerprint,destination_identity,"
               "destination_fingerprint,phase,checkpoint_order) VALUES ('root-a',1,'pres-1',1," + blob(37, 1) +
               ",'family-1',1,5,1,1,1," + blob(32, 3) + ",'fp'," + x(destination) + ",'dfp','local_copy_durable',0);"
               "INSERT INTO recovery_records(recovery_id,root_key,authority_generation,conflict_id,family_generation,"
               "operation_id,operation_revision,record_kind,destination_identity,new_local_object_identity,"
               "notification_state,link_validity,resolution_state) VALUES ('rec-1','root-a',1,'family-1',1,'pres-1',"
               "5,'ordinary'," + x(destination) + "," + blob(32, 0xee) + ",'visible','valid','durable');"
               "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
               "source_events_json,apply_operation_id,upload_operation_id,active_tail_generation) VALUES ('family-1',"
               "'root-a','folder-1','scope-1','content','local_copy_durable','[]','apply-1','upload-1',1);"
               "INSERT INTO conflict_generations(root_key,conflict_id,item_id,generation,frozen_local_sequence,"
               "generation_state,planned_local_object_identity,active_operation_revision,preservation_operation_id,"
               "apply_operation_id,upload_operation_id) VALUES ('root-a','family-1','folder-1',1,1,"
               "'local_copy_durable'," + blob(37, 0) + ",5,'pres-1','apply-1','upload-1');") +
         work_task("pres-1", "preserve_local_copy", "[\"folder-1\",\"copy-1\"]") +
         work_task("apply-1", "apply_remote_placement") + work_task("upload-1", "upload_content") +
         pending_attempt("apply-1", 0);
}

class PreservationWorkRows : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(root_authority_rows() + scope_folder_rows());
  }
};

TEST_F(PreservationWorkRows, the_claim_reads_runnable_work_and_the_authority_read_any_work) {
  struct Case {
    const char* name;
    std::string rows;
    bool claimed;
    bool with_authority;
  };
  const std::string second_generation =
      loose("INSERT INTO root_authority_generations(root_key,authority_generation,account_binding,"
            "environment_binding,root_directory_identity,root_incarnation,root_tag,provider_version,"
            "creation_revision) SELECT root_key,2,account_binding,environment_binding,root_directory_identity,"
            "root_incarnation,root_tag,provider_version,creation_revision FROM root_authority_generations;");
  const std::string no_authority = "DELETE FROM root_authority_state;";
  const std::vector<Case> cases = {
      {"eligible preservation of the active generation", work_item("preservation", "eligible"), true, true},
      {"started cleanup", work_item("cleanup", "started"), true, true},
      {"parked preservation", work_item("preservation", "parked"), false, true},
      {"committed finalization", work_item("finalization", "committed"), false, true},
      {"finalization of another generation", second_generation + work_item("finalization", "eligible", 2), true,
       true},
      {"preservation of another generation", second_generation + work_item("preservation", "eligible", 2), false,
       true},
      {"finalization of a root without authority state", work_item("finalization", "eligible") + no_authority, true,
       false},
      {"preservation of a root without authority state", work_item("preservation", "eligible") + no_authority,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(c.rows);
    auto claim = core::read_preservation_work_claim_row(conn(), work_id, 1);
    auto authority = core::read_preservation_work_authority_row(conn(), work_id, 1);
    if (c.claimed) {
      ASSERT_TRUE(claim) << claim.error().describe();
      EXPECT_EQ(claim->root_key, "root-a");
      EXPECT_EQ(claim->operation_sort_key, (core::sql::Bytes{'p', 'r', 'e', 's', '-', '1'}));
    } else {
      ASSERT_FALSE(claim);
      EXPECT_TRUE(claim.error().is_no_rows());
    }
    if (c.with_authority) {
      ASSERT_TRUE(authority) << authority.error().describe();
      EXPECT_EQ(authority->active_authority_generation, std::optional<std::int64_t>(1));
      EXPECT_EQ(authority->recovery_projection_revision, 0);
    } else {
      ASSERT_FALSE(authority);
      EXPECT_TRUE(authority.error().is_no_rows());
    }
    // Another revision of the same work is never read.
    EXPECT_FALSE(core::read_preservation_work_authority_row(conn(), work_id, 2));
  }
}

TEST_F(PreservationWorkRows, the_authority_read_keeps_a_root_without_an_active_generation) {
  exec(work_item("preservation", "parked") + "UPDATE root_authority_state SET active_authority_generation=NULL;");
  auto row = core::read_preservation_work_authority_row(conn(), work_id, 1);
  ASSERT_TRUE(row) << row.error().describe();
  EXPECT_EQ(row->eligibility_state, "parked");
  EXPECT_EQ(row->work_kind, "preservation");
  EXPECT_EQ(row->authority_generation, 1);
  EXPECT_FALSE(row->active_authority_generation);
}

TEST_F(PreservationWorkRows, a_durable_copy_reads_its_finalization_facts) {
  exec(durable_copy());
  auto row = core::read_preservation_finalization_row(conn(), work_id, 1);
  ASSERT_TRUE(row) << row.error().describe();
  EXPECT_EQ(row->operation_id, "pres-1");
  EXPECT_EQ(row->family_generation, 1);
  EXPECT_EQ(row->operation_revision, 5);
  EXPECT_EQ(row->destination_identity, core::sql::Bytes(32, 0xdd));
  EXPECT_EQ(row->destination_fingerprint, "dfp");
  EXPECT_EQ(row->selected_parent_kind, "root_directory");
  EXPECT_FALSE(row->selected_parent_link_token);
  EXPECT_FALSE(row->selected_parent_identity_generation);
  EXPECT_EQ(row->apply_operation_id, "apply-1");
  EXPECT_EQ(row->upload_operation_id, "upload-1");

  exec("UPDATE preservation_checkpoints SET selected_parent_kind='platform_directory',"
       "selected_parent_root_incarnation=NULL,selected_parent_link_token=" + blob(32, 0x44) +
       ",selected_parent_identity_generation=3;");
  auto platform = core::read_preservation_finalization_row(conn(), work_id, 1);
  ASSERT_TRUE(platform) << platform.error().describe();
  EXPECT_EQ(platform->selected_parent_link_token, core::sql::Bytes(32, 0x44));
  EXPECT_EQ(platform->selected_parent_identity_generation, std::optional<std::int64_t>(3));
}

TEST_F(PreservationWorkRows, a_finalization_not_ready_gives_no_row_and_a_missing_upload_fails_its_column) {
  struct Case {
    const char* name;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"recovery record detached", "UPDATE recovery_records SET link_validity='detached';"},
      {"scope only shared for reading", "UPDATE sync_scopes SET role='reader';"},
      {"apply already released", "UPDATE operation_attempts SET state='runnable' WHERE operation_id='apply-1';"},
      {"work already started", "UPDATE preservation_work_items SET eligibility_state='started';"},
      {"authority moved on", "UPDATE root_authority_state SET active_authority_generation=NULL;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(durable_copy());
    exec(loose(c.change));
    auto row = core::read_preservation_finalization_row(conn(), work_id, 1);
    ASSERT_FALSE(row);
    EXPECT_TRUE(row.error().is_no_rows()) << row.error().describe();
  }
  SetUp();
  exec(durable_copy());
  exec(loose("UPDATE conflict_records SET upload_operation_id=NULL;"));
  auto row = core::read_preservation_finalization_row(conn(), work_id, 1);
  ASSERT_FALSE(row);
  EXPECT_FALSE(row.error().is_no_rows());
  EXPECT_EQ(row.error().column, 12);
}

TEST_F(PreservationWorkRows, the_checkpoint_revisions_carry_the_operations_expected_revision) {
  exec(durable_copy());
  const core::PreservationCheckpointKey key{"root-a", 1, "pres-1", 1};
  auto none = core::read_checkpoint_revision_triple(conn(), key);
  ASSERT_TRUE(none) << none.error().describe();
  EXPECT_EQ(none->attempt_number, 1);
  EXPECT_EQ(none->family_generation, 1);
  EXPECT_FALSE(none->expected_revision);
  // Task rows never change: the same store with pres-1 expecting revision 4.
  SetUp();
  exec(replaced(durable_copy(), "'[\"folder-1\",\"copy-1\"]',NULL", "'[\"folder-1\",\"copy-1\"]',4"));
  auto four = core::read_checkpoint_revision_triple(conn(), key);
  ASSERT_TRUE(four) << four.error().describe();
  EXPECT_EQ(four->expected_revision, std::optional<std::int64_t>(4));
  auto other = core::read_checkpoint_revision_triple(conn(), {"root-a", 1, "pres-1", 2});
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is_no_rows());
}

TEST_F(PreservationWorkRows, the_newest_unstarted_conflict_upload_of_the_item_wins) {
  // Two unique-content conflicts of item-1 name up-a (order 1) and up-b
  // (order 2); up-c (order 2) has no conflict.
  const auto conflict = [](const std::string& id, const std::string& upload, const std::string& kind) {
    return "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
           "source_events_json,upload_operation_id,active_tail_generation) VALUES ('" + id +
           "','root-a','item-1','scope-1','" + kind + "','detected','[]','" + upload + "',1);";
  };
  const std::string uploads = work_task("up-a", "upload_content", "[\"item-1\"]", 1) +
                              work_task("up-b", "upload_content", "[\"item-1\",\"other\"]", 2) +
                              work_task("up-c", "upload_content", "[\"item-1\"]", 2) + pending_attempt("up-a", 0) +
                              pending_attempt("up-b", 0) + pending_attempt("up-c", 0) +
                              conflict("c-a", "up-a", "unique_content") + conflict("c-b", "up-b", "unique_content");
  struct Case {
    const char* name;
    std::string change;
    std::optional<std::string> expected;
    std::int64_t attempt;
  };
  const std::vector<Case> cases = {
      {"highest created order", "", "up-b", 0},
      {"latest attempt of up-b running",
       pending_attempt("up-b", 1, "running") + "UPDATE operation_attempts SET lease_generation=1 "
                                               "WHERE operation_id='up-b' AND attempt_number=1;",
       "up-a", 0},
      {"up-b's latest attempt runnable again", pending_attempt("up-b", 1, "runnable"), "up-b", 1},
      {"equal orders: the greater id", conflict("c-c", "up-c", "unique_content"), "up-c", 0},
      {"conflict of another kind", "UPDATE conflict_records SET conflict_kind='content';", std::nullopt, 0},
      {"conflict without a tail", "UPDATE conflict_records SET active_tail_generation=NULL;", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(loose(uploads + c.change));
    auto row = core::read_conflict_upload_attempt_pair(conn(), "root-a", "item-1");
    if (c.expected) {
      ASSERT_TRUE(row) << row.error().describe();
      EXPECT_EQ(row->operation_id, *c.expected);
      EXPECT_EQ(row->attempt_number, c.attempt);
    } else {
      ASSERT_FALSE(row);
      EXPECT_TRUE(row.error().is_no_rows());
    }
  }
  auto other_item = core::read_conflict_upload_attempt_pair(conn(), "root-a", "other");
  EXPECT_FALSE(other_item);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
