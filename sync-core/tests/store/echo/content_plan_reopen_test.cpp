#include "store/echo/local_plan_certification.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "store/attempts/bound_content_update.h"
#include "store/db/store_error.h"
#include "store/echo/local_plan_progress.h"
#include "store/open/store_file_openers.h"
#include "support/checked_keys.h"
#include "support/content_update_plan.h"
#include "support/store_file_test.h"
#include "support/written_rows_store.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

// A saved file's content-update plan whose upload the pipeline bound to it:
// the plan ran, the upload waits for its turn.
class ContentPlanReopenTest : public test::StoreFileTest {
 protected:
  std::string path() const { return dir_.file("sync-state.sqlite"); }

  void bind_upload() {
    scenario_ = test::content_update_scenario();
    exec(scenario_.sql());
    auto upload = commit_bound_linked_content_update(store(), test::as_root("root-a"), test::sealed_update_copy(),
                                                     std::nullopt);
    ASSERT_TRUE(upload.has_value()) << word(upload.error().kind);
    upload_ = *upload;
  }

  // Empty when the file opened again; else the stage and reason that kept
  // it closed. A refused file is left byte for byte.
  std::string reopen() {
    store_.reset();
    const auto before = test::file_bytes(path());
    auto reopened = open_state_store_file(path());
    if (reopened) {
      store_.emplace(std::move(*reopened));
      return "";
    }
    EXPECT_EQ(test::file_bytes(path()), before);
    if (!reopened.error().is_database()) return "<not a store failure>";
    const StoreError& e = *reopened.error().database();
    EXPECT_EQ(e.database.operation, StoreOperation::migration) << e.describe();
    EXPECT_EQ(e.database.kind, StoreErrorKind::incompatible_schema) << e.describe();
    auto fields = log_fields(e);
    if (!fields) return "<no fields>";
    return std::string(fields->validation_stage) + "/" + std::string(fields->validation_reason);
  }

  test::PlanScenario scenario_;
  std::string upload_;
};

TEST_F(ContentPlanReopenTest, a_plan_with_its_bound_upload_reopens_and_answers_the_same) {
  bind_upload();
  EXPECT_EQ(reopen(), "");
  EXPECT_EQ(text("SELECT depends_on_operation_id FROM operation_dependencies WHERE operation_id='" + upload_ + "'"),
            scenario_.plan_id);
  // The open asks the checks on a handle of its own connection: running the
  // pass again on the opened store gives the same answer.
  auto again = certify_local_plan_tasks(store());
  EXPECT_TRUE(again.has_value()) << again.error().describe();
}

// The bound upload depends on the plan and updates the plan's object at the
// plan's sequence: a later update that carries the plan on, though its echo
// has not come back yet.
TEST_F(ContentPlanReopenTest, the_bound_upload_is_the_plans_later_update) {
  bind_upload();
  const RootKey root = test::as_root("root-a");
  const OperationId plan = test::as_operation(scenario_.plan_id);
  const auto& bytes = scenario_.plan.local_object_id.bytes();
  auto progress = local_plan_progress(
      store(), ProgressSubject{root, plan, scenario_.plan, sql::Bytes(bytes.begin(), bytes.end()), 2, "item-1"});
  ASSERT_TRUE(progress) << progress.error().describe();
  EXPECT_FALSE(progress->update_settled);
  EXPECT_TRUE(progress->later_update);
  EXPECT_FALSE(progress->later_beyond);
  EXPECT_FALSE(progress->later_update_done);
  EXPECT_FALSE(progress->followup_certified);
  EXPECT_TRUE(progress->namespace_predecessor);
  EXPECT_FALSE(progress->superseded_update_settled);
  // Without the upload's dependency on the plan nothing carries the plan.
  seed_unchecked("DELETE FROM operation_dependencies");
  auto alone = local_plan_progress(
      store(), ProgressSubject{root, plan, scenario_.plan, sql::Bytes(bytes.begin(), bytes.end()), 2, "item-1"});
  ASSERT_TRUE(alone) << alone.error().describe();
  EXPECT_FALSE(alone->later_update);
  EXPECT_FALSE(alone->namespace_predecessor);
  EXPECT_FALSE(alone->progress());
}

// Each case breaks one fact the plan's certificate rests on; the store stays
// closed at the plan stage and the file is left as it was.
TEST_F(ContentPlanReopenTest, a_plan_its_rows_no_longer_bear_out_keeps_the_store_closed) {
  struct Case {
    std::string name;
    std::string change;  // %PLAN% and %UPLOAD% stand for the two operations
  };
  const std::vector<Case> cases = {
      {"its entry blocked with its echo neither conflicted nor stale",
       "UPDATE local_observation_journal SET status='blocked' WHERE event_id='ev-1'"},
      {"a dependency it was not planned with",
       "INSERT INTO operation_dependencies VALUES ('root-a','%PLAN%','%UPLOAD%')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_store_file();
    SetUp();
    bind_upload();
    std::string change = c.change;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"%PLAN%", scenario_.plan_id},
                                   std::pair<std::string, std::string>{"%UPLOAD%", upload_}}) {
      for (auto at = change.find(from); at != std::string::npos; at = change.find(from)) change.replace(at, from.size(), to);
    }
    seed_unchecked(change);
    EXPECT_EQ(reopen(), "local_plan/local_plan_certificate_invalid");
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
