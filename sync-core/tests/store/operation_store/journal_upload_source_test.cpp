#include "store/operation_store/journal_upload_source.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "store/local_objects/superseded_upload_scene.h"
#include "store/operation_tasks/newer_save_scene.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// The echo expectation of a linked file update at the fixture file's `sequence`.
std::string update_echo_row(const std::string& operation, const std::string& client_id_hex, int sequence,
                            const std::string& fingerprint, std::uint64_t size) {
  return "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,"
         "expected_parent_item_id,expected_revision,expected_fingerprint,expected_size,expected_placement,"
         "response_state,scan_state,echo_state,authoritative_echo_revision,request_content_version,created_unix_ms)"
         " VALUES ('root-a',1,'" + operation + "'," + x(client_id_hex) + "," + x(object_id_hex) + "," +
         std::to_string(sequence) + ",'file_update','file','item-1','scope-root',8,'" + fingerprint + "'," +
         std::to_string(size) + "," + quoted(object_placement(false)) + ",'pending','pending','pending',NULL,1,0);";
}

// A consumed update plan: its only attempt succeeded without ever running.
std::string consumed_plan_attempt(const std::string& plan) {
  return "DELETE FROM operation_attempts WHERE operation_id='" + plan + "';"
         "INSERT INTO operation_attempts VALUES ('root-a','" + plan + "',0,'succeeded',NULL,NULL,NULL,0,0,NULL,0);";
}

class UploadSourceCurrentTest : public LocalObjectStoreTest {
 protected:
  // The answer for `upload` (stored as `operation`) on `rows` written over a
  // fresh seed; the check writes nothing and everything is rolled back.
  std::expected<bool, core::StoreError> current(const std::string& rows, const std::string& operation,
                                                const core::UploadContentPayloadV1& upload) {
    run("SAVEPOINT fresh");
    seed();
    run(rows);
    const std::string before = snapshot();
    auto r = core::upload_source_still_current(store(), as_root("root-a"), as_operation(operation), upload);
    EXPECT_EQ(snapshot(), before);
    run("ROLLBACK TO fresh; RELEASE fresh");
    return r;
  }
};

// up-2, the save after up-1's (sequence 7: 12 bytes at USN 520), planned into
// "plan-7" and waiting to run, with everything it read still as it read it:
// the file dirty at that save, its stable snapshot, the item at revision 8
// and up-2's untouched update echo. up-1 was leased and started and still
// holds up as the save up-2 continues.
struct NewerSaveSource {
  NewerSaveSource() {
    auto& u = scene.newer;
    u.snapshot_provenance.platform_key = key_of(core::PlatformKeyKind::file, 0x4b);
    u.snapshot_provenance.platform_identity_generation = 2;
    u.snapshot_size = 12;
    u.modified_100ns = 3;
    u.creation_evidence = 100;
    u.observed_usn = 520;
    u.snapshot_md5.fill(0x6c);
    u.client_mutation_id.fill(0x32);
  }

  std::string sql() const {
    return scene.sql() + consumed_plan_attempt("plan-7") +
           "INSERT INTO operation_attempts VALUES ('root-a','up-2',0,'runnable',NULL,NULL,NULL,NULL,0,NULL,0);"
           "UPDATE local_objects SET dirty_state='dirty',current_size=12,current_modified_100ns=3,observed_usn=520 "
           "WHERE local_object_id=" + x(object_id_hex) + ";"
           "UPDATE item_runtime_states SET applied_revision=8,pending_remote_action='none',pending_revision=NULL "
           "WHERE item_id='item-1';"
           "INSERT INTO stable_content_snapshots VALUES ('root-a'," + x(object_id_hex) + ",7," + x(file_key_hex) +
           ",2,12,'md5'," + x(hex(16, 0x6c)) + ",100,3,X'0102030405060709',520,'stable',NULL,NULL,0);" +
           update_echo_row("up-2", hex(32, 0x32), 7, hex(16, 0x6c), 12);
  }

  NewerSaveScene scene;
};

TEST_F(UploadSourceCurrentTest, a_newer_save_runs_only_while_it_continues_exactly_the_upload_it_names) {
  struct Case {
    const char* name;
    std::optional<std::string> predecessor;
    std::string change;
    const char* answer;  // "yes", "no" or the refusal
  };
  const std::string up1_also_from_plan7 = "INSERT INTO operation_dependencies VALUES ('root-a','up-1','plan-7');";
  const std::vector<Case> cases = {
      {"naming the newest save it supersedes", "up-1", "", "yes"},
      {"naming another upload", "up-0", "", "no"},
      {"naming a save the lineage no longer holds", "up-1",
       "UPDATE stable_content_snapshots SET snapshot_state='superseded' WHERE sequence=6;", "no"},
      {"a lineage whose save shows progress its attempt did not record", "up-1",
       NewerSaveScene::progress_of_an_earlier_attempt(), "invalid_stored_data"},
      {"naming nothing", std::nullopt, "", "yes"},
      // The observation's plan also feeds the older save: only a newer save
      // that covers it may share the plan.
      {"sharing its plan with the save it continues", "up-1", up1_also_from_plan7, "yes"},
      {"sharing its plan with a save it does not name", std::nullopt, up1_also_from_plan7, "no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewerSaveSource source;
    source.scene.newer.newer_save_predecessor = c.predecessor;
    auto r = current(source.sql() + c.change, "up-2", source.scene.newer);
    if (std::string(c.answer) == "yes" || std::string(c.answer) == "no") {
      ASSERT_TRUE(r.has_value()) << r.error().describe();
      EXPECT_EQ(*r, std::string(c.answer) == "yes");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().journal_category, c.answer) << r.error().describe();
    }
  }
}

TEST_F(UploadSourceCurrentTest, a_superseded_snapshot_counts_only_for_the_objects_current_upload) {
  // up-1 as a newer save's arrival left it: cancelled before it stored
  // anything, its snapshot superseded, its file still dirty at its save.
  const std::string ready = consumed_plan_attempt(Source().plan_id()) +
                            "UPDATE item_runtime_states SET applied_revision=8,pending_remote_action='none',"
                            "pending_revision=NULL WHERE item_id='item-1';";
  struct Case {
    const char* name;
    std::string change;
    bool current;
    void (*tweak)(SupersededUpload&) = nullptr;
  };
  const std::vector<Case> cases = {
      {"the object's current upload", "", true},
      {"its snapshot still stable", "", true, [](SupersededUpload& s) { s.snapshot_state = "'stable'"; }},
      {"still running, so not the upload a later save superseded",
       "UPDATE operation_attempts SET state='running',failure_category=NULL,finished_unix_ms=NULL "
       "WHERE operation_id='up-1' AND attempt_number=1;",
       false},
      {"another snapshot than the upload's", "", false, [](SupersededUpload& s) { s.snapshot_usn = "481"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupersededUpload scene;
    if (c.tweak != nullptr) c.tweak(scene);
    auto r = current(scene.sql() + ready + c.change, "up-1", scene.upload);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(*r, c.current);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
