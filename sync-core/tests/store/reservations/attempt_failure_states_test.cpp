#include "store/reservations/attempt_failure_states.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// Operations of every kind the rules tell apart, all on item-1 at revision 5.
std::string tasks() {
  auto task = [](const std::string& op, const std::string& intent, const std::string& family,
                 const std::string& priority, const std::string& payload) {
    return "INSERT INTO operation_tasks VALUES ('root-a','" + op + "','plan',1,'" + intent + "','" + family + "','" +
           priority + "','[]','[\"item-1\"]',5,'[]','" + payload + "','" + op + "',0);";
  };
  const std::string two_ranges = "[{\"start\":0,\"end_exclusive\":100},{\"start\":200,\"end_exclusive\":300}]";
  const std::string three_ranges =
      "[{\"start\":0,\"end_exclusive\":100},{\"start\":200,\"end_exclusive\":300},{\"start\":400,\"end_exclusive\":500}]";
  auto hydration = [](const std::string& ranges, const std::string& binding) {
    return "{\"payload\":{\"TransferProgress\":{\"Hydration\":{\"requested_ranges\":" + ranges +
           "}}},\"guards\":[],\"execution_binding\":\"" + binding + "\"}";
  };
  return task("apply-op-1", "apply_remote_placement", "platform", "p2_safety",
              "{\"payload\":{\"Metadata\":{\"RemoteApply\":{\"effect\":\"UpdateOnlineOnly\"}}},\"guards\":[]}") +
         task("refresh-op-1", "refresh_resident_content", "transfer", "p3_user_mutation",
              "{\"payload\":{\"Metadata\":{\"RemoteApply\":{\"effect\":\"RefreshResident\"}}},\"guards\":[]}") +
         task("hydrate-op-2", "hydrate_range", "transfer", "p1_interactive",
              hydration(two_ranges, "process_local_callback")) +
         task("hydrate-op-3", "hydrate_range", "transfer", "p1_interactive",
              hydration(three_ranges, "process_local_callback")) +
         task("hydrate-op-d", "hydrate_range", "transfer", "p1_interactive", hydration(two_ranges, "durable")) +
         task("upload-op-1", "upload_content", "transfer", "p3_user_mutation",
              "{\"payload\":{\"UploadContent\":{\"unlinked_file_create\":0}},\"guards\":[]}") +
         task("upload-op-u", "upload_content", "transfer", "p3_user_mutation",
              "{\"payload\":{\"UploadContent\":{\"unlinked_file_create\":1}},\"guards\":[]}");
}

// `values`: attempt_number, state, lease_generation, not_before_unix_ms,
// started_unix_ms, finished_unix_ms, retry_count, failure_category,
// checkpoint_revision.
std::string attempt(const std::string& op, const std::string& values) {
  return "INSERT INTO operation_attempts VALUES ('root-a','" + op + "'," + values + ");";
}

std::string refresh_checkpoint(int attempt_number, const std::string& phase, const std::string& disposition = "NULL") {
  return "INSERT INTO remote_apply_checkpoints VALUES ('root-a','refresh-op-1','refresh-op-1'," +
         std::to_string(attempt_number) + ",'item-1',5,zeroblob(32),1,'refresh_resident','resident','" + phase + "'," +
         disposition + ",NULL);";
}

// A stored range of `op`: ordinal, start, end, logical bytes, revision,
// fingerprint, committed, kind.
std::string range(const std::string& op, const std::string& values) {
  return "INSERT INTO transfer_checkpoints VALUES ('root-a','" + op + "'," + values + ");";
}

const std::string traffic_gave_up = "1,'terminal_failed',1,NULL,1000,2000,0,'download_traffic_blocked',0";
const std::string both_ranges = range("hydrate-op-2", "'range',0,0,100,100,5,'fp-1',1") +
                                range("hydrate-op-2", "'range',1,200,300,100,5,'fp-1',1");
const std::string refresh_running_held = "1,'running',1,NULL,1000,NULL,0,'download_traffic_blocked',0";
const std::string refresh_waiting_held = "1,'waiting_retry',1,20000,1000,NULL,0,'download_traffic_blocked',0";
const std::string refused_before_lease = "0,'runnable',NULL,NULL,NULL,NULL,0,'download_traffic_blocked',0";
const std::string upload_waiting = "1,'waiting_retry',1,5000,1000,NULL,1,'preparation_transport_before_storage',0";

struct Case {
  const char* name;
  std::string rows;
  bool consistent;
};

// Attempt rows foreign keys would tie to many more rows are written with
// them off: the check reads only attempts, tasks and checkpoints.
class AttemptFailureStates : public TempDirTest {
 protected:
  void SetUp() override {
    auto s = core::create_state_store_file(dir_.file("sync-state.sqlite"));
    ASSERT_TRUE(s) << s.error().describe();
    store_.emplace(std::move(*s));
    write("PRAGMA foreign_keys=OFF;");
  }
  core::sql::Connection& conn() { return store_->connection(); }
  void write(const std::string& sql) {
    auto r = conn().execute_batch(sql);
    ASSERT_TRUE(r) << r.error().describe() << "\n in " << sql;
  }

  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      write("DELETE FROM transfer_checkpoints; DELETE FROM remote_apply_checkpoints; DELETE FROM operation_attempts;"
            "DELETE FROM operation_tasks;" + tasks() + c.rows);
      auto r = core::check_attempt_failure_states(conn());
      if (c.consistent) {
        EXPECT_TRUE(r) << r.error().describe();
        continue;
      }
      ASSERT_FALSE(r) << "inconsistent attempt accepted";
      ASSERT_TRUE(r.error().is_database()) << r.error().describe();
      EXPECT_EQ(r.error().database.operation, core::StoreOperation::migration);
      EXPECT_EQ(r.error().database.kind, core::StoreErrorKind::incompatible_schema) << r.error().describe();
      EXPECT_EQ(r.error().database.validation, std::nullopt);  // the open names the stage
    }
  }

  std::optional<core::StateStore> store_;
};

TEST_F(AttemptFailureStates, categories_must_fit_their_states) {
  check({
      {"no attempts", "", true},
      {"running", attempt("apply-op-1", "1,'running',1,NULL,1000,NULL,0,NULL,0"), true},
      {"succeeded with a category", attempt("apply-op-1", "1,'succeeded',1,NULL,1000,2000,0,'interrupted',0"), false},
      {"pending with a category", attempt("apply-op-1", "0,'pending',NULL,NULL,NULL,NULL,0,'dependency',0"), false},
      {"interrupted and waiting", attempt("apply-op-1", "1,'waiting_retry',1,11000,1000,NULL,1,'interrupted',0"), true},
      {"waiting without category", attempt("apply-op-1", "1,'waiting_retry',1,11000,1000,NULL,1,NULL,0"), false},
      {"waiting on quota", attempt("apply-op-1", "1,'waiting_retry',1,11000,1000,NULL,1,'quota',0"), false},
      {"blocked on a dependency", attempt("apply-op-1", "1,'blocked',1,NULL,1000,NULL,0,'dependency',0"), true},
      {"blocked without category", attempt("apply-op-1", "1,'blocked',1,NULL,1000,NULL,0,NULL,0"), false},
      {"blocked as failed", attempt("apply-op-1", "1,'blocked',1,NULL,1000,NULL,0,'execution_failed',0"), false},
      {"failed", attempt("apply-op-1", "1,'terminal_failed',1,NULL,1000,2000,0,'execution_failed',0"), true},
      {"failed as interrupted", attempt("apply-op-1", "1,'terminal_failed',1,NULL,1000,2000,0,'interrupted',0"),
       false},
      {"failed without category", attempt("apply-op-1", "1,'terminal_failed',1,NULL,1000,2000,0,NULL,0"), false},
      {"cancelled without category", attempt("apply-op-1", "1,'cancelled',1,NULL,1000,2000,0,NULL,0"), true},
      {"cancelled by a newer revision",
       attempt("apply-op-1", "1,'cancelled',1,NULL,1000,2000,0,'remote_metadata_invalidated',0"), true},
      {"cancelled as interrupted", attempt("apply-op-1", "1,'cancelled',1,NULL,1000,2000,0,'interrupted',0"), false},
      {"offline, counted, no time", attempt("apply-op-1", "1,'waiting_retry',1,NULL,1000,NULL,1,'offline',0"), true},
      {"offline with a time", attempt("apply-op-1", "1,'waiting_retry',1,5000,1000,NULL,1,'offline',0"), false},
      {"offline not counted", attempt("apply-op-1", "1,'waiting_retry',1,NULL,1000,NULL,0,'offline',0"), false},
      {"retryable with a time", attempt("apply-op-1", "1,'waiting_retry',1,5000,1000,NULL,1,'retryable',0"), true},
      {"retryable without a time", attempt("apply-op-1", "1,'waiting_retry',1,NULL,1000,NULL,1,'retryable',0"),
       false},
      {"retryable before time began", attempt("apply-op-1", "1,'waiting_retry',1,-1,1000,NULL,1,'retryable',0"),
       false},
      {"blocked on quota", attempt("apply-op-1", "1,'blocked',1,NULL,1000,NULL,0,'quota',0"), true},
      {"blocked on quota until a time", attempt("apply-op-1", "1,'blocked',1,5000,1000,NULL,0,'quota',0"), false},
  });
}

TEST_F(AttemptFailureStates, a_download_block_has_the_shapes_that_write_it) {
  check({
      {"refresh refused before its lease", attempt("refresh-op-1", refused_before_lease), true},
      {"refresh blocked before its lease",
       attempt("refresh-op-1", "0,'blocked',NULL,NULL,NULL,NULL,0,'download_traffic_blocked',0"), true},
      {"refresh cancelled before its lease",
       attempt("refresh-op-1", "0,'cancelled',NULL,NULL,NULL,NULL,0,'download_traffic_blocked',0"), true},
      {"refused before a lease, not a refresh", attempt("apply-op-1", refused_before_lease), false},
      {"refused before a lease, with a time",
       attempt("refresh-op-1", "0,'runnable',NULL,5000,NULL,NULL,0,'download_traffic_blocked',0"), false},
      {"pending refresh held", attempt("refresh-op-1", "0,'pending',NULL,NULL,NULL,NULL,0,'download_traffic_blocked',0"),
       false},
      {"refresh running while held",
       attempt("refresh-op-1", refresh_running_held) + refresh_checkpoint(1, "handle_inspected"), true},
      {"refresh running while held, no checkpoint", attempt("refresh-op-1", refresh_running_held), false},
      {"refresh running while held, checkpoint ended",
       attempt("refresh-op-1", refresh_running_held) +
           refresh_checkpoint(1, "cache_committed", "'superseded_newer_revision'"),
       false},
      {"refresh succeeded while held",
       attempt("refresh-op-1", "1,'succeeded',1,NULL,1000,2000,0,'download_traffic_blocked',0") +
           refresh_checkpoint(1, "platform_acknowledged"),
       false},
      {"refresh waiting for its next try",
       attempt("refresh-op-1", refresh_waiting_held) + refresh_checkpoint(1, "cache_committed"), true},
      {"refresh waiting after inspecting its handle",
       attempt("refresh-op-1", refresh_waiting_held) + refresh_checkpoint(1, "handle_inspected"), false},
      {"refresh waiting without a time",
       attempt("refresh-op-1", "1,'waiting_retry',1,NULL,1000,NULL,1,'download_traffic_blocked',0") +
           refresh_checkpoint(1, "handle_inspected"),
       true},
      {"refresh waiting without a time or a retry",
       attempt("refresh-op-1", "1,'waiting_retry',1,NULL,1000,NULL,0,'download_traffic_blocked',0") +
           refresh_checkpoint(1, "handle_inspected"),
       false},
      {"held refresh without a lease",
       attempt("refresh-op-1", "1,'waiting_retry',NULL,20000,1000,NULL,0,'download_traffic_blocked',0") +
           refresh_checkpoint(1, "cache_committed"),
       false},
      {"held refresh that is no longer the latest attempt",
       attempt("refresh-op-1", refresh_waiting_held) + attempt("refresh-op-1", "2,'running',2,NULL,3000,NULL,0,NULL,0") +
           refresh_checkpoint(1, "cache_committed"),
       false},
      {"held placement", attempt("apply-op-1", "1,'waiting_retry',1,20000,1000,NULL,0,'download_traffic_blocked',0"),
       false},
  });
}

TEST_F(AttemptFailureStates, a_callback_hydration_gives_up_only_with_its_ranges_stored) {
  check({
      {"both ranges stored", attempt("hydrate-op-2", traffic_gave_up) + both_ranges, true},
      {"first range stored", attempt("hydrate-op-2", traffic_gave_up) +
                                 range("hydrate-op-2", "'range',0,0,100,100,5,'fp-1',1"),
       true},
      {"three ranges asked", attempt("hydrate-op-3", traffic_gave_up) +
                                 range("hydrate-op-3", "'range',0,0,100,100,5,'fp-1',1"),
       false},
      {"durable hydration", attempt("hydrate-op-d", traffic_gave_up), false},
      {"checkpoint revision moved",
       attempt("hydrate-op-2", "1,'terminal_failed',1,NULL,1000,2000,0,'download_traffic_blocked',1"), false},
      {"never finished", attempt("hydrate-op-2", "1,'terminal_failed',1,NULL,1000,NULL,0,'download_traffic_blocked',0"),
       false},
      {"range ends elsewhere", attempt("hydrate-op-2", traffic_gave_up) +
                                   range("hydrate-op-2", "'range',1,200,301,101,5,'fp-1',1"),
       false},
      {"range of another length", attempt("hydrate-op-2", traffic_gave_up) +
                                      range("hydrate-op-2", "'range',0,0,100,99,5,'fp-1',1"),
       false},
      {"range not committed", attempt("hydrate-op-2", traffic_gave_up) +
                                  range("hydrate-op-2", "'range',0,0,100,100,5,'fp-1',0"),
       false},
      {"logical checkpoint", attempt("hydrate-op-2", traffic_gave_up) +
                                 range("hydrate-op-2", "'logical',0,0,100,100,5,'fp-1',1"),
       false},
      {"two fingerprints", attempt("hydrate-op-2", traffic_gave_up) +
                               range("hydrate-op-2", "'range',0,0,100,100,5,'fp-1',1") +
                               range("hydrate-op-2", "'range',1,200,300,100,5,'fp-2',1"),
       false},
      {"blank fingerprint", attempt("hydrate-op-2", traffic_gave_up) +
                                range("hydrate-op-2", "'range',0,0,100,100,5,'  ',1"),
       false},
      {"another revision", attempt("hydrate-op-2", traffic_gave_up) +
                               range("hydrate-op-2", "'range',0,0,100,100,6,'fp-1',1"),
       false},
      {"ordinal past the ranges", attempt("hydrate-op-2", traffic_gave_up) +
                                      range("hydrate-op-2", "'range',2,200,300,100,5,'fp-1',1"),
       false},
      {"negative ordinal", attempt("hydrate-op-2", traffic_gave_up) +
                               range("hydrate-op-2", "'range',-1,0,100,100,5,'fp-1',1"),
       false},
  });
}

TEST_F(AttemptFailureStates, a_pre_storage_failure_is_a_waiting_upload) {
  check({
      {"upload waiting", attempt("upload-op-1", upload_waiting), true},
      {"source invalidated, third retry",
       attempt("upload-op-1", "1,'waiting_retry',1,5000,1000,NULL,3,'source_invalidated_before_storage',0"), true},
      {"fourth retry",
       attempt("upload-op-1", "1,'waiting_retry',1,5000,1000,NULL,4,'source_invalidated_before_storage',0"), false},
      {"create of an unlinked file", attempt("upload-op-u", upload_waiting), false},
      {"not an upload", attempt("refresh-op-1", upload_waiting), false},
      {"finished", attempt("upload-op-1",
                           "1,'waiting_retry',1,5000,1000,2000,1,'preparation_transport_before_storage',0"),
       false},
      {"never leased", attempt("upload-op-1",
                               "1,'waiting_retry',NULL,5000,1000,NULL,1,'preparation_transport_before_storage',0"),
       false},
      {"progress recorded", attempt("upload-op-1",
                                    "1,'waiting_retry',1,5000,1000,NULL,1,'preparation_transport_before_storage',1"),
       false},
      {"failed", attempt("upload-op-1",
                         "1,'terminal_failed',1,NULL,1000,2000,1,'preparation_transport_before_storage',0"),
       false},
      // Nothing shows this upload ever failed before storage.
      {"cancelled as superseded before storage, unproven",
       attempt("upload-op-1", "1,'cancelled',1,NULL,1000,2000,0,'source_superseded_before_storage',0"), false},
  });
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
