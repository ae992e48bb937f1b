#include "store/echo/superseded_upload_chain.h"

#include <gtest/gtest.h>

#include <string>

#include "store/echo/upload_pre_storage_retries.h"
#include "store/local_objects/superseded_upload_scene.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// The fixture's cancelled up-1 (sequence 6) with its snapshot still stable,
// and the next save (ev-7, sequence 7) planned again from the same base into
// "plan-7", whose upload "up-2" came back echoed at revision 9.
struct ReplannedScene : SupersededUpload {
  ReplannedScene() { snapshot_state = "'stable'"; }

  std::string sql() const {
    return SupersededUpload::sql() + next_save_rows(source, "'{}'") +
           "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
           "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,"
           "expected_parent_item_id,expected_revision,expected_fingerprint,expected_size,expected_placement,"
           "response_state,scan_state,echo_state,authoritative_echo_revision,request_content_version,"
           "created_unix_ms) VALUES ('root-a',1,'up-2'," + x(hex(32, 0x32)) + "," + x(object_id_hex) +
           ",7,'file_update','file','item-1','scope-root',8,'fp',12," + quoted(object_placement(false)) +
           ",'responded','observed','echoed',9,1,0);";
  }
};

// The scene with up-1's stored document replaced by `payload_sql`.
std::string replanned_with(const std::string& payload_sql) {
  ReplannedScene scene;
  scene.upload_payload_sql = payload_sql;
  return scene.sql();
}

class SupersededUploadChainTest : public LocalObjectStoreTest {
 protected:
  std::expected<bool, core::StoreError> resolve(const std::string& scene_sql, const std::string& change = "") {
    run("SAVEPOINT scene");
    seed();
    run(scene_sql + change);
    const std::string before = snapshot();
    auto r = core::resolve_superseded_upload_chain(store(), as_root("root-a"), "up-1");
    EXPECT_EQ(snapshot(), before);
    run("ROLLBACK TO scene; RELEASE scene");
    return r;
  }

  static void expect_unusable_payload(const std::expected<bool, core::StoreError>& r) {
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is_database()) << r.error().describe();
    EXPECT_EQ(r.error().database.operation, core::StoreOperation::load);
    EXPECT_EQ(r.error().database.kind, core::StoreErrorKind::invalid_stored_data);
    EXPECT_FALSE(r.error().database.sqlite_code);
  }
};

TEST_F(SupersededUploadChainTest, only_an_upload_cancelled_by_a_newer_save_is_looked_at) {
  const std::string attempt = " WHERE operation_id='up-1' AND attempt_number=1;";
  struct Case {
    const char* name;
    std::string change;
  };
  const Case cases[] = {
      {"still running",
       "UPDATE operation_attempts SET state='running',failure_category=NULL,finished_unix_ms=NULL" + attempt},
      {"cancelled by the user", "UPDATE operation_attempts SET failure_category='user_cancelled'" + attempt},
      {"a later attempt runs",
       "INSERT INTO operation_attempts VALUES ('root-a','up-1',2,'running',4,NULL,300,NULL,0,NULL,0);"},
      {"no echo at all", "DELETE FROM mutation_echo_expectations WHERE operation_id='up-1';"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Its document would not decode: nothing gets as far as reading it.
    auto r = resolve(replanned_with("'{}'"), c.change);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_FALSE(*r);
  }
}

// Until a settled file-update echo can be proven, the re-planned upload's
// echo is not taken as settling the cancelled one; every document it reads
// on the way must still be sound.
TEST_F(SupersededUploadChainTest, a_replanned_upload_is_examined_within_the_payload_bound) {
  auto sound = resolve(ReplannedScene().sql());
  ASSERT_TRUE(sound.has_value()) << sound.error().describe();
  EXPECT_FALSE(*sound);

  // JSON, but no upload document: decoded only within the bound.
  const std::string at_bound = "{}" + std::string(65534, ' ');
  expect_unusable_payload(resolve(replanned_with("'" + at_bound + "'")));
  auto over = resolve(replanned_with("'" + at_bound + " '"));
  ASSERT_TRUE(over.has_value()) << over.error().describe();
  EXPECT_FALSE(*over);

  // A document followed by anything but white space does not read.
  const std::string document = Chain::document(core::OperationPayload(ReplannedScene().upload));
  expect_unusable_payload(resolve(replanned_with(document + "||' x'")));
  auto spaced = resolve(replanned_with(document + "||'  '"));
  ASSERT_TRUE(spaced.has_value()) << spaced.error().describe();
  EXPECT_FALSE(*spaced);
  // The source plan is read the same way.
  ReplannedScene unversioned;
  unversioned.source.document_sql = "json_remove(?,'$.payload.LocalMutationPlanV1.version')";
  expect_unusable_payload(resolve(unversioned.sql()));
}

TEST_F(SupersededUploadChainTest, a_failing_followup_check_is_unusable_stored_data) {
  // Its follow-up member makes it a follow-up upload, whose document must read.
  expect_unusable_payload(
      resolve(replanned_with("'{\"payload\":{\"UploadContent\":{\"namespace_content_followup\":{}}}}'")));
}

// The retry classification now finds the upload in its object's lineage: a
// first attempt cancelled before storage by the newer save is the pattern's
// superseded ending; cancelled as an ordinary superseded save it is not.
TEST_F(SupersededUploadChainTest, the_retry_classification_sees_the_upload_in_its_lineage) {
  seed();
  run(SupersededUpload().sql());
  auto plain = core::classify_upload_pre_storage_retries(conn(), "root-a", "up-1", core::PreStorageTail::superseded);
  ASSERT_TRUE(plain.has_value()) << plain.error().describe();
  EXPECT_FALSE(*plain);
  run("UPDATE operation_attempts SET failure_category='source_superseded_before_storage' WHERE operation_id='up-1' "
      "AND attempt_number=1;");
  auto before_storage =
      core::classify_upload_pre_storage_retries(conn(), "root-a", "up-1", core::PreStorageTail::superseded);
  ASSERT_TRUE(before_storage.has_value()) << before_storage.error().describe();
  EXPECT_TRUE(*before_storage);
  // With its lineage broken (the plan attempt leased) it is no longer one.
  run("UPDATE operation_attempts SET lease_generation=1 WHERE operation_id<>'up-1' AND attempt_number=0;");
  EXPECT_FALSE(*core::classify_upload_pre_storage_retries(conn(), "root-a", "up-1",
                                                          core::PreStorageTail::superseded));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
