#include "store/operation_tasks/echo_source_rows.h"

#include <gtest/gtest.h>

#include <string>

#include "store/operation_tasks/file_update_fixture.h"
#include "support/byte_arrays.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::sql::DatabaseErrorKind;

class EchoSourceRowsTest : public FileUpdateStoreTest {
 protected:
  // ev-6 planned by "plan-6", a plan over the object's current base.
  void plan_the_edit() {
    run("INSERT INTO operation_tasks VALUES ('root-a','plan-6','plan',1,'reconcile_local_observation','metadata',"
        "'p4_background','[\"ev-6\"]','[]',NULL,'[]','{\"payload\":{\"LocalMutationPlanV1\":{\"base\":"
        "{\"content_version\":3,\"fingerprint\":\"fp-8\"}}}}','idem-plan-6',5);"
        "UPDATE local_observation_journal SET planned_operation_id='plan-6' WHERE event_id='ev-6';");
  }
  core::RootKey root() const { return as_root("root-a"); }
};

TEST_F(EchoSourceRowsTest, the_update_request_row_carries_every_fact_in_column_order) {
  auto row = core::load_file_update_echo_request_row(conn(), root(), "up-1");
  ASSERT_TRUE(row) << row.error().describe();
  EXPECT_EQ(row->client_mutation_id, core::sql::Bytes(32, 0x31));
  EXPECT_EQ(row->sequence, 6);
  EXPECT_EQ(row->expected_fingerprint, "fp-new");
  EXPECT_EQ(row->virtual_path, "/Shared");
  EXPECT_EQ(row->parent_item_id, "folder-1");
  EXPECT_EQ(row->local_change_sequence, 6);
  EXPECT_EQ(row->base_content_fingerprint, "fp-8");
  EXPECT_EQ(row->linked_scope_id, "scope-1");
  EXPECT_EQ(row->role, "owner");
  EXPECT_EQ(row->latest_attempt_number, 1);
  EXPECT_EQ(row->latest_attempt_state, "running");
  EXPECT_EQ(row->latest_lease_generation, 7);
  EXPECT_EQ(row->base_content_size, 10);
}

TEST_F(EchoSourceRowsTest, nulls_the_update_request_has_no_room_for_fail_at_their_column) {
  struct Case {
    const char* name;
    std::string change;
    int column;
  };
  for (const Case& c : {Case{"tree item without parent",
                             "UPDATE sync_tree_items SET parent_item_id=NULL WHERE item_id='item-1'", 11},
                        Case{"operation without attempts", "DELETE FROM operation_attempts", 31}}) {
    SCOPED_TRACE(c.name);
    reset();
    run(c.change);
    auto row = core::load_file_update_echo_request_row(conn(), root(), "up-1");
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().kind, DatabaseErrorKind::invalid_column_type);
    EXPECT_EQ(row.error().column, c.column);
  }
  auto none = core::load_file_update_echo_request_row(conn(), root(), "other");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is_no_rows());
}

TEST_F(EchoSourceRowsTest, the_source_task_is_read_while_the_settled_form_needs_the_object_unmoved) {
  auto unplanned = core::load_echo_source_task_row(conn(), root(), "up-1");
  ASSERT_FALSE(unplanned);
  EXPECT_TRUE(unplanned.error().is_no_rows());
  auto no_handoff = core::load_echo_handoff_event_row(conn(), root(), "up-1");
  ASSERT_FALSE(no_handoff);
  EXPECT_TRUE(no_handoff.error().is_no_rows());

  plan_the_edit();
  auto source = core::load_echo_source_task_row(conn(), root(), "up-1");
  ASSERT_TRUE(source) << source.error().describe();
  EXPECT_EQ(source->operation_id, "plan-6");
  EXPECT_EQ(source->source_event_ids, "[\"ev-6\"]");
  EXPECT_EQ(source->sequence, 6u);
  auto settled = core::load_settled_echo_source_task_row(conn(), root(), "up-1");
  ASSERT_TRUE(settled) << settled.error().describe();
  EXPECT_EQ(settled->operation_id, "plan-6");

  run("UPDATE local_objects SET local_change_sequence=7");
  EXPECT_TRUE(core::load_echo_source_task_row(conn(), root(), "up-1"));
  auto moved_on = core::load_settled_echo_source_task_row(conn(), root(), "up-1");
  ASSERT_FALSE(moved_on);
  EXPECT_TRUE(moved_on.error().is_no_rows());
}


TEST_F(EchoSourceRowsTest, a_replaced_objects_facts_say_whether_its_base_is_what_the_echo_reported) {
  // The echo at sequence 6 came back at revision 8; the object has moved on
  // to sequence 7 with the echoed content as its base.
  plan_the_edit();
  run("UPDATE mutation_echo_expectations SET echo_state='echoed',authoritative_echo_revision=8;"
      "INSERT INTO mutation_receipts VALUES ('root-a','up-1','cm','rf','reconciled',NULL,NULL,3,NULL,8);"
      "INSERT INTO stable_content_snapshots VALUES ('root-a'," + x(object_id_hex) + ",6," + x(file_key_hex) +
      ",2,10,'md5'," + blob(16, 0x0f) + ",100,3,X'0102030405060709',400,'stable',NULL,NULL,0);"
      "UPDATE local_objects SET local_change_sequence=7,base_fingerprint='" + hex(16, 0x0f) + "';");
  const auto facts = [&] { return core::load_replaced_echo_facts_row(conn(), root(), "up-1", "file_update"); };
  auto matching = facts();
  ASSERT_TRUE(matching) << matching.error().describe();
  EXPECT_EQ(matching->operation_id, "plan-6");
  EXPECT_EQ(matching->sequence, 6u);
  EXPECT_TRUE(matching->base_matches_echo);
  EXPECT_TRUE(matching->placement_matches);

  run("UPDATE local_objects SET base_remote_revision=NULL,base_content_size=NULL,base_fingerprint=NULL,"
      "base_content_version=NULL,current_placement='" +
      placement_json("docs/b.txt", "b.txt", "platform_directory", folder_key_hex, 555) + "'");
  auto without_base = facts();
  ASSERT_TRUE(without_base) << without_base.error().describe();
  EXPECT_FALSE(without_base->base_matches_echo);
  EXPECT_FALSE(without_base->placement_matches);

  auto other_kind = core::load_replaced_echo_facts_row(conn(), root(), "up-1", "file_create");
  ASSERT_FALSE(other_kind);
  EXPECT_TRUE(other_kind.error().is_no_rows());
}

// A new file 0xc1 ("a.txt" under the scope root) whose first upload "up-new"
// waits to run, its snapshot (10 bytes, MD5 0x5d...) stable.
class UnlinkedUploadRowTest : public FreshStoreTest {
 protected:
  static core::UploadContentPayloadV1 upload(bool multipart) {
    core::UploadContentPayloadV1 u;
    u.snapshot_provenance.local_object_id = core::LocalObjectId(filled<32>(0xc1));
    u.snapshot_provenance.platform_key = key_of(core::PlatformKeyKind::file, 0x4b);
    u.snapshot_provenance.platform_identity_generation = 1;
    u.snapshot_provenance.sequence = 1;
    u.expected_parent_item_id = "scope-root";
    u.client_mutation_id = filled<32>(0xc4);
    u.snapshot_size = 10;
    u.snapshot_md5 = filled<16>(0x5d);
    u.unlinked_file_create = true;
    if (multipart) {
      u.checksum_contract =
          core::UploadChecksumContract{core::OrderedMultipartMd5V1{filled<16>(0x5d), filled<16>(1), 10, 5, 2}};
      u.storage_checksum = "abc-2";
    }
    return u;
  }
  void write(bool multipart, const std::string& fingerprint, const std::string& attempt) {
    FreshStoreTest::SetUp();
    exec(root_authority_rows() +
         "INSERT INTO sync_scopes VALUES ('root-a','scope-1','/','owner');"
         "INSERT INTO sync_tree_items VALUES ('root-a','scope-root',NULL,'scope-1','folder','',1,0,0,1,NULL,NULL);"
         "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','scope-root');"
         "INSERT INTO local_objects VALUES ('root-a'," + blob(32, 0xc1) + "," + x(file_key_hex) +
         ",1,100,X'0102030405060708',500,'file','present','dirty',NULL,NULL,'" + object_placement(false) +
         "',10,3,1,NULL,NULL,NULL,NULL,'ev-c1',0,1);"
         "INSERT INTO operation_tasks VALUES ('root-a','up-new','plan',1,'upload_content','transfer',"
         "'p3_user_mutation','[\"ev-c1\"]','[]',NULL,'[]','" +
         stored_document(core::OperationPayload(upload(multipart))) + "','idem-up-new',1);"
         "INSERT INTO operation_attempts VALUES ('root-a','up-new'," + attempt + ");"
         "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
         "observed_size,observed_modified_100ns,after_placement,planned_operation_id,status,observed_unix_ms,"
         "durable_order,replay_facts_digest) VALUES ('root-a','ev-c1'," + blob(32, 0xc1) + ",1,'watcher_scan',"
         "'created'," + x(file_key_hex) + ",1,100,X'0102030405060708',500,10,3,'" + object_placement(false) +
         "','up-new','planned',0,1,zeroblob(32));"
         "INSERT INTO stable_content_snapshots VALUES ('root-a'," + blob(32, 0xc1) + ",1," + x(file_key_hex) +
         ",1,10,'md5'," + blob(16, 0x5d) + ",100,3,X'0102030405060708',500,'stable',NULL,NULL,0);"
         "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_parent_item_id,"
         "expected_fingerprint,expected_size,expected_placement,response_state,scan_state,echo_state,"
         "created_unix_ms) VALUES ('root-a',1,'up-new'," + blob(32, 0xc4) + "," + blob(32, 0xc1) +
         ",1,'file_create','file','scope-root','" + fingerprint + "',10,'" + object_placement(false) +
         "','pending','pending','pending',0);");
  }
  bool found() {
    core::UnlinkedUploadQuery q{core::LocalObjectId(filled<32>(0xc1)), key_of(core::PlatformKeyKind::file, 0x4b),
                                1, 1, "up-new", 10, filled<16>(0x5d)};
    auto row = core::load_unlinked_upload_echo_row(conn(), as_root("root-a"), q);
    EXPECT_TRUE(row || row.error().is_no_rows()) << row.error().describe();
    if (row) EXPECT_EQ(row->expected_parent_item_id, "scope-root");
    return row.has_value();
  }
};

TEST_F(UnlinkedUploadRowTest, the_promised_checksum_and_the_attempt_decide_the_row) {
  const std::string never_leased = "0,'pending',NULL,NULL,NULL,NULL,0,NULL,0";
  const std::string md5_hex = hex(16, 0x5d);
  struct Case {
    const char* name;
    bool multipart;
    std::string fingerprint;
    std::string attempt;
    bool expected;
  };
  for (const Case& c : {
           Case{"single part, snapshot MD5", false, md5_hex, never_leased, true},
           Case{"single part, other MD5", false, hex(16, 0x5e), never_leased, false},
           Case{"multipart, storage checksum", true, "abc-2", never_leased, true},
           Case{"multipart, snapshot MD5", true, md5_hex, never_leased, false},
           Case{"offline before any retry", false, md5_hex, "1,'waiting_retry',2,NULL,5,NULL,0,'offline',0", false},
           Case{"interrupted before any retry", false, md5_hex, "1,'waiting_retry',2,NULL,5,NULL,0,'interrupted',0",
                true},
           Case{"running under a lease", false, md5_hex, "1,'running',2,NULL,5,NULL,0,NULL,0", true},
       }) {
    SCOPED_TRACE(c.name);
    write(c.multipart, c.fingerprint, c.attempt);
    EXPECT_EQ(found(), c.expected);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
