#include "store/operation_store/journal_restoration_context.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "model/operation/samples.h"
#include "model/json/codec.h"
#include "store/operation_store/journal_insert.h"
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


// Local object 0xa1 (linked to item-1) was renamed from a.txt to b.txt by
// plan "rename-plan", handed off to "rename-mut"; restoration "restore-op-1"
// puts the name back and runs attempt 1 under lease 3 with a one-step
// case-only recipe, prepared under generations 3, 4, 5 and authority 1.
class RestorationStage : public test::removed_item::StoreTest {
 protected:
  static constexpr std::string_view journal_blob = "x'0101010101010101'";

  void SetUp() override {
    reset_with(test::direct_recipe("before_first_effect"));
  }

  void reset_with(const std::string& recipe) {
    reset();
    exec("UPDATE item_runtime_states SET applied_revision=7, remote_lifecycle='active', "
         "placeholder_presence='present', platform_identity_generation=1;");
    exec("DELETE FROM platform_item_links;");
    exec("INSERT INTO platform_item_links(root_key, item_id, scope_id, link_token, identity_generation, "
         "platform_local_identity, last_validated_usn, link_state) VALUES ('root-a', 'item-1', 'scope-1', " +
         test::removed_item::token_blob() + ", 1, " + test::blob(32, 0xb1) + ", 40, 'present');");
    exec(object_sql() + chain_sql() + restoration_sql(recipe));
  }

  std::string source_ = "watcher_scan";  // how the rename was observed

  std::string object_sql() const {
    const std::string id = test::blob(32, 0xa1);
    const std::string key = test::blob(32, 0xb1);
    return "INSERT INTO local_objects(root_key, local_object_id, platform_key, platform_identity_generation, "
           "creation_evidence, journal_id, observed_usn, kind, lifecycle, dirty_state, linked_item_id, "
           "linked_scope_id, current_placement, current_size, current_modified_100ns, local_change_sequence, "
           "last_event_id, last_event_unix_ms, last_order) VALUES ('root-a', " + id + ", " + key + ", 1, 0, " +
           std::string(journal_blob) + ", 40, 'file', 'present', 'dirty', 'item-1', 'scope-1', " +
           test::placement("b.txt") + ", 10, 0, 2, 'e2', 0, 2);"
           "INSERT INTO local_observation_journal(root_key, event_id, local_object_id, sequence, source, kind, "
           "observed_platform_key, observed_generation, observed_creation_evidence, observed_journal_id, "
           "observed_usn, observed_size, observed_modified_100ns, before_placement, after_placement, status, "
           "observed_unix_ms, durable_order, replay_facts_digest) VALUES ('root-a', 'e2', " + id + ", 2, "
           "'" + source_ + "', 'renamed', " + key + ", 1, 0, " + std::string(journal_blob) + ", 40, 10, 0, " +
           test::placement("a.txt") + ", " + test::placement("b.txt") + ", 'pending', 0, 2, " +
           test::blob(32, 0xd1) + ");";
  }

  static std::string chain_sql() {
    return test::mutation_task_row("root-a", "rename-plan") + ";" + test::mutation_task_row("root-a", "rename-mut") +
           ";UPDATE local_observation_journal SET planned_operation_id='rename-plan', status='planned';"
           "INSERT INTO mutation_echo_expectations(root_key, authority_generation, operation_id, client_mutation_id, "
           "local_object_id, sequence, expected_mutation_kind, expected_item_kind, expected_item_id, "
           "expected_parent_item_id, expected_revision, expected_placement, response_state, scan_state, echo_state, "
           "created_unix_ms) VALUES ('root-a', 1, 'rename-plan', " + test::blob(32, 0xe1) + ", " +
           test::blob(32, 0xa1) + ", 2, 'rename', 'file', 'item-1', 'folder-1', 7, " + test::placement("b.txt") +
           ", 'pending', 'pending', 'pending', 0);"
           "INSERT INTO mutation_echo_handoffs VALUES ('root-a', 1, 'rename-plan', 'rename-mut', 0);"
           "INSERT INTO namespace_reservations(root_key, scope_id, parent_identity, collision_key, "
           "reservation_owner_kind, reservation_owner_id, selected_name) VALUES ('root-a', 'scope-1', 'folder-1', "
           "'a.txt', 'item', 'item-1', 'a.txt');";
  }

  static NamespaceRestorationV1 restoration() {
    NamespaceRestorationV1 r;
    r.source_namespace_operation_id = "rename-mut";
    r.root_authority_generation = 1;
    r.local_object_id = test::filled<LocalObjectId>(0xa1);
    r.link_token = test::filled<LinkToken>(0x11);
    r.identity_generation = 1;
    r.stable_item_id = "item-1";
    r.scope_id = "scope-1";
    r.parent_item_id = "folder-1";
    r.local_sequence = 2;
    r.expected_revision = 7;
    const std::string literal = test::placement("a.txt");
    r.canonical_before_placement = literal.substr(1, literal.size() - 2);
    r.usn_journal_id.fill(0x01);
    r.last_validated_usn = 40;
    r.canonical_facts_digest = test::op::seq(80);
    return r;
  }

  static std::string restoration_sql(const std::string& recipe) {
    const std::string payload =
        json::write(StoredOperationPayloadDocument{OperationPayload{restoration()}, {}, OperationDurability::durable});
    return "INSERT INTO operation_tasks VALUES ('root-a','restore-op-1','plan',1,'reconcile_local_observation',"
           "'metadata','p3_user_mutation','[]','[\"item-1\"]',NULL,'[]'," + test::sql_text(payload) +
           ",'restore-op-1',3);"
           "INSERT INTO operation_attempts VALUES ('root-a','restore-op-1',1,'running',3,NULL,1000,NULL,0,NULL,0);"
           "INSERT INTO remote_apply_checkpoints VALUES ('root-a','restore-op-1','restore-op-1',1,'item-1',7," +
           test::removed_item::token_blob() + ",1,'relocate_same_link','online_only','running_lease',NULL," +
           test::sql_text(context(recipe)) + ");";
  }

  static std::string context(const std::string& recipe) {
    return test::replaced(test::restoration_context(recipe), "\"root_authority_generation\":2",
                          "\"root_authority_generation\":1");
  }

  static CaseOnlyRenameStep step(bool final_step) {
    return {test::as_operation("restore-op-1"), 1, 3, RestorationCallerGenerations{3, 4, 5, 1}, final_step};
  }

  std::string stored_context() {
    auto r = store().connection().query_single_row(
        "SELECT prepared_context_json FROM remote_apply_checkpoints WHERE operation_id='restore-op-1'", {},
        [](const sql::Row& row) { return row.text(0); }, sql::Caching::uncached);
    return r ? *r : std::string("<none>");
  }
};

TEST_F(RestorationStage, facts_hold_until_the_rename_or_its_surroundings_change) {
  const auto root = test::as_root("root-a");
  auto holds = restoration_facts_still_hold(store(), root, restoration());
  ASSERT_TRUE(holds) << holds.error().describe();
  EXPECT_TRUE(*holds);
  struct Case {
    const char* name;
    std::function<void(NamespaceRestorationV1&)> change;
    std::string sql;
  };
  const auto none = [](NamespaceRestorationV1&) {};
  const Case cases[] = {
      {"another journal USN", [](NamespaceRestorationV1& r) { r.last_validated_usn = 41; }, ""},
      {"another revision", [](NamespaceRestorationV1& r) { r.expected_revision = 6; }, ""},
      {"another parent", [](NamespaceRestorationV1& r) { r.parent_item_id = "folder-2"; }, ""},
      {"another link token", [](NamespaceRestorationV1& r) { r.link_token = test::filled<LinkToken>(0x12); }, ""},
      {"undone as a restore", [](NamespaceRestorationV1& r) {
         r.restoration_kind = NamespaceRestorationKind::restore_existing_exact_link;
       }, ""},
      // An undo to the selected snapshot keeps the name the user sees now.
      {"a user-selected snapshot", [](NamespaceRestorationV1& r) { r.selected_undo_snapshot = test::op::seq(1); }, ""},
      {"reservation released", none, "DELETE FROM namespace_reservations;"},
      {"scope no longer writable", none, "UPDATE sync_scopes SET role='viewer';"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NamespaceRestorationV1 r = restoration();
    c.change(r);
    exec("SAVEPOINT change;" + c.sql);
    auto answer = restoration_facts_still_hold(store(), root, r);
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_FALSE(*answer);
    exec("ROLLBACK TO change; RELEASE change;");
  }
}

TEST_F(RestorationStage, a_selected_undo_rests_on_the_observation_the_link_validated) {
  const auto root = test::as_root("root-a");
  const auto mutation = test::as_operation("rename-mut");
  auto usn = lookup_selected_undo_observation(store(), root, mutation);
  ASSERT_TRUE(usn) << usn.error().describe();
  EXPECT_EQ(*usn, std::optional<std::uint64_t>(40));
  NamespaceRestorationV1 r = restoration();
  r.selected_undo_snapshot = test::op::seq(1);
  exec("UPDATE namespace_reservations SET selected_name='b.txt';");
  auto holds = restoration_facts_still_hold(store(), root, r);
  ASSERT_TRUE(holds) << holds.error().describe();
  EXPECT_TRUE(*holds);
  r.last_validated_usn = 39;
  auto other_usn = restoration_facts_still_hold(store(), root, r);
  ASSERT_TRUE(other_usn);
  EXPECT_FALSE(*other_usn);

  struct Case {
    const char* name;
    std::string sql;
  };
  const Case unproven[] = {
      {"link validated at another USN", "UPDATE platform_item_links SET last_validated_usn=39;"},
      {"entry no longer planned", "UPDATE local_observation_journal SET status='settled';"},
  };
  for (const Case& c : unproven) {
    SCOPED_TRACE(c.name);
    exec("SAVEPOINT change;" + c.sql);
    auto none = lookup_selected_undo_observation(store(), root, mutation);
    ASSERT_TRUE(none) << none.error().describe();
    EXPECT_FALSE(*none);
    exec("ROLLBACK TO change; RELEASE change;");
  }

  // Seen through the platform's callback, the rename needs the proposal the
  // user accepted for it.
  source_ = "cfapi";
  reset_with(test::direct_recipe("before_first_effect"));
  auto unproposed = lookup_selected_undo_observation(store(), root, mutation);
  ASSERT_TRUE(unproposed);
  EXPECT_FALSE(*unproposed);
  exec("INSERT INTO preoperation_proposals(root_key, proposal_id, callback_correlation_hash, event_id, "
       "local_object_id, sequence, proposal_kind, source_placement, destination_placement, decision_state, "
       "completion_state, operation_id, created_unix_ms, deadline_unix_ms) VALUES ('root-a', 'prop-1', "
       "zeroblob(32), 'e2', " + test::blob(32, 0xa1) + ", 2, 'rename', " + test::placement("a.txt") + ", " +
       test::placement("b.txt") + ", 'accepted', 'completed', 'rename-plan', 0, 1000);");
  auto proposed = lookup_selected_undo_observation(store(), root, mutation);
  ASSERT_TRUE(proposed) << proposed.error().describe();
  EXPECT_EQ(*proposed, std::optional<std::uint64_t>(40));
}

TEST_F(RestorationStage, a_one_step_rename_reaches_its_final_stage_once) {
  const auto root = test::as_root("root-a");
  auto done = advance_case_only_rename_stage(store(), root, step(true));
  ASSERT_TRUE(done) << done.error().describe();
  EXPECT_EQ(stored_context(), context(test::direct_recipe("after_final_effect")));
  // A second report of the same step no longer follows from the stage.
  auto again = advance_case_only_rename_stage(store(), root, step(true));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().journal_category, "stale_lease");
  EXPECT_EQ(stored_context(), context(test::direct_recipe("after_final_effect")));
}

TEST_F(RestorationStage, a_two_step_rename_passes_its_staging_name) {
  reset_with("{\"kind\":\"temporary_required\",\"temporary_component\":\"" +
             std::string(test::restoration_staging_name) + "\",\"stage\":\"before_first_effect\"}");
  const auto root = test::as_root("root-a");
  ASSERT_TRUE(advance_case_only_rename_stage(store(), root, step(false)));
  EXPECT_NE(stored_context().find("after_temporary_effect"), std::string::npos);
  ASSERT_TRUE(advance_case_only_rename_stage(store(), root, step(true)));
  EXPECT_NE(stored_context().find("after_final_effect"), std::string::npos);
}

TEST_F(RestorationStage, refusals_leave_the_context_as_it_was) {
  struct Case {
    const char* name;
    CaseOnlyRenameStep request;
    std::string sql;
    std::string_view category;
  };
  const auto with = [](auto change) {
    CaseOnlyRenameStep s = step(true);
    change(s);
    return s;
  };
  const Case cases[] = {
      {"temporary step of a one-step rename", step(false), "", "stale_lease"},
      {"another provider generation", with([](auto& s) { s.generations.provider = 9; }), "", "stale_lease"},
      {"another session generation", with([](auto& s) { s.generations.session = 9; }), "", "stale_lease"},
      {"another plan generation", with([](auto& s) { s.generations.plan = 9; }), "", "stale_lease"},
      {"another authority generation", with([](auto& s) { s.generations.root_authority = 9; }), "", "stale_lease"},
      {"another lease", with([](auto& s) { s.lease_generation = 4; }), "", "stale_lease"},
      {"another attempt", with([](auto& s) { s.attempt_number = 2; }), "", "stale_lease"},
      {"attempt blocked", step(true),
       "UPDATE operation_attempts SET state='blocked', failure_category='namespace_restoration_required' "
       "WHERE operation_id='restore-op-1';",
       "stale_lease"},
      {"facts changed", step(true), "DELETE FROM namespace_reservations;", "stale_lease"},
      {"lease beyond range", with([](auto& s) { s.lease_generation = std::uint64_t{1} << 63; }), "",
       "invalid_operation"},
  };
  const auto root = test::as_root("root-a");
  const std::string before = stored_context();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.sql);
    auto r = advance_case_only_rename_stage(store(), root, c.request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().journal_category, c.category);
    EXPECT_EQ(stored_context(), before);
    reset_with(test::direct_recipe("before_first_effect"));
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
