#include "store/local_objects/upload_lineage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "store/reservations/echo_upload_match.h"
#include "store/reservations/upload_lineage_checks.h"
#include "support/checked_keys.h"
#include "store/local_objects/superseded_upload_scene.h"
#include "support/filled_identity.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

const std::string up1_first = " WHERE operation_id='up-1' AND attempt_number=1;";

class UploadLineageTest : public LocalObjectStoreTest {
 protected:
  std::expected<std::optional<std::string>, core::StoreError> find(std::optional<std::string_view> upload,
                                                                   core::UploadLineageAdmissions admissions) {
    const std::string before = snapshot();
    auto r = core::find_content_observation_upload(conn(), "root-a", filled<core::LocalObjectId>(0x0a), upload,
                                                   admissions);
    EXPECT_EQ(snapshot(), before);
    return r;
  }

  // The answer on the scene with `change` applied; the store is put back.
  std::expected<std::optional<std::string>, core::StoreError> answer(
      const SupersededUpload& scene, const std::string& change, std::optional<std::string_view> upload,
      core::UploadLineageAdmissions admissions) {
    run("SAVEPOINT scene");
    seed();
    run(scene.sql() + change);
    auto r = find(upload, admissions);
    run("ROLLBACK TO scene; RELEASE scene");
    return r;
  }
};

TEST_F(UploadLineageTest, the_upload_of_the_current_save_is_found_as_its_rows_and_documents_allow) {
  const std::optional<std::string> up1 = "up-1";
  const std::optional<std::string> none;
  const core::UploadLineageAdmissions plain{};
  const core::UploadLineageAdmissions in_flight{false, true};
  const core::UploadLineageAdmissions settled{true, false};
  using Tweak = std::function<void(SupersededUpload&)>;
  struct Case {
    const char* name;
    std::string change;
    std::optional<std::string_view> upload;
    core::UploadLineageAdmissions admissions;
    std::optional<std::string> found;
    Tweak tweak = {};
  };
  const std::string running =
      "UPDATE operation_attempts SET state='running',failure_category=NULL,finished_unix_ms=NULL" + up1_first;
  const std::string waiting =
      "UPDATE operation_attempts SET state='waiting_retry',retry_count=1,not_before_unix_ms=500,"
      "failure_category='source_invalidated_before_storage',finished_unix_ms=NULL" + up1_first;
  const std::string receipt =
      "INSERT INTO mutation_receipts VALUES ('root-a','up-1','cm-1','fp','acknowledged',NULL,NULL,NULL,NULL,NULL);";
  const std::string second_attempt =
      "INSERT INTO operation_attempts VALUES ('root-a','up-1',2,'runnable',NULL,NULL,NULL,NULL,0,NULL,0);";
  const std::string later_change = later_save_row();
  const std::string object = " WHERE local_object_id=" + x(object_id_hex) + ";";
  const std::vector<Case> cases = {
      {"superseded by a later save", "", std::nullopt, plain, up1},
      {"asked by its id, both admissions on", "", "up-1", {true, true}, up1},
      {"asked for another upload", "", "up-2", {true, true}, none},
      {"running, not admitted", running, std::nullopt, plain, none},
      {"running, admitted", running, "up-1", in_flight, up1},
      {"waiting for its first retry, admitted", waiting, "up-1", in_flight, up1},
      {"waiting for its first retry, not admitted", waiting, "up-1", plain, none},
      {"cancelled before storage, admitted",
       "UPDATE operation_attempts SET failure_category='source_superseded_before_storage'" + up1_first, "up-1",
       in_flight, up1},
      {"cancelled for another reason",
       "UPDATE operation_attempts SET failure_category='user_cancelled'" + up1_first, "up-1", {true, true}, none},
      {"cancelled with its snapshot still stable", "", std::nullopt, plain, none,
       [](SupersededUpload& s) { s.snapshot_state = "'stable'"; }},
      {"never leased", "UPDATE operation_attempts SET lease_generation=NULL" + up1_first, "up-1", {true, true}, none},
      {"a checkpoint counted", "UPDATE operation_attempts SET checkpoint_revision=1" + up1_first, "up-1",
       {true, true}, none},
      {"a second attempt, not admitted", second_attempt, "up-1", plain, none},
      {"a second attempt, settled admitted", second_attempt, "up-1", settled, up1},
      {"a receipt, not admitted", receipt, std::nullopt, plain, none},
      {"a receipt, settled admitted", receipt, "up-1", settled, up1},
      {"its journal entry settled, not admitted",
       "UPDATE local_observation_journal SET status='settled' WHERE event_id='ev-6';", "up-1", plain, none},
      {"its journal entry settled, admitted",
       "UPDATE local_observation_journal SET status='settled' WHERE event_id='ev-6';", "up-1", settled, up1},
      {"another open change of the file", later_change, std::nullopt, plain, none},
      {"another open change, asked by id", later_change, "up-1", plain, up1},
      {"the file clean again", "UPDATE local_objects SET dirty_state='clean'" + object, std::nullopt, plain, none},
      {"the file without a base",
       "UPDATE local_objects SET base_remote_revision=NULL,base_content_size=NULL,base_fingerprint=NULL,"
       "base_content_version=NULL" + object,
       std::nullopt, plain, none},
      {"the file saved since", "UPDATE local_objects SET local_change_sequence=7" + object, std::nullopt, plain,
       none},
      {"the plan attempt leased",
       "UPDATE operation_attempts SET lease_generation=1 WHERE operation_id<>'up-1' AND attempt_number=0;",
       std::nullopt, plain, none},
      {"a second dependency",
       plain_task("dep-x", 50) + "INSERT INTO operation_dependencies VALUES ('root-a','up-1','dep-x');",
       std::nullopt, plain, none},
      {"a suppressed observation", "", std::nullopt, plain, none,
       [](SupersededUpload& s) { s.source.terminal_suppression_key = "zeroblob(32)"; }},
      {"an echo of another size", "", std::nullopt, plain, none,
       [](SupersededUpload& s) { s.source.content_size = "11"; }},
      {"an upper-case echo fingerprint", "", std::nullopt, plain, up1,
       [](SupersededUpload& s) { s.source.echo_fingerprint = "upper(" + s.source.echo_fingerprint + ")"; }},
      {"an echo expecting another revision", "", std::nullopt, plain, none,
       [](SupersededUpload& s) { s.source.echo_revision = "7"; }},
      {"a snapshot of another USN", "", std::nullopt, plain, none,
       [](SupersededUpload& s) { s.snapshot_usn = "481"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupersededUpload scene;
    if (c.tweak) c.tweak(scene);
    auto r = answer(scene, c.change, c.upload, c.admissions);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(*r, c.found);
  }
}

TEST_F(UploadLineageTest, the_stored_documents_must_still_describe_the_observation) {
  struct Case {
    const char* name;
    void (*tweak)(SupersededUpload&);
    bool found;
  };
  const Case cases[] = {
      {"as planned", [](SupersededUpload&) {}, true},
      {"another MD5 than the snapshot", [](SupersededUpload& s) { s.upload.snapshot_md5.fill(0x5d); }, false},
      {"another client mutation id", [](SupersededUpload& s) { s.upload.client_mutation_id.fill(0x32); }, false},
      {"another modification time", [](SupersededUpload& s) { s.upload.modified_100ns = 1; }, false},
      {"no USN", [](SupersededUpload& s) { s.upload.observed_usn.reset(); }, false},
      {"another object", [](SupersededUpload& s) {
         s.upload.snapshot_provenance.local_object_id = filled<core::LocalObjectId>(0x0b);
       }, false},
      {"another sequence than the plan's end", [](SupersededUpload& s) { s.upload.snapshot_provenance.sequence = 5; },
       false},
      {"a revision the plan's base does not have", [](SupersededUpload& s) { s.upload.expected_revision = 9; },
       false},
      {"an unlinked creation", [](SupersededUpload& s) { s.upload.unlinked_file_create = true; }, false},
      {"a namespace follow-up", [](SupersededUpload& s) { s.upload.namespace_content_followup.emplace(); }, false},
      // One request below 32 MiB, or up to 500 MiB in the large-upload mode.
      {"32 MiB in one request", [](SupersededUpload& s) { s.sized(33554432); }, false},
      {"32 MiB in the large mode",
       [](SupersededUpload& s) {
         s.sized(33554432);
         s.upload.upload_mode_policy = core::UploadModePolicy::above_500_mib;
       },
       true},
      {"500 MiB in the large mode",
       [](SupersededUpload& s) {
         s.sized(524288000);
         s.upload.upload_mode_policy = core::UploadModePolicy::above_500_mib;
       },
       true},
      {"a byte over 500 MiB",
       [](SupersededUpload& s) {
         s.sized(524288001);
         s.upload.upload_mode_policy = core::UploadModePolicy::above_500_mib;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupersededUpload scene;
    c.tweak(scene);
    auto r = answer(scene, "", std::nullopt, {});
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(r->has_value(), c.found);
  }
}

TEST_F(UploadLineageTest, unusable_stored_data_and_failed_reads_are_failures_not_answers) {
  SupersededUpload broken;
  broken.upload_payload_sql = "'{\"payload\":'";
  auto not_json = answer(broken, "", std::nullopt, {});
  ASSERT_FALSE(not_json.has_value());
  EXPECT_EQ(not_json.error().category, core::StoreErrorCategory::invalid_stored_data);

  SupersededUpload huge;
  huge.upload.snapshot_provenance.sequence = std::uint64_t{1} << 63;
  auto out_of_range = answer(huge, "", std::nullopt, {});
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_EQ(out_of_range.error().category, core::StoreErrorCategory::invalid_stored_data);
  EXPECT_NE(out_of_range.error().detail.find("9223372036854775808"), std::string::npos);

  SupersededUpload blob;
  blob.upload_payload_sql = "X'7b7d'";
  auto unreadable = answer(blob, "", std::nullopt, {});
  ASSERT_FALSE(unreadable.has_value());
  ASSERT_TRUE(unreadable.error().is_database()) << unreadable.error().describe();
  EXPECT_EQ(unreadable.error().database.operation, core::StoreOperation::load);
  EXPECT_EQ(unreadable.error().database.kind, core::StoreErrorKind::sqlite);
}

// Asked through the upload's echo: by its id, or as its object's current
// superseded save; a settled or unknown upload is not named.
TEST_F(UploadLineageTest, an_echo_names_its_upload_through_its_object) {
  const auto ask = [&](const std::string& change, std::string_view operation_id) {
    run("SAVEPOINT scene");
    seed();
    run(SupersededUpload().sql() + change);
    std::pair<bool, bool> r{};
    auto by_id = core::echo_object_upload_matches(store(), as_root("root-a"), operation_id);
    auto current = core::is_current_upload_of_dirty_object(conn(), as_root("root-a"), as_operation(operation_id));
    EXPECT_TRUE(by_id.has_value() && current.has_value());
    if (by_id && current) r = {*by_id, *current};
    run("ROLLBACK TO scene; RELEASE scene");
    return r;
  };
  EXPECT_EQ(ask("", "up-1"), std::pair(true, true));
  // Another change of the file since: no longer its current save, still itself.
  EXPECT_EQ(ask("UPDATE local_objects SET local_change_sequence=7 WHERE local_object_id=" + x(object_id_hex) + ";",
                "up-1"),
            std::pair(true, false));
  EXPECT_EQ(ask("INSERT INTO mutation_receipts VALUES ('root-a','up-1','cm-1','fp','acknowledged',NULL,NULL,NULL,"
                "NULL,NULL);",
                "up-1"),
            std::pair(false, false));
  EXPECT_EQ(ask("", "up-9"), std::pair(false, false));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
