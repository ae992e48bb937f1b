#include "store/operation_store/journal_release.h"
#include "store/operation_store/journal_repeat.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/observations/placeholder_epoch_binding.h"
#include "model/operation/placeholder_guards.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_attempts.h"
#include "store/operation_store/journal_task.h"
#include "store/db/sql.h"
#include "support/checked_keys.h"
#include "support/temp_dir.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::TempDirTest;

constexpr std::string_view root = "root-a";

constexpr std::string_view seed_sql = R"sql(
INSERT INTO sync_roots(root_key) VALUES ('root-a');
INSERT INTO sync_scopes(root_key, scope_id, virtual_path, role) VALUES ('root-a', 'scope-1', '/', 'owner');
INSERT INTO sync_tree_items(root_key, item_id, parent_item_id, scope_id, kind, name, revision, modified_unix_ms,
  tombstone, owner_id, size, content_hash)
  VALUES ('root-a', 'item-1', NULL, 'scope-1', 'file', 'a.txt', 5, 0, 0, 1, 10, 'hash');
)sql";

OperationDefinition create_definition(const std::string& operation_id, const std::string& item_id,
                                      std::optional<std::uint64_t> epoch) {
  CreatePlaceholderTask t;
  t.placement = PlaceholderPlacementBinding{SerializedPlacement{PlacementPlatform::windows, "a.txt", "a.txt"}};
  t.logical_size = 10;
  OperationDefinitionParts p;
  p.operation_id = operation_id;
  p.idempotency_key = "key:" + operation_id;
  p.source_event_ids = {"remote-change:1"};
  p.affected_identities = {item_id};
  p.expected_revision = 5;
  p.intent = OperationIntent::create_placeholder;
  p.payload = OperationPayload{MetadataPayload{TaskPayload{t}}};
  p.guards = *create_placeholder_guards(PlaceholderMaterializationMode::create_if_missing, 5);
  auto built = build_operation_definition(std::move(p));
  if (!built) throw std::runtime_error("test definition refused");
  if (!epoch) return std::move(*built);
  auto bound = bind_task_payload_epoch(*built, *epoch);
  if (!bound) throw std::runtime_error("test definition not bindable");
  return std::move(*bound);
}

class JournalRelease : public TempDirTest {
 protected:
  void SetUp() override {
    auto opened = create_state_store_file(dir_.file("sync-state.sqlite"));
    ASSERT_TRUE(opened) << opened.error().describe();
    store_.emplace(std::move(*opened));
    exec(seed_sql);
  }

  sql::Connection& conn() { return store_->connection(); }
  void exec(std::string_view text) {
    auto r = conn().execute_batch(text);
    ASSERT_TRUE(r) << r.error().describe();
  }
  std::string text(const std::string& q) {
    auto v = conn().query_single_row(q, {}, [](const sql::Row& r) { return r.text(0); }, sql::Caching::uncached);
    return v ? *v : std::string("<none>");
  }
  static const RootKey& key() {
    static const RootKey k = test::as_root(root);
    return k;
  }

  void insert(const std::string& plan_id, const OperationDefinition& d) {
    // The journal writes only inside its caller's transaction.
    auto tx = conn().begin();
    ASSERT_TRUE(tx);
    auto r = insert_operation_task(*store_, test::as_root(root), plan_id, std::span(&d, 1));
    ASSERT_TRUE(r) << r.error().describe();
    ASSERT_TRUE(tx->commit());
  }
  // A raw task row: the journal functions under test read only its columns
  // and JSON paths.
  void raw_task(const std::string& id, const std::string& intent, const std::string& affected,
                const std::string& payload, int order) {
    exec("INSERT INTO operation_tasks VALUES ('root-a','" + id + "','plan-1',0,'" + intent + "','platform',"
         "'p4_background','[]','" + affected + "',5,'[]','" + payload + "','key:" + id + "'," +
         std::to_string(order) + ")");
  }
  void attempt(const std::string& id, int number, const std::string& state, const char* not_before = "NULL") {
    exec("INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state,not_before_unix_ms) VALUES "
         "('root-a','" + id + "'," + std::to_string(number) + ",'" + state + "'," + not_before + ")");
  }

  std::optional<StateStore> store_;
};

TEST_F(JournalRelease, finds_the_newest_bound_task_of_the_item) {
  auto none = latest_placeholder_materialization_task(*store_, key(), "item-1");
  ASSERT_TRUE(none) << none.error().describe();
  EXPECT_FALSE(*none);

  const auto older = create_definition("cp-old", "item-1", 1);
  const auto newer = create_definition("cp-new", "item-1", 2);
  insert("plan-1", older);
  insert("plan-2", newer);
  insert("plan-3", create_definition("cp-other-item", "item-2", 1));
  insert("plan-3", create_definition("cp-unbound", "item-1", std::nullopt));  // never planned against an epoch
  exec("UPDATE operation_attempts SET state='cancelled' WHERE operation_id='cp-new'");

  auto found = latest_placeholder_materialization_task(*store_, key(), "item-1");
  ASSERT_TRUE(found) << found.error().describe();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->definition, newer);
  EXPECT_EQ((*found)->latest_attempt_state, AttemptState::cancelled);
}

TEST_F(JournalRelease, a_stored_task_that_does_not_rebuild_is_invalid_stored_data) {
  raw_task("cp-broken", "create_placeholder", "[\"item-1\"]",
           R"({"payload":{"PlaceholderMaterialization":{"task":"None","binding":{"identity_generation":1}}},"guards":[]})",
           0);
  auto found = latest_placeholder_materialization_task(*store_, key(), "item-1");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().category, StoreErrorCategory::journal);
  EXPECT_EQ(found.error().journal_category, "invalid_stored_data");
}

TEST_F(JournalRelease, a_stored_placement_that_does_not_rebuild_is_invalid_stored_data) {
  insert("plan-1", create_definition("cp-a", "item-1", 1));
  // Task rows are immutable; the trigger is dropped to damage the stored placement.
  exec("DROP TRIGGER operation_tasks_immutable");
  const std::string stored = R"("relative_path":"a.txt","collision_key":"a.txt")";
  struct Case {
    const char* name;
    std::string placement;
  };
  const Case cases[] = {
      {"key of another name", R"("relative_path":"a.txt","collision_key":"b.txt")"},
      {"key not folded", R"("relative_path":"A.txt","collision_key":"A.txt")"},
      {"device name", R"("relative_path":"CON","collision_key":"con")"},
      {"empty component", R"("relative_path":"a//b","collision_key":"a//b")"},
  };
  auto swap_placement = [&](const std::string& from, const std::string& to) {
    exec("UPDATE operation_tasks SET payload=replace(payload,'" + from + "','" + to + "')");
    ASSERT_EQ(text("SELECT CASE WHEN instr(payload,'" + to + "')>0 THEN 'moved' END FROM operation_tasks"), "moved");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    swap_placement(stored, c.placement);
    auto found = latest_placeholder_materialization_task(*store_, key(), "item-1");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().journal_category, "invalid_stored_data") << found.error().describe();
    auto read = read_operation_task(*store_, test::as_root(root), test::as_operation("cp-a"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().category, StoreErrorCategory::invalid_stored_data) << read.error().describe();
    swap_placement(c.placement, stored);
  }
  auto repaired = latest_placeholder_materialization_task(*store_, key(), "item-1");
  ASSERT_TRUE(repaired && *repaired) << (repaired ? "none" : repaired.error().describe());
}

TEST_F(JournalRelease, only_an_unfinished_latest_attempt_passes_the_check) {
  struct Case {
    const char* state;
    bool unfinished;
  };
  const Case cases[] = {{"pending", true},          {"runnable", true},        {"running", true},
                        {"waiting_retry", true},    {"blocked", true},         {"succeeded", false},
                        {"terminal_failed", false}, {"cancelled", false}};
  raw_task("op", "create_placeholder", "[\"item-1\"]", "{}", 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    exec("DELETE FROM operation_attempts");
    attempt("op", 0, c.unfinished ? "succeeded" : "running");  // an older attempt never decides
    attempt("op", 1, c.state);
    auto r = require_unfinished_latest_attempt(*store_, key(), test::as_operation("op"));
    EXPECT_EQ(r.has_value(), c.unfinished);
    if (!r) EXPECT_EQ(r.error().journal_category, "invalid_transition");
  }
  exec("DELETE FROM operation_attempts");
  auto no_attempt = require_unfinished_latest_attempt(*store_, key(), test::as_operation("op"));
  ASSERT_FALSE(no_attempt);
  EXPECT_EQ(no_attempt.error().journal_category, "invalid_operation");
}

TEST_F(JournalRelease, cancels_the_unfinished_latest_placeholder_and_hydration_attempts_of_the_item) {
  const std::string create = R"({"payload":{"PlaceholderMaterialization":{"task":{"CreatePlaceholder":{"materialization_mode":"CreateIfMissing"}}}}})";
  const std::string bind = R"({"payload":{"PlaceholderMaterialization":{"task":{"CreatePlaceholder":{"materialization_mode":"BindExistingResident"}}}}})";
  raw_task("cp-live", "create_placeholder", "[\"item-1\"]", create, 0);
  attempt("cp-live", 0, "waiting_retry");
  attempt("cp-live", 1, "running");
  raw_task("hr-live", "hydrate_range", "[\"item-1\"]", "{}", 1);
  attempt("hr-live", 0, "pending", "123");
  raw_task("cp-done", "create_placeholder", "[\"item-1\"]", create, 2);
  attempt("cp-done", 0, "succeeded");
  raw_task("cp-other", "create_placeholder", "[\"item-2\"]", create, 3);
  attempt("cp-other", 0, "runnable");
  raw_task("cp-two", "create_placeholder", "[\"item-1\",\"item-2\"]", create, 4);
  attempt("cp-two", 0, "runnable");
  raw_task("up", "upsert_metadata", "[\"item-1\"]", "{}", 5);
  attempt("up", 0, "runnable");
  raw_task("cp-bind", "create_placeholder", "[\"item-1\"]", bind, 6);
  attempt("cp-bind", 0, "blocked");

  auto n = cancel_placeholder_hydration_attempts(*store_, key(), "item-1");
  ASSERT_TRUE(n) << n.error().describe();
  EXPECT_EQ(*n, 3);
  auto state = [&](const std::string& id, int number) {
    return text("SELECT state || '/' || IFNULL(failure_category,'-') || '/' || IFNULL(not_before_unix_ms,'-') "
                "FROM operation_attempts WHERE operation_id='" + id + "' AND attempt_number=" + std::to_string(number));
  };
  EXPECT_EQ(state("cp-live", 1), "cancelled/remote_metadata_invalidated/-");
  EXPECT_EQ(state("cp-live", 0), "waiting_retry/-/-");
  EXPECT_EQ(state("hr-live", 0), "cancelled/remote_metadata_invalidated/-");
  EXPECT_EQ(state("cp-bind", 0), "cancelled/remote_metadata_invalidated/-");
  EXPECT_EQ(state("cp-done", 0), "succeeded/-/-");
  EXPECT_EQ(state("cp-other", 0), "runnable/-/-");
  EXPECT_EQ(state("cp-two", 0), "runnable/-/-");
  EXPECT_EQ(state("up", 0), "runnable/-/-");
}

TEST_F(JournalRelease, a_resident_binding_survives_cancellation_while_the_item_is_tombstoned) {
  const std::string bind = R"({"payload":{"PlaceholderMaterialization":{"task":{"CreatePlaceholder":{"materialization_mode":"BindExistingResident"}}}}})";
  exec("UPDATE sync_tree_items SET tombstone=1 WHERE item_id='item-1'");
  raw_task("cp-bind", "create_placeholder", "[\"item-1\"]", bind, 0);
  attempt("cp-bind", 0, "runnable");
  raw_task("hr", "hydrate_range", "[\"item-1\"]", "{}", 1);
  attempt("hr", 0, "runnable");

  auto n = cancel_placeholder_hydration_attempts(*store_, key(), "item-1");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(text("SELECT state FROM operation_attempts WHERE operation_id='cp-bind'"), "runnable");
  EXPECT_EQ(text("SELECT state FROM operation_attempts WHERE operation_id='hr'"), "cancelled");
}

TEST_F(JournalRelease, an_operation_is_released_only_once_every_prerequisite_succeeded) {
  raw_task("first", "upsert_metadata", "[\"item-1\"]", "{}", 0);
  raw_task("second", "create_placeholder", "[\"item-1\"]", "{}", 1);
  exec("INSERT INTO operation_dependencies VALUES ('root-a','second','first')");
  attempt("first", 0, "running");
  attempt("second", 0, "pending");
  const auto second = test::as_operation("second");

  ASSERT_TRUE(release_operation_if_ready(*store_, key(), second));
  EXPECT_EQ(text("SELECT state FROM operation_attempts WHERE operation_id='second'"), "pending");
  auto early = release_operation(*store_, key(), second);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().journal_category, "invalid_transition");

  exec("UPDATE operation_attempts SET state='waiting_retry' WHERE operation_id='first';");
  attempt("first", 1, "succeeded");
  ASSERT_TRUE(release_operation_if_ready(*store_, key(), second));
  EXPECT_EQ(text("SELECT state FROM operation_attempts WHERE operation_id='second'"), "runnable");

  // Only a waiting attempt is released.
  auto again = release_operation(*store_, key(), second);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().journal_category, "invalid_transition");
}

TEST_F(JournalRelease, releasing_a_blocked_attempt_starts_its_retries_anew) {
  raw_task("op", "upsert_metadata", "[\"item-1\"]", "{}", 0);
  exec("INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state,lease_generation,retry_count,"
       "failure_category) VALUES ('root-a','op',0,'runnable',NULL,0,NULL),"
       "('root-a','op',1,'blocked',1,4,'reconcile_mutation')");
  ASSERT_TRUE(release_operation(*store_, key(), test::as_operation("op")));
  EXPECT_EQ(text("SELECT state || '/' || retry_count || '/' || IFNULL(failure_category,'-') FROM operation_attempts "
                 "WHERE operation_id='op' AND attempt_number=1"),
            "runnable/0/-");
  // A local plan is never released here.
  raw_task("plan", "reconcile_local_observation", "[\"item-1\"]", "{}", 1);
  attempt("plan", 0, "pending");
  auto plan = release_operation(*store_, key(), test::as_operation("plan"));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().journal_category, "invalid_transition");
  // Without an echo expectation no undo can have completed.
  auto undone = namespace_undo_completed(*store_, key(), test::as_operation("op"));
  ASSERT_TRUE(undone) << undone.error().describe();
  EXPECT_FALSE(*undone);
}

TEST_F(JournalRelease, a_remote_session_reset_cancels_placeholder_creations_only) {
  const std::string create = R"({"payload":{"PlaceholderMaterialization":{"task":{"CreatePlaceholder":{"materialization_mode":"CreateIfMissing"}}}}})";
  const std::string bind = R"({"payload":{"PlaceholderMaterialization":{"task":{"CreatePlaceholder":{"materialization_mode":"BindExistingResident"}}}}})";
  raw_task("cp", "create_placeholder", "[\"item-1\"]", create, 0);
  attempt("cp", 0, "runnable");
  raw_task("cp-none", "create_placeholder", "[\"item-2\"]", "{}", 1);
  attempt("cp-none", 0, "pending");
  raw_task("cp-bind", "create_placeholder", "[\"item-1\"]", bind, 2);
  attempt("cp-bind", 0, "runnable");
  raw_task("hr", "hydrate_range", "[\"item-1\"]", "{}", 3);
  attempt("hr", 0, "runnable");
  auto n = cancel_attempts_for_remote_session_reset(*store_, key());
  ASSERT_TRUE(n) << n.error().describe();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(text("SELECT group_concat(operation_id || ':' || state || ':' || IFNULL(failure_category,'-'), ',') "
                 "FROM (SELECT * FROM operation_attempts ORDER BY operation_id)"),
            "cp:cancelled:remote_session_reset,cp-bind:runnable:-,cp-none:cancelled:remote_session_reset,"
            "hr:runnable:-");
}

TEST_F(JournalRelease, bounded_identifiers_are_checked_before_use) {
  EXPECT_EQ(validate_bounded_identifier(" op ").value_or("<refused>"), " op ") << "kept exactly as given";
  EXPECT_TRUE(validate_bounded_identifier(std::string(1024, 'a')));
  for (const std::string& bad : {std::string(), std::string(" \t"), std::string(1025, 'a')}) {
    auto r = validate_bounded_identifier(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, StoreErrorCategory::journal);
    EXPECT_EQ(r.error().journal_category, "invalid_operation");
  }
}

// The placeholder of item-1 planned under link generation 2 at revision 5.
TEST_F(JournalRelease, a_bound_placeholder_task_is_repeated_by_its_unbound_replan_while_its_link_fits) {
  exec("INSERT INTO item_runtime_states(root_key, item_id, scope_id, applied_revision, remote_lifecycle, "
       "placeholder_presence, content_presence, local_mutation_state, pending_remote_action, conflict_state, "
       "pin_intent, platform_identity_generation) VALUES ('root-a', 'item-1', 'scope-1', 5, 'active', 'missing', "
       "'online_only', 'clean', 'none', 'none', 'unspecified', 2);"
       "INSERT INTO platform_item_links(root_key, item_id, scope_id, link_token, identity_generation, link_state) "
       "VALUES ('root-a', 'item-1', 'scope-1', zeroblob(32), 2, 'planned');");
  const auto bound = create_definition("cp-a", "item-1", 2);
  const auto unbound = create_definition("cp-a", "item-1", std::nullopt);
  insert("plan-1", bound);
  insert("plan-1", create_definition("cp-plain", "item-2", std::nullopt));
  EXPECT_EQ(load_placeholder_binding_generation(*store_, key(), test::as_operation("cp-a")).value(), 2u);
  EXPECT_EQ(load_placeholder_binding_generation(*store_, key(), test::as_operation("cp-plain")).value(), 0u);
  auto facts = placeholder_link_facts(*store_, key(), bound);
  ASSERT_TRUE(facts) << facts.error().describe();
  EXPECT_EQ(*facts, (PlaceholderLinkFacts{"planned", "missing"}));
  EXPECT_EQ(placeholder_link_facts(*store_, key(), unbound).value(), std::nullopt);  // not a materialisation
  EXPECT_TRUE(stored_operation_matches_definition(*store_, key(), bound).value());
  EXPECT_FALSE(stored_operation_matches_definition(*store_, key(), unbound).value());

  auto replan = [&]() {
    auto tx = conn().begin();
    EXPECT_TRUE(tx);
    return insert_operation_task(*store_, key(), "plan-2", std::span(&unbound, 1));
  };
  auto repeated = replan();
  ASSERT_TRUE(repeated) << repeated.error().describe();
  EXPECT_EQ(*repeated, (InsertOutcome{"cp-a", 0, 1}));

  exec("UPDATE platform_item_links SET link_state='present'; UPDATE item_runtime_states SET placeholder_presence='present'");
  EXPECT_EQ(placeholder_link_facts(*store_, key(), bound).value(), (PlaceholderLinkFacts{"present", "present"}));
  // A present link over a missing placeholder fits no revision of the task.
  exec("UPDATE item_runtime_states SET placeholder_presence='missing'");
  EXPECT_EQ(placeholder_link_facts(*store_, key(), bound).value(), std::nullopt);
  auto refused = replan();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().journal_category, "idempotency_fingerprint_mismatch");
}

TEST_F(JournalRelease, a_final_projection_never_journals_placeholder_creations) {
  exec("INSERT INTO task_plans (root_key, plan_id, plan_kind) VALUES ('root-a','final-1','final_projection')");
  const auto create = create_definition("cp-final", "item-1", std::nullopt);
  auto tx = conn().begin();
  ASSERT_TRUE(tx);
  auto skipped = insert_operation_task(*store_, key(), "final-1", std::span(&create, 1));
  ASSERT_TRUE(skipped) << skipped.error().describe();
  EXPECT_EQ(*skipped, (InsertOutcome{std::nullopt, 0, 0}));
  EXPECT_EQ(text("SELECT COUNT(*) || '' FROM operation_tasks"), "0");
  auto written = insert_operation_task(*store_, key(), "plan-1", std::span(&create, 1));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->inserted, 1u);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
