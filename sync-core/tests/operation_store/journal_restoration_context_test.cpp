#include "operation_store/journal_restoration_context.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "operation/samples.h"
#include "support/checked_keys.h"
#include "support/filled_identity.h"
#include "support/namespace_restoration_rows.h"
#include "support/removed_item_fixture.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using Stage = RemoteApplyCheckpointPhase;

StoredCaseOnlyRenameRecipe direct(Stage stage) { return DirectCaseOnlyRename{stage}; }
StoredCaseOnlyRenameRecipe two_step(Stage stage, std::string name = std::string(test::restoration_staging_name)) {
  return TemporaryCaseOnlyRename{std::move(name), stage};
}

TEST(RestorationRecipe, stages_move_forward_one_rename_at_a_time) {
  struct Case {
    const char* name;
    StoredCaseOnlyRenameRecipe recipe;
    bool final_step;
    std::optional<StoredCaseOnlyRenameRecipe> after;
  };
  const Case cases[] = {
      {"one step, final rename", direct(Stage::before_first_effect), true, direct(Stage::after_final_effect)},
      {"one step, temporary rename", direct(Stage::before_first_effect), false, std::nullopt},
      {"one step, renamed again", direct(Stage::after_final_effect), true, std::nullopt},
      {"one step, receipt pending", direct(Stage::receipt_pending), true, std::nullopt},
      {"two steps, temporary rename", two_step(Stage::before_first_effect), false,
       two_step(Stage::after_temporary_effect)},
      {"two steps, final rename first", two_step(Stage::before_first_effect), true, std::nullopt},
      {"two steps, final rename", two_step(Stage::after_temporary_effect), true, two_step(Stage::after_final_effect)},
      {"two steps, temporary rename twice", two_step(Stage::after_temporary_effect), false, std::nullopt},
      {"two steps, renamed again", two_step(Stage::after_final_effect), true, std::nullopt},
      {"two steps, receipt pending", two_step(Stage::receipt_pending), false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(advance_case_only_recipe(c.recipe, c.final_step), c.after);
  }
}

TEST(RestorationRecipe, kind_and_staging_name_must_match_the_recipe) {
  const Digest32 facts = test::op::seq(80);
  const auto exact = NamespaceRestorationKind::restore_existing_exact_link;
  const auto relocate = NamespaceRestorationKind::relocate_same_link;
  struct Case {
    const char* name;
    NamespaceRestorationKind kind;
    std::optional<StoredCaseOnlyRenameRecipe> recipe;
    bool matches;
  };
  const Case cases[] = {
      {"exact link without a recipe", exact, std::nullopt, true},
      {"exact link with a recipe", exact, direct(Stage::before_first_effect), false},
      {"relocation without a recipe", relocate, std::nullopt, false},
      {"one step", relocate, direct(Stage::after_final_effect), true},
      {"one step at the temporary stage", relocate, direct(Stage::after_temporary_effect), false},
      {"two steps through the staging name", relocate, two_step(Stage::after_temporary_effect), true},
      {"two steps through another name", relocate, two_step(Stage::before_first_effect, ".velmora-restore-x"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restore_name_matches(c.kind, c.recipe, facts), c.matches);
  }
}

class RestorationLease : public test::removed_item::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    exec("INSERT INTO operation_tasks VALUES ('root-a','restore-op-1','plan',1,'reconcile_local_observation',"
         "'metadata','p3_user_mutation','[]','[\"item-1\"]',NULL,'[]','{}','restore-op-1',2);");
  }
};

TEST_F(RestorationLease, only_the_running_attempt_under_its_lease_counts) {
  struct Case {
    const char* name;
    std::string attempt;  // the values of attempt 1
    std::uint64_t lease;
    std::int64_t running;
    std::int64_t clean;
  };
  const Case cases[] = {
      {"running under the lease", "'running',3,NULL,10,NULL,0,NULL,0", 3, 1, 1},
      {"running under another lease", "'running',3,NULL,10,NULL,0,NULL,0", 4, 0, 0},
      {"running with a failure category", "'running',3,NULL,10,NULL,0,'namespace_restoration_required',0", 3, 1, 0},
      {"blocked under the lease", "'blocked',3,NULL,10,NULL,0,'namespace_restoration_required',0", 3, 0, 0},
      {"finished under the lease", "'succeeded',3,NULL,10,20,0,NULL,0", 3, 0, 0},
  };
  const auto root = test::as_root("root-a");
  const auto op = test::as_operation("restore-op-1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("INSERT INTO operation_attempts VALUES ('root-a','restore-op-1',1," + c.attempt + ");");
    auto running = count_running_attempts_with_lease(store(), root, op, 1, c.lease);
    auto clean = count_clean_running_attempts_with_lease(store(), root, op, 1, c.lease);
    ASSERT_TRUE(running && clean);
    EXPECT_EQ(*running, c.running);
    EXPECT_EQ(*clean, c.clean);
    auto other_attempt = count_running_attempts_with_lease(store(), root, op, 2, c.lease);
    ASSERT_TRUE(other_attempt);
    EXPECT_EQ(*other_attempt, 0);
    exec("DELETE FROM operation_attempts WHERE operation_id='restore-op-1';");
  }
  auto beyond = count_running_attempts_with_lease(store(), root, op, 1, std::uint64_t{1} << 63);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().journal_category, "invalid_operation");
}

TEST_F(RestorationLease, placement_is_read_from_the_object_row) {
  exec(test::removed_item::local_object_sql(1, "present"));
  const auto root = test::as_root("root-a");
  auto placement = read_local_object_placement(store(), root, test::filled<LocalObjectId>(0xa1));
  ASSERT_TRUE(placement) << placement.error().describe();
  ASSERT_TRUE(*placement);
  const std::string literal = test::placement("a.txt");
  EXPECT_EQ(**placement, literal.substr(1, literal.size() - 2));
  auto missing = read_local_object_placement(store(), root, test::filled<LocalObjectId>(0xa9));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
