#include "store/attempts/scheduling_reads.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "store/operation_tasks/file_update_fixture.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// A user upload `id` whose attempt 1 is in `state`.
std::string user_upload(const std::string& id, const std::string& state, const std::string& not_before = "NULL",
                        const std::string& failure = "NULL") {
  return "INSERT INTO operation_tasks VALUES ('root-a','" + id + "','plan-up',1,'upload_content','transfer',"
         "'p3_user_mutation','[]','[]',NULL,'[]','{}','idem-" + id + "',1);"
         "INSERT INTO operation_attempts VALUES ('root-a','" + id + "',1,'" + state + "',NULL," + not_before +
         ",NULL,NULL,0," + failure + ",0);";
}

// A local plan `plan` (draft `draft`) at sequence `sequence` of the
// fixture's file, handed off to the user mutation `target` (intent
// `intent`) that waits for a retry at `not_before`, its echo of `kind`
// still wholly pending.
std::string handoff(const std::string& plan, const std::string& draft, int sequence, const std::string& kind,
                    const std::string& target, const std::string& intent, int not_before) {
  const std::string document = "{\"payload\":{\"LocalMutationPlanV1\":{\"draft_intent\":\"" + draft +
                               "\",\"object_kind\":\"file\",\"lane\":{\"kind\":\"linked\"}}}}";
  return "INSERT INTO operation_tasks VALUES ('root-a','" + plan + "','plan-l',1,'reconcile_local_observation',"
         "'metadata','p4_background','[]','[]',NULL,'[]','" + document + "','idem-" + plan + "',2),"
         "('root-a','" + target + "','plan-l',1,'" + intent + "','mutation','p3_user_mutation','[]','[]',NULL,"
         "'[]','{}','idem-" + target + "',3);"
         "INSERT INTO operation_attempts VALUES ('root-a','" + plan + "',0,'succeeded',NULL,NULL,NULL,0,0,NULL,0),"
         "('root-a','" + target + "',1,'waiting_retry',2," + std::to_string(not_before) +
         ",10,20,1,'retryable',0);" +
         journal_row("ev-" + plan, 0x0a, sequence, "watcher_scan", "renamed", "planned") +
         "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
         "response_state,scan_state,echo_state,created_unix_ms) VALUES ('root-a',1,'" + plan + "'," +
         x(hex(32, static_cast<std::uint8_t>(sequence))) + "," + x(object_id_hex) + "," + std::to_string(sequence) +
         ",'" + kind + "','file','item-1',8,'pending','pending','pending',0);"
         "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'" + plan + "','" + target + "',0);";
}

class SchedulingReadsTest : public LocalObjectStoreTest {
 protected:
  void SetUp() override {
    LocalObjectStoreTest::SetUp();
    seed();
  }

  std::vector<std::string> ready(core::ReadyUploadQuery q) {
    auto r = core::list_ready_upload_operations(store(), as_root("root-a"), q);
    EXPECT_TRUE(r.has_value());
    return r.value_or(std::vector<std::string>{});
  }
};

TEST_F(SchedulingReadsTest, ready_uploads_come_in_pages_of_at_most_eight_in_id_order) {
  for (int i = 1; i <= 9; ++i) run(user_upload("u" + std::to_string(i), "runnable"));
  EXPECT_EQ(ready({std::nullopt, 8, 0, false}),
            (std::vector<std::string>{"u1", "u2", "u3", "u4", "u5", "u6", "u7", "u8"}));
  EXPECT_EQ(ready({as_operation("u3"), 2, 0, false}), (std::vector<std::string>{"u4", "u5"}));
  for (const core::ReadyUploadQuery& bad : {core::ReadyUploadQuery{std::nullopt, 0, 0, false},
                                            core::ReadyUploadQuery{std::nullopt, 9, 0, false},
                                            core::ReadyUploadQuery{std::nullopt, 8, -1, false}}) {
    auto r = core::list_ready_upload_operations(store(), as_root("root-a"), bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), core::DispatchFailure::invalid_input);
  }
}

TEST_F(SchedulingReadsTest, waiting_uploads_are_ready_when_due_and_held_by_an_unfinished_dependency) {
  run(user_upload("due", "waiting_retry", "100", "'retryable'") +
      user_upload("later", "waiting_retry", "500", "'retryable'") +
      user_upload("soon", "waiting_retry", "300", "'retryable'") +
      user_upload("offline", "waiting_retry", "200", "'offline'") + user_upload("undated", "waiting_retry") +
      user_upload("held", "waiting_retry", "50", "'retryable'") + user_upload("dep", "blocked") +
      "INSERT INTO operation_dependencies VALUES ('root-a','held','dep');");
  EXPECT_EQ(ready({std::nullopt, 8, 100, false}), (std::vector<std::string>{"due"}));
  EXPECT_EQ(ready({std::nullopt, 8, 100, true}), (std::vector<std::string>{"due", "undated"}));
  auto earliest = core::earliest_upload_retry_time(store(), as_root("root-a"), 0);
  ASSERT_TRUE(earliest.has_value());
  EXPECT_EQ(*earliest, std::optional<std::int64_t>(100));
  // Once the dependency succeeded the held upload counts too.
  run("UPDATE operation_attempts SET state='succeeded' WHERE operation_id='dep';");
  EXPECT_EQ(ready({std::nullopt, 8, 100, false}), (std::vector<std::string>{"due", "held"}));
  EXPECT_EQ(*core::earliest_upload_retry_time(store(), as_root("root-a"), 0), std::optional<std::int64_t>(50));
  EXPECT_EQ(core::earliest_upload_retry_time(store(), as_root("root-a"), -1).error(),
            core::DispatchFailure::invalid_input);
}

TEST_F(SchedulingReadsTest, handoff_retry_times_by_family) {
  run(handoff("plan-r", "namespace", 2, "rename", "mut-r", "rename_remote_item", 300) +
      handoff("plan-d", "delete", 3, "delete", "mut-d", "delete_remote_item", 150));
  const auto root = as_root("root-a");
  EXPECT_EQ(*core::earliest_handoff_retry_time(store(), root, 0), std::optional<std::int64_t>(150));
  // Times at or before `after` are past.
  EXPECT_EQ(*core::earliest_handoff_retry_time(store(), root, 150), std::optional<std::int64_t>(300));
  EXPECT_EQ(*core::earliest_handoff_retry_time(store(), root, 300), std::nullopt);
  EXPECT_EQ(*core::earliest_namespace_handoff_retry_time(store(), root, 0), std::optional<std::int64_t>(300));
  EXPECT_EQ(*core::earliest_materialization_retry_time(store(), root, 0, false), std::optional<std::int64_t>(300));
  EXPECT_EQ(*core::earliest_materialization_retry_time(store(), root, 0, true), std::optional<std::int64_t>(150));
  // An answered echo takes its rename out of the namespace family.
  run("UPDATE mutation_echo_expectations SET response_state='responded' WHERE operation_id='plan-r';");
  EXPECT_EQ(*core::earliest_namespace_handoff_retry_time(store(), root, 0), std::nullopt);
  EXPECT_EQ(core::earliest_materialization_retry_time(store(), root, -1, true).error(),
            core::DispatchFailure::invalid_input);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
