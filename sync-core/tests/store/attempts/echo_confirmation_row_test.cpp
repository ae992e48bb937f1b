#include "store/attempts/echo_confirmation_row.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/operation/payload.h"
#include "model/operation/samples.h"
#include "store/local_objects/local_object_fixture.h"
#include "store/operation_tasks/file_update_fixture.h"
#include "support/byte_arrays.h"
#include "support/fresh_store.h"
#include "support/statement_shapes.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::sql::DatabaseErrorKind;

const std::string created_object_hex = hex(32, 0xa1);
const std::string snapshot_md5_hex = hex(16, 0x5c);

// The file 0xa1 ("a.txt" under the scope root, 10 bytes, USN 500) was
// created by the upload "create-1", whose file_create echo came back at
// revision 5 as "item-new"; the bind "bind-1" waits for that create. Its
// sealed copy at sequence 1 has every MD5 byte 0x5c.
class EchoConfirmationRowTest : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(scene(core::OperationPayload(upload())));
  }

  static core::UploadContentPayloadV1 upload() { return op::plain_upload(); }

  static std::string task(const std::string& id, const std::string& intent, const std::string& family,
                          const core::OperationPayload& payload, int order) {
    return "INSERT INTO operation_tasks VALUES ('root-a','" + id + "','plan',1,'" + intent + "','" + family +
           "','p3_user_mutation','[\"ev-1\"]','[]',NULL,'[]','" + stored_document(payload) + "','idem-" + id +
           "'," + std::to_string(order) + ");";
  }

  // The create's echo, `state_and_revision` its last two facts.
  static std::string echo_row(const std::string& state_and_revision) {
    return "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
           "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_parent_item_id,"
           "expected_fingerprint,expected_size,expected_placement,response_state,scan_state,echo_state,"
           "authoritative_echo_revision,created_unix_ms) VALUES ('root-a',1,'create-1'," + x(hex(32, 0x01)) + "," +
           x(created_object_hex) + ",1,'file_create','file','scope-root','" + snapshot_md5_hex + "',10,'" +
           object_placement(false) + "','responded','observed'," + state_and_revision + ",0);";
  }

  static std::string scene(const core::OperationPayload& upload_payload) {
    return root_authority_rows() + scope_folder_rows() +
           "INSERT INTO sync_tree_items VALUES ('root-a','item-new','scope-root','scope-1','file','a.txt',5,0,0,1,"
           "10,'fp');"
           "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
           "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,"
           "pin_intent,platform_identity_generation) VALUES ('root-a','item-new','scope-1',5,'active','missing',"
           "'online_only','clean','none','none','unspecified',1);"
           "INSERT INTO local_objects VALUES ('root-a'," + x(created_object_hex) + "," + x(file_key_hex) +
           ",1,100,X'0102030405060709',500,'file','present','awaiting_remote_echo','item-new','scope-1','" +
           object_placement(false) + "',10,0,1,NULL,NULL,NULL,NULL,'ev-1',0,1);" +
           journal_row("ev-1", 0xa1, 1, "watcher_scan", "created", "settled") +
           "INSERT INTO namespace_reservations VALUES ('root-a','scope-1','scope-root','a.txt','item','item-new',"
           "NULL,'a.txt');" +
           task("create-1", "upload_content", "transfer", upload_payload, 1) +
           task("bind-1", "reconcile_local_observation", "metadata", core::OperationPayload(upload()), 2) +
           "INSERT INTO operation_dependencies VALUES ('root-a','bind-1','create-1');" + echo_row("'echoed',5") +
           "INSERT INTO stable_content_snapshots VALUES ('root-a'," + x(created_object_hex) + ",1," +
           x(file_key_hex) + ",1,10,'md5'," + x(snapshot_md5_hex) + ",100,0,X'0102030405060709',500,'stable',NULL,"
           "NULL,0);";
  }

  // Every fact as the scene holds it.
  struct Facts {
    std::vector<std::uint8_t> object = from_hex(created_object_hex);
    std::vector<std::uint8_t> key = from_hex(file_key_hex);
    std::vector<std::uint8_t> parent = from_hex(root_dir_hex);
    std::string checksum = snapshot_md5_hex;
    std::string dependent = "bind-1";
    core::EchoConfirmationQuery query;

    Facts() {
      query.root_key = "root-a";
      query.local_object_id = object;
      query.platform_key = key;
      query.platform_identity_generation = 1;
      query.object_kind = "file";
      query.item_id = "item-new";
      query.tree_revision = 5;
      query.runtime_identity_generation = 1;
      query.authority_generation = 1;
      query.dependent_operation_id = dependent;
      query.sequence = 1;
      query.component = "a.txt";
      query.collision_key = "a.txt";
      query.stable_parent_platform_key = parent;
      query.check_snapshot = true;
      query.snapshot_size = 10;
      query.snapshot_usn = 500;
      query.checksum = checksum;
    }
    Facts(const Facts&) = delete;
  };

  static std::vector<std::uint8_t> from_hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
      out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
  }

  core::sql::Result<core::EchoConfirmationPair> read(const std::function<void(Facts&)>& change = {}) {
    Facts f;
    if (change) change(f);
    f.query.checksum = f.checksum;
    f.query.dependent_operation_id = f.dependent;
    return core::read_echo_confirmation_pair(conn(), f.query);
  }
};

TEST_F(EchoConfirmationRowTest, statement_binds_nineteen_values_and_reads_two_columns) {
  const StatementShape shapes[] = {{"echo confirmation", core::echo_confirmation_statement(), 19, 2}};
  expect_statement_shapes(conn(), shapes);
}

TEST_F(EchoConfirmationRowTest, an_echoed_create_of_the_sealed_copy_confirms_the_object) {
  auto r = read();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, (core::EchoConfirmationPair{1, 500}));
}

TEST_F(EchoConfirmationRowTest, each_fact_that_disagrees_leaves_no_row) {
  struct Case {
    const char* name;
    std::string rows;                   // written before the read
    std::function<void(Facts&)> change;  // of the facts asked
    bool found;
  };
  const std::vector<Case> cases = {
      {"as written", "", {}, true},
      {"create proven by the caller, no echo needed",
       "DELETE FROM mutation_echo_expectations;", [](Facts& f) { f.query.create_proven = true; }, true},
      {"no echo and the create not proven", "DELETE FROM mutation_echo_expectations;", {}, false},
      {"snapshot not asked for", "DELETE FROM stable_content_snapshots;",
       [](Facts& f) { f.query.check_snapshot = false; }, true},
      {"snapshot asked for but gone", "DELETE FROM stable_content_snapshots;", {}, false},
      {"snapshot superseded", "UPDATE stable_content_snapshots SET snapshot_state='superseded';", {}, false},
      {"checksum in upper case", "", [](Facts& f) { f.checksum = "5C5C5C5C5C5C5C5C5C5C5C5C5C5C5C5C"; }, true},
      {"other checksum", "", [](Facts& f) { f.checksum = hex(16, 0x5d); }, false},
      {"other snapshot size", "", [](Facts& f) { f.query.snapshot_size = 11; }, false},
      {"other snapshot USN", "", [](Facts& f) { f.query.snapshot_usn = 501; }, false},
      {"echo still pending", "DELETE FROM mutation_echo_expectations;" + echo_row("'pending',NULL"), {}, false},
      {"echoed at another revision", "DELETE FROM mutation_echo_expectations;" + echo_row("'echoed',4"), {}, false},
      {"tree moved on", "", [](Facts& f) { f.query.tree_revision = 6; }, false},
      {"waiting operation does not depend on the create", "", [](Facts& f) { f.dependent = "create-1"; }, false},
      {"other stable parent", "",
       [](Facts& f) {
         f.parent = from_hex(folder_key_hex);
         f.query.stable_parent_platform_key = f.parent;
       },
       false},
      {"other component", "", [](Facts& f) { f.query.component = "b.txt"; }, false},
      {"name reserved for another owner",
       "UPDATE namespace_reservations SET reservation_owner_id='item-other';", {}, false},
      {"runtime of another identity generation", "", [](Facts& f) { f.query.runtime_identity_generation = 2; },
       false},
      {"another active authority", "", [](Facts& f) { f.query.authority_generation = 2; }, false},
      {"object settled clean", "UPDATE local_objects SET dirty_state='clean';", {}, false},
      {"object without a USN", "UPDATE local_objects SET journal_id=NULL,observed_usn=NULL;", {}, false},
      {"folder asked for a file", "", [](Facts& f) { f.query.object_kind = "folder"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.rows.empty()) exec(c.rows);
    auto r = read(c.change);
    if (c.found) {
      ASSERT_TRUE(r) << r.error().describe();
      EXPECT_EQ(*r, (core::EchoConfirmationPair{1, 500}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is_no_rows()) << r.error().describe();
    }
  }
}

TEST_F(EchoConfirmationRowTest, a_multipart_upload_is_confirmed_by_the_checksum_it_stored) {
  const core::UploadContentPayloadV1 multipart = op::multipart_upload();
  FreshStoreTest::SetUp();
  exec(scene(core::OperationPayload(multipart)));
  const std::string stored = *multipart.storage_checksum;

  auto by_storage = read([&](Facts& f) { f.checksum = stored; });
  ASSERT_TRUE(by_storage) << by_storage.error().describe();
  EXPECT_EQ(by_storage->observed_usn, 500);
  // The copy's own MD5 is not what the service confirmed for it...
  auto by_md5 = read();
  ASSERT_FALSE(by_md5);
  EXPECT_TRUE(by_md5.error().is_no_rows());
  // ...unless the caller proved the create itself.
  EXPECT_TRUE(read([](Facts& f) { f.query.create_proven = true; }).has_value());
}

TEST_F(EchoConfirmationRowTest, a_usn_of_another_storage_class_fails_at_its_column) {
  exec("UPDATE local_objects SET observed_usn='x';");
  auto r = read([](Facts& f) { f.query.check_snapshot = false; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DatabaseErrorKind::invalid_column_type) << r.error().describe();
  EXPECT_EQ(r.error().column, 1);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
