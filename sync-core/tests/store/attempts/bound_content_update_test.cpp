#include "store/attempts/bound_content_update.h"

#include <gtest/gtest.h>

#include <string>

#include "model/operation/upload_digests.h"
#include "store/operation_store/thread_diagnostics.h"
#include "store/echo/plan_dispatch_fixture.h"
#include "support/content_update_plan.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::x;

test::PlanScenario update_scenario() { return test::content_update_scenario(); }
SealedUploadSource sealed_copy() { return test::sealed_update_copy(); }

class BoundContentUpdateTest : public test::LocalObjectStoreTest {
 protected:
  std::expected<std::string, LocalPlanningFailure> commit(
      const SealedUploadSource& source = sealed_copy(),
      const std::optional<PendingSourceAdmission>& admission = std::nullopt) {
    return commit_bound_linked_content_update(store(), test::as_root("root-a"), source, admission);
  }
};

TEST_F(BoundContentUpdateTest, a_sealed_copy_becomes_one_upload_bound_to_its_plan) {
  test::PlanScenario s = update_scenario();
  run(s.sql());
  auto upload = commit();
  ASSERT_TRUE(upload.has_value()) << word(upload.error().kind) << " at "
                                  << read_thread_diagnostic_word() << " " << upload.error().journal_category;
  EXPECT_EQ(*upload, bound_upload_operation_id("root-a", s.plan_id, "ev-1", sealed_copy().local_object_id, 2,
                                               std::nullopt));
  EXPECT_EQ(read_thread_diagnostic_word(), 28u);
  EXPECT_EQ(text("SELECT intent||'|'||priority||'|'||source_event_ids||'|'||affected_identities||'|'||"
                 "expected_revision||'|'||(idempotency_key=operation_id) FROM operation_tasks WHERE operation_id='" +
                 *upload + "'"),
            "upload_content|p3_user_mutation|[\"ev-1\"]|[\"item-1\"]|7|1");
  EXPECT_EQ(text("SELECT depends_on_operation_id FROM operation_dependencies WHERE operation_id='" + *upload + "'"),
            s.plan_id);
  EXPECT_EQ(text("SELECT state||'|'||finished_unix_ms FROM operation_attempts WHERE operation_id='" + s.plan_id + "'"),
            "succeeded|0");
  EXPECT_EQ(text("SELECT state FROM operation_attempts WHERE operation_id='" + *upload + "'"), "runnable");
  EXPECT_EQ(text("SELECT lower(hex(client_mutation_id)) FROM mutation_echo_expectations WHERE operation_id='" +
                 *upload + "'"),
            hex_lower(bound_upload_client_mutation_id(*upload)));

  // The same sealed copy again: the same upload, nothing written.
  const std::string before = snapshot();
  auto again = commit();
  ASSERT_TRUE(again.has_value()) << word(again.error().kind);
  EXPECT_EQ(*again, *upload);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(BoundContentUpdateTest, refusals_roll_back_and_name_their_step) {
  struct Case {
    std::string name;
    std::string change;
    SealedUploadSource source;
    std::optional<PendingSourceAdmission> admission;
    LocalPlanningFailureKind expected;
    std::uint32_t step;
  };
  SealedUploadSource refused = sealed_copy();
  refused.refused = true;
  SealedUploadSource other_commitment = sealed_copy();
  other_commitment.observation_commitment[0] ^= 1;
  SealedUploadSource negative = sealed_copy();
  negative.sequence = -1;
  PendingSourceAdmission other_sequence{"root-a", {{"ev-1", sealed_copy().local_object_id, 3}}};
  const std::string earlier_upload_running =
      "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
      "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
      "status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','ev-0'," + x(test::object_id_hex) +
      ",1,'watcher_scan','content_modified'," + x(test::file_key_hex) + ",2,100,5,0,'settled',0,1,zeroblob(32));"
      "INSERT INTO operation_tasks VALUES ('root-a','old-up','plan-x',1,'upload_content','transfer',"
      "'p3_user_mutation','[]','[\"item-1\"]',7,'[]','{}','old-up',5);"
      "INSERT INTO operation_attempts VALUES ('root-a','old-up',1,'running',1,NULL,1,NULL,0,NULL,0);"
      "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
      "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_parent_item_id,"
      "expected_revision,expected_fingerprint,expected_size,response_state,scan_state,echo_state,created_unix_ms) "
      "VALUES ('root-a',1,'old-up'," + x(test::hex(32, 0x44)) + "," + x(test::object_id_hex) +
      ",1,'file_update','file','item-1','sroot',7,'ab',5,'pending','pending','pending',0)";
  const std::vector<Case> cases = {
      {"refused copy", "", refused, std::nullopt, LocalPlanningFailureKind::invalid_input, 10},
      {"negative sequence", "", negative, std::nullopt, LocalPlanningFailureKind::invalid_input, 12},
      {"earlier update still uploading", earlier_upload_running, sealed_copy(), std::nullopt,
       LocalPlanningFailureKind::deferred, 12},
      {"admission of another sequence", "", sealed_copy(), other_sequence, LocalPlanningFailureKind::replay_mismatch,
       13},
      {"plan already ran", "UPDATE operation_attempts SET state='succeeded',finished_unix_ms=0", sealed_copy(),
       std::nullopt, LocalPlanningFailureKind::invalid_input, 16},
      {"commitment of another observation", "", other_commitment, std::nullopt,
       LocalPlanningFailureKind::invalid_input, 20},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = create_state_store_file(dir_.file("case-" + std::to_string(index++) + ".sqlite"));
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(opened->connection().execute_batch(update_scenario().sql() + c.change).has_value());
    const std::string before = test::image(opened->connection());
    auto upload = commit_bound_linked_content_update(*opened, test::as_root("root-a"), c.source, c.admission);
    ASSERT_FALSE(upload.has_value());
    EXPECT_EQ(upload.error().kind, c.expected);
    EXPECT_EQ(read_thread_diagnostic_word(), c.step);
    EXPECT_EQ(test::image(opened->connection()), before);
    EXPECT_FALSE(opened->connection().in_transaction());
  }
}

TEST_F(BoundContentUpdateTest, a_failed_commit_leaves_nothing_and_the_retry_converges) {
  run(update_scenario().sql());
  const std::string before = snapshot();
  conn().fail_next_commit_for_testing();
  auto failed = commit();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, LocalPlanningFailureKind::store);
  EXPECT_EQ(failed.error().phase, StorePhase::commit);
  EXPECT_EQ(snapshot(), before);
  auto retried = commit();
  ASSERT_TRUE(retried.has_value()) << word(retried.error().kind);
}

TEST_F(BoundContentUpdateTest, a_lost_commit_acknowledgement_is_answered_by_the_planned_upload) {
  run(update_scenario().sql());
  conn().report_next_commit_failed_for_testing();
  auto reported = commit();
  ASSERT_FALSE(reported.has_value());
  const std::string committed = snapshot();
  auto retried = commit();
  ASSERT_TRUE(retried.has_value()) << word(retried.error().kind);
  EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM operation_tasks WHERE intent='upload_content'"), "1");
  EXPECT_EQ(snapshot(), committed);
}

TEST(BoundUploadIds, ids_match_an_independent_computation) {
  LocalObjectId::Bytes id{};
  id.fill(0x0a);
  const LocalObjectId object(id);
  const std::string upload = bound_upload_operation_id("root-a", "plan-op", "ev-1", object, 2, std::nullopt);
  EXPECT_EQ(upload, "e274b9df8d50dd9d3f44c3b87244b62616b8f34d50d05fbfbad3d302fc770358");
  // The tag is followed by one zero byte.
  EXPECT_NE(upload, "8b1e0d5a465c7ed5f93f828c06d48dcfb150b430ad06a677c24fd6173db8e5b5");
  // Following a newer-save predecessor puts the tree revision into the id.
  EXPECT_EQ(bound_upload_operation_id("root-a", "plan-op", "ev-1", object, 2, 7),
            "a998035dead6783ee4370f4e68ff9e6c25b79681718f3bef8fbb2285a47558f6");
  EXPECT_EQ(hex_lower(bound_upload_client_mutation_id(upload)),
            "827ca1eb0cb6a38209b7759a0788750cb54a7de00ae756d5a51b4b5b8cc215b1");
  EXPECT_NE(hex_lower(bound_upload_client_mutation_id(upload)),
            "2e61abfe98703e545d02aa6c816ae4d85e238aa11d0a414bbedf001d0a6ac9ed");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
