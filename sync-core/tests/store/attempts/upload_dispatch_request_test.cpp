#include "store/attempts/upload_dispatch_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/operation_tasks/file_update_fixture.h"
#include "support/checked_keys.h"
#include "support/filled_identity.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::DispatchFailure;
using core::UploadRequestReason;

// What the service holds: the fixture object's base, content version 3.
core::UploadRemoteBase remote_base(std::int64_t version = 3) { return {"fp-8", 10, version}; }

// The fixture's upload as its plan wrote it: the save at sequence 6 of the
// object 0x0a... (file key, generation 2).
core::UploadContentPayloadV1 planned_upload() {
  core::UploadContentPayloadV1 u = file_update_upload();
  u.snapshot_provenance.local_object_id = filled<core::LocalObjectId>(0x0a);
  u.snapshot_provenance.platform_key = key_of(core::PlatformKeyKind::file, 0x4b);
  u.snapshot_provenance.platform_identity_generation = 2;
  u.snapshot_provenance.sequence = 6;
  return u;
}

class UploadDispatchRequestTest : public FileUpdateStoreTest {
 protected:
  // The request as the attempt's claim resolved it.
  core::UploadPreflightResolution dispatched() {
    auto r = core::resolve_upload_echo_request(store(), as_root("root-a"), running_update_attempt(), update_evidence());
    EXPECT_TRUE(r) << (r ? "" : std::string(core::word(r.error())));
    return r.value();  // a refusal ends the test with the exception
  }

  std::expected<core::ResolvedUploadRequest, DispatchFailure> resolve(
      const core::UploadPreflightResolution& request, const core::UploadRemoteBase& remote = remote_base(),
      const core::UploadPreflightRequest& running = running_update_attempt()) {
    reason = UploadRequestReason::none;
    auto r = core::resolve_upload_dispatch_request(store(), as_root("root-a"), request, running, update_evidence(), remote,
                                                   reason);
    EXPECT_FALSE(conn().in_transaction());
    return r;
  }

  std::string echo_version() {
    return text("SELECT coalesce(CAST(request_content_version AS TEXT),'none') FROM mutation_echo_expectations");
  }
  std::string attempt() {
    return text("SELECT state||'/'||coalesce(failure_category,'-')||'/'||coalesce(finished_unix_ms,'-') "
                "FROM operation_attempts WHERE operation_id='up-1' AND attempt_number=1");
  }
  std::string text(const std::string& sql) {
    auto r = conn().query_single_row(sql, {}, [](const core::sql::Row& row) { return row.text(0); },
                                     core::sql::Caching::uncached);
    EXPECT_TRUE(r) << sql;
    return r ? *r : std::string();
  }

  // The file saved again (sequence 7, planned) while up-1 still runs from the
  // save at 6, which its plan "plan-6" planned.
  // The fixture as it stands when the file was saved again (sequence 7,
  // planned by "plan-7") while up-1 still runs from the save at 6, which its
  // plan "plan-6" planned.
  void save_again(const std::string& newest_kind = "content_modified") {
    FreshStoreTest::SetUp();
    std::string rows = file_update_rows();
    const auto swap = [&rows](const std::string& from, const std::string& to) {
      rows.replace(rows.find(from), from.size(), to);
    };
    swap(stored_document(core::OperationPayload(file_update_upload())),
         stored_document(core::OperationPayload(planned_upload())));
    swap("NULL,NULL,NULL,'settled',0,6,", "NULL,NULL,'plan-6','planned',0,6,");
    // The plans exist before the journal names them.
    swap("INSERT INTO local_observation_journal",
         "INSERT INTO operation_tasks VALUES ('root-a','plan-6','plan-up',1,'reconcile_local_observation',"
         "'metadata','p4_background','[\"ev-6\"]','[]',NULL,'[]','{}','plan-6',10),"
         "('root-a','plan-7','plan-up',1,'reconcile_local_observation','metadata','p4_background','[\"ev-7\"]',"
         "'[]',NULL,'[]','{}','plan-7',12);"
         "INSERT INTO local_observation_journal");
    run(rows +
        "INSERT INTO operation_dependencies VALUES ('root-a','up-1','plan-6');"
        "INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + x(token_hex) + ",3," +
        x(file_key_hex) + ",500,'present');" +
        planned_entry("ev-7", 7, "plan-7", newest_kind) +
        "UPDATE local_objects SET local_change_sequence=7,last_event_id='ev-7';");
  }

  // The echo written anew with `from` replaced by `to` in its row.
  void rewrite_echo(const std::string& from, const std::string& to) {
    std::string row = update_echo_row("folder-1");
    row.replace(row.find(from), from.size(), to);
    run("DELETE FROM mutation_echo_expectations WHERE operation_id='up-1';" + row);
  }

  UploadRequestReason reason = UploadRequestReason::none;

 private:
  // A watcher save of the fixture's file planned by `plan`.
  static std::string planned_entry(const std::string& event, int sequence, const std::string& plan,
                                   const std::string& kind) {
    return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
           "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
           "observed_size,observed_modified_100ns,after_placement,planned_operation_id,status,observed_unix_ms,"
           "durable_order,replay_facts_digest) VALUES ('root-a','" + event + "'," + x(object_id_hex) + "," +
           std::to_string(sequence) + ",'watcher_scan','" + kind + "'," + x(file_key_hex) +
           ",2,100,X'0102030405060709',500,12,3,'" + update_placement + "','" + plan + "','planned',0," +
           std::to_string(sequence) + ",zeroblob(32));";
  }
};

TEST_F(UploadDispatchRequestTest, the_remote_base_is_pinned_once_and_again_for_the_same_version) {
  const auto request = dispatched();
  auto first = resolve(request);
  ASSERT_TRUE(first) << core::word(first.error());
  EXPECT_EQ(reason, UploadRequestReason::none);
  EXPECT_EQ(first->request_content_version, 3);
  EXPECT_EQ(first->request_digest, request.preflight_digest);
  EXPECT_EQ(first->request.preflight_digest, request.preflight_digest);
  EXPECT_EQ(first->expected_fingerprint, "fp-new");
  EXPECT_EQ(first->expected_revision, 8);
  EXPECT_EQ(first->expected_size, 12);
  core::Digest32 client_mutation_id;
  client_mutation_id.fill(0x31);
  EXPECT_EQ(first->client_mutation_id, client_mutation_id);
  EXPECT_EQ(first->binding, update_evidence());
  EXPECT_EQ(echo_version(), "3");

  // A retry of the attempt claims the same base; any other is refused and the
  // pinned version stays.
  auto again = resolve(request);
  ASSERT_TRUE(again) << core::word(again.error());
  EXPECT_EQ(again->request_content_version, 3);
  const std::string before = tables();
  auto other = resolve(request, remote_base(4));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), DispatchFailure::reconciling);
  EXPECT_EQ(reason, UploadRequestReason::version_unpinnable);
  EXPECT_EQ(tables(), before);

  // Upper-case letters in the stored fingerprint reach the request in lower case.
  reset();
  rewrite_echo("'fp-new'", "'FP-New'");
  auto lowered = resolve(dispatched());
  ASSERT_TRUE(lowered) << core::word(lowered.error());
  EXPECT_EQ(lowered->expected_fingerprint, "fp-new");
}

TEST_F(UploadDispatchRequestTest, each_refusal_names_its_reason_and_writes_nothing) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void(core::UploadPreflightResolution&)> request_change;
    core::UploadRemoteBase remote;
    core::UploadPreflightRequest running;
    DispatchFailure failure;
    UploadRequestReason why;
  };
  const auto nothing = [] {};
  const auto as_claimed = [](core::UploadPreflightResolution&) {};
  const std::vector<Case> cases = {
      {"another attempt number", nothing, as_claimed, remote_base(), running_update_attempt(2, 7), DispatchFailure::reconciling,
       UploadRequestReason::other_attempt},
      {"another lease", nothing, as_claimed, remote_base(), running_update_attempt(1, 8), DispatchFailure::reconciling,
       UploadRequestReason::other_attempt},
      {"another binding", nothing, [](core::UploadPreflightResolution& r) { r.evidence.number = 43; },
       remote_base(), running_update_attempt(), DispatchFailure::reconciling, UploadRequestReason::other_attempt},
      {"another request digest", nothing, [](core::UploadPreflightResolution& r) { r.preflight_digest[0] ^= 1; },
       remote_base(), running_update_attempt(), DispatchFailure::reconciling, UploadRequestReason::request_changed},
      {"another remote path", nothing, [](core::UploadPreflightResolution& r) { r.remote_path.back() = "b.txt"; },
       remote_base(), running_update_attempt(), DispatchFailure::reconciling, UploadRequestReason::request_changed},
      {"attempt no longer running", [&] { run("UPDATE operation_attempts SET state='waiting_retry'"); },
       as_claimed, remote_base(), running_update_attempt(), DispatchFailure::reconciling, UploadRequestReason::request_changed},
      {"another remote hash", nothing, as_claimed, {"fp-9", 10, 3}, running_update_attempt(), DispatchFailure::reconciling,
       UploadRequestReason::base_hash_differs},
      {"another remote size", nothing, as_claimed, {"fp-8", 11, 3}, running_update_attempt(), DispatchFailure::reconciling,
       UploadRequestReason::base_size_differs},
      {"remote version behind the local base", nothing, as_claimed, remote_base(2), running_update_attempt(),
       DispatchFailure::reconciling, UploadRequestReason::version_unpinnable},
      {"remote version ahead, unexplained", nothing, as_claimed, remote_base(4), running_update_attempt(),
       DispatchFailure::reconciling, UploadRequestReason::version_unpinnable},
      {"a negative remote version", nothing, as_claimed, remote_base(-1), running_update_attempt(),
       DispatchFailure::reconciling, UploadRequestReason::version_unpinnable},
      {"another version already pinned",
       [&] { run("UPDATE mutation_echo_expectations SET request_content_version=2"); }, as_claimed, remote_base(),
       running_update_attempt(), DispatchFailure::reconciling, UploadRequestReason::version_unpinnable},
      {"a transfer checkpoint recorded",
       [&] {
         run("INSERT INTO transfer_checkpoints VALUES ('root-a','up-1','upload_segment',0,0,5,5,NULL,NULL,1)");
       },
       as_claimed, remote_base(), running_update_attempt(), DispatchFailure::reconciling, UploadRequestReason::version_unpinnable},
      {"a receipt recorded",
       [&] {
         run("INSERT INTO mutation_receipts VALUES ('root-a','up-1','" + hex(32, 0x31) +
             "','fp','acknowledged',NULL,NULL,NULL,NULL,NULL)");
       },
       as_claimed, remote_base(), running_update_attempt(), DispatchFailure::reconciling, UploadRequestReason::version_unpinnable},
      {"an echo without its parent", [&] { rewrite_echo("'folder-1',8", "NULL,8"); }, as_claimed, remote_base(),
       running_update_attempt(), DispatchFailure::reconciling, UploadRequestReason::request_changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto request = dispatched();
    c.request_change(request);
    c.change();
    const std::string before = tables();
    auto r = resolve(request, c.remote, c.running);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.failure) << core::word(r.error());
    EXPECT_EQ(reason, c.why);
    EXPECT_EQ(tables(), before);
  }
}

TEST_F(UploadDispatchRequestTest, a_file_saved_again_before_any_byte_was_stored_cancels_the_attempt) {
  save_again();
  run("UPDATE local_objects SET local_change_sequence=6");
  const auto request = dispatched();
  run("UPDATE local_objects SET local_change_sequence=7");
  auto r = resolve(request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DispatchFailure::superseded_before_dispatch);
  EXPECT_EQ(reason, UploadRequestReason::none);
  EXPECT_EQ(attempt(), "cancelled/local_mutation_superseded/1000");
  EXPECT_EQ(echo_version(), "none");

  // Once anything reached the service, or the newer save is not the file's
  // next content change, the attempt goes back to the reconciler untouched.
  struct Case {
    const char* name;
    std::string change;
    std::string newest_kind = "content_modified";
  };
  const Case fenced[] = {
      {"a rename as the newer change", "", "renamed"},
      {"a transfer checkpoint",
       "INSERT INTO transfer_checkpoints VALUES ('root-a','up-1','upload_segment',0,0,5,5,NULL,NULL,1)"},
      {"a receipt",
       "INSERT INTO mutation_receipts VALUES ('root-a','up-1','" + hex(32, 0x31) +
           "','fp','acknowledged',NULL,NULL,NULL,NULL,NULL)"},
      {"a save missing in between", "UPDATE local_objects SET local_change_sequence=8"},
      {"a second dependency",
       "INSERT INTO operation_tasks VALUES ('root-a','dep-x','plan-up',1,'reconcile_local_observation','metadata',"
       "'p4_background','[]','[]',NULL,'[]','{}','dep-x',12);"
       "INSERT INTO operation_dependencies VALUES ('root-a','up-1','dep-x')"},
      {"the echo answered", "UPDATE mutation_echo_expectations SET response_state='responded'"},
  };
  for (const Case& c : fenced) {
    SCOPED_TRACE(c.name);
    save_again(c.newest_kind);
    run("UPDATE local_objects SET local_change_sequence=6");
    const auto claimed = dispatched();
    run("UPDATE local_objects SET local_change_sequence=7");
    if (!c.change.empty()) run(c.change);
    const std::string before = tables();
    auto refused = resolve(claimed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), DispatchFailure::reconciling);
    EXPECT_EQ(reason, UploadRequestReason::request_changed);
    EXPECT_EQ(tables(), before);
  }
}

TEST_F(UploadDispatchRequestTest, a_failed_or_unacknowledged_commit_converges_on_retry) {
  const auto request = dispatched();
  const std::string before = tables();
  conn().fail_next_commit_for_testing();
  auto failed = resolve(request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), DispatchFailure::store);
  EXPECT_EQ(tables(), before);

  // The pin landed although the answer was lost: the retry pins it again.
  conn().report_next_commit_failed_for_testing();
  auto lost = resolve(request);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), DispatchFailure::store);
  EXPECT_EQ(echo_version(), "3");
  auto retried = resolve(request);
  ASSERT_TRUE(retried) << core::word(retried.error());
  EXPECT_EQ(retried->request_content_version, 3);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
