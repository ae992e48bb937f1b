#include "store/placeholders/link_identity_planning.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/operation/placeholder_guards.h"
#include "store/db/sql.h"
#include "support/checked_keys.h"
#include "support/placeholder_plan_rows.h"
#include "support/temp_dir.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_root;
using test::TempDir;
using test::TempDirTest;

constexpr std::string_view root = "root-a";

// Hands out 32-byte blocks 1,1,1… then 2,2,2… so each token is known; can be
// told to fail.
class CountingRandom : public RandomSource {
 public:
  std::expected<void, RandomSourceError> fill(std::span<std::uint8_t> out) override {
    ++calls;
    if (fail) return std::unexpected(RandomSourceError{"no entropy"});
    ++block;
    for (auto& b : out) b = block;
    return {};
  }
  int calls = 0;
  bool fail = false;
  std::uint8_t block = 0;
};

LinkToken token_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return LinkToken(bytes);
}

using test::placeholder_rows::create_definition;
using test::placeholder_rows::create_task;
using test::placeholder_rows::planned;
using test::placeholder_rows::registration_tag;
using test::placeholder_rows::seed_sql;

// The task a subtree cause at `position` produces for the item at `revision`:
// the position is stamped into its id and is its only cause.
PlannedPlaceholderTask subtree_planned(std::int64_t revision, std::int64_t position,
                                       std::string id_prefix = "create-item-1") {
  const std::string p = std::to_string(position);
  return PlannedPlaceholderTask{"plan-2",
                                create_definition(id_prefix + ":subtree:" + p, static_cast<std::uint64_t>(revision),
                                                  create_task(), {"remote-change:" + p}),
                                "scope-1", "item-1", revision};
}

// After the first plan of item-1 (epoch 1): its placeholder was created, then
// removed by a remote tombstone at revision 6 (the remove_same_link apply is
// committed and the link unbound), and a subtree brought the item back at
// revision 7 with placeholder position 9.
constexpr std::string_view removed_and_returned_sql = R"sql(
UPDATE operation_attempts SET state='succeeded' WHERE operation_id='create-item-1';
UPDATE platform_item_links SET link_state='unbound', platform_local_identity=zeroblob(32), last_validated_usn=40
  WHERE item_id='item-1';
UPDATE item_runtime_states SET applied_revision=6, remote_lifecycle='tombstoned' WHERE item_id='item-1';
DELETE FROM namespace_reservations WHERE reservation_owner_id='item-1';
INSERT INTO operation_tasks(root_key, operation_id, plan_id, generation, intent, executor_family, priority,
  source_event_ids, affected_identities, expected_revision, preconditions, payload, idempotency_key, created_order)
  VALUES ('root-a', 'remote-apply:4:tombstone:item-1', 'plan-1', 0, 'apply_remote_tombstone', 'platform',
          'p4_background', '["remote-change:4"]', '["item-1"]', 6, '[]', '{}', 'remote-apply:4:tombstone:item-1', 10);
INSERT INTO operation_attempts(root_key, operation_id, attempt_number, state)
  VALUES ('root-a', 'remote-apply:4:tombstone:item-1', 1, 'succeeded');
INSERT INTO remote_apply_checkpoints(root_key, operation_id, idempotency_key, attempt_number, item_id, revision,
  link_token, identity_generation, effect, expected_prior_presence, phase)
  SELECT 'root-a', 'remote-apply:4:tombstone:item-1', 'remote-apply:4:tombstone:item-1', 1, 'item-1', 6,
         link_token, 1, 'remove_same_link', 'online_only', 'writer_committed'
  FROM platform_item_links WHERE item_id='item-1';
UPDATE sync_tree_items SET revision=7 WHERE item_id='item-1';
INSERT INTO remote_item_causes(root_key, item_id, position, placeholder_position, placeholder_revision)
  VALUES ('root-a', 'item-1', 9, 9, 7);
)sql";

std::string describe(const sql::AnyValue& v) {
  struct {
    std::string operator()(sql::Null) const { return "NULL"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return std::to_string(d); }
    std::string operator()(const std::string& s) const { return "'" + s + "'"; }
    std::string operator()(const sql::Bytes& b) const { return "x" + std::to_string(b.size()) + ":" + std::string(b.begin(), b.end()); }
  } visit;
  return std::visit(visit, v);
}

// Every row of the tables planning touches, in key order.
std::string snapshot(sql::Connection& conn) {
  static constexpr std::string_view tables[] = {
      "SELECT * FROM platform_item_links ORDER BY root_key, item_id",
      "SELECT * FROM item_runtime_states ORDER BY root_key, item_id",
      "SELECT * FROM namespace_reservations ORDER BY root_key, scope_id, parent_identity, collision_key",
      "SELECT * FROM operation_tasks ORDER BY root_key, operation_id",
      "SELECT * FROM operation_attempts ORDER BY root_key, operation_id, attempt_number",
      "SELECT * FROM operation_dependencies ORDER BY root_key, operation_id, depends_on_operation_id",
  };
  std::string out;
  for (auto q : tables) {
    auto rows = conn.query_rows(q, {}, [](const sql::Row& r) -> sql::Result<std::string> {
      std::string line;
      for (int i = 0; i < r.column_count(); ++i) {
        auto v = r.value(i);
        if (!v) return std::unexpected(v.error());
        line += describe(*v) + "|";
      }
      return line;
    }, sql::Caching::uncached);
    if (!rows) return "snapshot failed: " + rows.error().describe();
    for (auto& l : *rows) out += l + "\n";
    out += "--\n";
  }
  return out;
}

class LinkIdentityPlanning : public TempDirTest {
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
  std::int64_t count(std::string_view q) {
    auto v = conn().query_i64(q, {}, sql::Caching::uncached);
    EXPECT_TRUE(v) << v.error().describe();
    return v ? *v : -1;
  }
  std::string text(std::string_view q) {
    auto v = conn().query_single_row(q, {}, [](const sql::Row& r) { return r.text(0); }, sql::Caching::uncached);
    EXPECT_TRUE(v) << v.error().describe();
    return v ? *v : std::string("<none>");
  }

  std::expected<PlaceholderMaterializationPlan, StoreError> plan(PlannedPlaceholderTask task = planned()) {
    return plan_placeholder_materialization(*store_, as_root(root), std::move(task), random_);
  }

  std::int64_t link_generation() { return count("SELECT identity_generation FROM platform_item_links WHERE item_id='item-1'"); }
  std::int64_t state_generation() {
    return count("SELECT platform_identity_generation FROM item_runtime_states WHERE item_id='item-1'");
  }

  std::optional<StateStore> store_;
  CountingRandom random_;
};

TEST_F(LinkIdentityPlanning, first_plan_creates_generation_one_with_a_fresh_token) {
  auto p = plan();
  ASSERT_TRUE(p) << p.error().describe();
  EXPECT_EQ(p->operation_id, "create-item-1");
  EXPECT_EQ(p->identity_generation, 1);
  EXPECT_EQ(p->registration_tag, registration_tag);
  EXPECT_EQ(p->link_token, token_of(1));
  EXPECT_EQ(random_.calls, 1);

  EXPECT_EQ(count("SELECT COUNT(*) FROM platform_item_links WHERE item_id='item-1' AND scope_id='scope-1' "
                  "AND link_state='planned' AND identity_generation=1 AND platform_local_identity IS NULL"),
            1);
  EXPECT_EQ(text("SELECT lower(hex(link_token)) FROM platform_item_links"), token_of(1).hex());
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_runtime_states WHERE item_id='item-1' AND applied_revision=5 "
                  "AND remote_lifecycle='active' AND placeholder_presence='missing' AND content_presence='online_only' "
                  "AND local_mutation_state='clean' AND conflict_state='none' AND platform_identity_generation=1"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM namespace_reservations WHERE scope_id='scope-1' AND parent_identity='folder-1' "
                  "AND collision_key='a.txt' AND reservation_owner_kind='item' AND reservation_owner_id='item-1' "
                  "AND selected_name='a.txt'"),
            1);
  // The stored task is the bound form carrying the epoch, and is ready to run.
  EXPECT_EQ(count("SELECT json_extract(payload,'$.payload.PlaceholderMaterialization.binding.identity_generation') "
                  "FROM operation_tasks WHERE operation_id='create-item-1'"),
            1);
  EXPECT_EQ(text("SELECT state FROM operation_attempts WHERE operation_id='create-item-1' AND attempt_number=0"),
            "runnable");
}

TEST_F(LinkIdentityPlanning, planning_the_same_task_again_keeps_link_token_and_epoch) {
  auto first = plan();
  ASSERT_TRUE(first) << first.error().describe();
  const std::string before = snapshot(conn());

  auto again = plan();
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(random_.calls, 1) << "an existing link never draws a new token";
  EXPECT_EQ(snapshot(conn()), before);
}

TEST_F(LinkIdentityPlanning, planning_a_finished_task_again_is_an_invalid_transition_and_changes_nothing) {
  ASSERT_TRUE(plan());
  exec("UPDATE operation_attempts SET state='succeeded' WHERE operation_id='create-item-1'");
  const std::string before = snapshot(conn());

  auto again = plan();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().category, StoreErrorCategory::journal);
  EXPECT_EQ(again.error().journal_category, "invalid_transition");
  EXPECT_EQ(snapshot(conn()), before);
}

TEST_F(LinkIdentityPlanning, a_moved_revision_advances_the_epoch_and_cancels_superseded_work) {
  ASSERT_TRUE(plan());
  // The remote tree moved on while the link was still only planned.
  exec("UPDATE sync_tree_items SET revision=6 WHERE item_id='item-1';"
       "UPDATE item_runtime_states SET pending_revision=6, pending_remote_action='metadata' WHERE item_id='item-1';");

  auto p = plan(planned("create-item-1-r6", 6));
  ASSERT_TRUE(p) << p.error().describe();
  EXPECT_EQ(p->identity_generation, 2);
  EXPECT_EQ(p->link_token, token_of(1)) << "the token never changes for the link";
  EXPECT_EQ(random_.calls, 1);
  EXPECT_EQ(link_generation(), 2);
  EXPECT_EQ(state_generation(), 2);
  EXPECT_EQ(text("SELECT state || '/' || failure_category FROM operation_attempts WHERE operation_id='create-item-1'"),
            "cancelled/remote_metadata_invalidated");
  EXPECT_EQ(count("SELECT json_extract(payload,'$.payload.PlaceholderMaterialization.binding.identity_generation') "
                  "FROM operation_tasks WHERE operation_id='create-item-1-r6'"),
            2);
  EXPECT_EQ(text("SELECT state FROM operation_attempts WHERE operation_id='create-item-1-r6'"), "runnable");
}

TEST_F(LinkIdentityPlanning, another_task_for_the_same_revision_waits_until_the_stored_one_is_cancelled) {
  ASSERT_TRUE(plan());
  const std::string before = snapshot(conn());
  auto live = plan(planned("create-item-1-other", 5));
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().category, StoreErrorCategory::invalid_input);
  EXPECT_EQ(snapshot(conn()), before);

  auto other_placeholder = plan(planned("create-item-1-other", 5, create_task("Docs/b.txt", "docs/b.txt")));
  ASSERT_FALSE(other_placeholder);
  EXPECT_EQ(other_placeholder.error().category, StoreErrorCategory::invalid_input);

  exec("UPDATE operation_attempts SET state='cancelled' WHERE operation_id='create-item-1'");
  auto p = plan(planned("create-item-1-other", 5));
  ASSERT_TRUE(p) << p.error().describe();
  EXPECT_EQ(p->identity_generation, 1) << "the same revision keeps the epoch";
  EXPECT_EQ(link_generation(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_tasks"), 2);
  EXPECT_EQ(text("SELECT state FROM operation_attempts WHERE operation_id='create-item-1-other'"), "runnable");
}

TEST_F(LinkIdentityPlanning, a_failed_commit_of_an_epoch_advance_keeps_the_old_epoch_and_a_retry_advances_once) {
  ASSERT_TRUE(plan());
  exec("UPDATE sync_tree_items SET revision=6 WHERE item_id='item-1';"
       "UPDATE item_runtime_states SET pending_revision=6, pending_remote_action='metadata' WHERE item_id='item-1';");
  const std::string before = snapshot(conn());

  conn().fail_next_commit_for_testing();
  auto failed = plan(planned("create-item-1-r6", 6));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().database.operation, StoreOperation::commit);
  EXPECT_EQ(snapshot(conn()), before) << "the old epoch and its task stay as they were";

  auto retried = plan(planned("create-item-1-r6", 6));
  ASSERT_TRUE(retried) << retried.error().describe();
  EXPECT_EQ(retried->identity_generation, 2);
  auto again = plan(planned("create-item-1-r6", 6));
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(again->identity_generation, 2) << "a repeated request does not advance the epoch again";
  EXPECT_EQ(link_generation(), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_tasks"), 2);
}

TEST_F(LinkIdentityPlanning, a_moved_revision_with_a_new_placement_is_refused_while_the_old_name_is_held) {
  ASSERT_TRUE(plan());
  exec("UPDATE sync_tree_items SET revision=6 WHERE item_id='item-1';"
       "UPDATE item_runtime_states SET pending_revision=6, pending_remote_action='metadata' WHERE item_id='item-1';");
  const std::string before = snapshot(conn());

  auto p = plan(planned("create-item-1-r6", 6, create_task("Docs/b.txt", "docs/b.txt")));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().category, StoreErrorCategory::invalid_input);
  EXPECT_EQ(snapshot(conn()), before);
}

TEST_F(LinkIdentityPlanning, a_removed_item_brought_back_by_a_subtree_is_replanned_under_the_next_epoch) {
  ASSERT_TRUE(plan());
  exec(removed_and_returned_sql);

  auto p = plan(subtree_planned(7, 9));
  ASSERT_TRUE(p) << p.error().describe();
  EXPECT_EQ(p->operation_id, "create-item-1:subtree:9");
  EXPECT_EQ(p->identity_generation, 2);
  EXPECT_EQ(p->link_token, token_of(1)) << "the link keeps its token";
  EXPECT_EQ(random_.calls, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM platform_item_links WHERE item_id='item-1' AND link_state='planned' "
                  "AND identity_generation=2 AND platform_local_identity IS NULL AND last_validated_usn IS NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_runtime_states WHERE item_id='item-1' AND remote_lifecycle='active' "
                  "AND platform_identity_generation=2"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM namespace_reservations WHERE reservation_owner_id='item-1' "
                  "AND parent_identity='folder-1' AND selected_name='a.txt'"),
            1);
  EXPECT_EQ(count("SELECT json_extract(payload,'$.payload.PlaceholderMaterialization.binding.identity_generation') "
                  "FROM operation_tasks WHERE operation_id='create-item-1:subtree:9'"),
            2);
  EXPECT_EQ(text("SELECT state FROM operation_attempts WHERE operation_id='create-item-1:subtree:9'"), "runnable");
}

TEST_F(LinkIdentityPlanning, a_removed_item_is_refused_unchanged_unless_its_subtree_cause_allows_the_link) {
  struct Case {
    const char* name;
    const char* setup;
    std::int64_t position;
  };
  const Case cases[] = {
      {"task of another position", "", 10},
      {"cause at another position", "UPDATE remote_item_causes SET placeholder_position=10", 9},
      {"removal only acknowledged", "UPDATE remote_apply_checkpoints SET phase='platform_acknowledged'", 9},
      {"removal under another epoch", "UPDATE remote_apply_checkpoints SET identity_generation=2", 9},
      {"item still held by a resident bind",
       "INSERT INTO operation_tasks(root_key, operation_id, plan_id, generation, intent, executor_family, priority, "
       "source_event_ids, affected_identities, expected_revision, preconditions, payload, idempotency_key, "
       "created_order) VALUES ('root-a', 'bind-item-1', 'plan-1', 0, 'create_placeholder', 'platform', "
       "'p4_background', '[]', '[\"item-1\"]', 7, '[]', "
       "'{\"payload\":{\"Metadata\":{\"CreatePlaceholder\":{\"materialization_mode\":\"BindExistingResident\"}}}}', "
       "'key-bind-item-1', 11);"
       "INSERT INTO operation_attempts(root_key, operation_id, attempt_number, state) "
       "VALUES ('root-a', 'bind-item-1', 0, 'succeeded'), ('root-a', 'bind-item-1', 1, 'waiting_retry');",
       9},
      {"earlier placeholder task still running",
       "UPDATE operation_attempts SET state='running' WHERE operation_id='create-item-1'", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto opened = create_state_store_file(dir.file("sync-state.sqlite"));
    ASSERT_TRUE(opened);
    store_.emplace(std::move(*opened));
    exec(seed_sql);
    ASSERT_TRUE(plan());
    exec(removed_and_returned_sql);
    if (*c.setup) exec(c.setup);
    const std::string before = snapshot(conn());

    auto p = plan(subtree_planned(7, c.position));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().category, StoreErrorCategory::invalid_input) << p.error().describe();
    EXPECT_EQ(snapshot(conn()), before);
    store_.reset();
  }
}

TEST_F(LinkIdentityPlanning, links_that_may_not_be_replanned_are_refused_unchanged) {
  struct Case {
    const char* name;
    const char* setup;
  };
  const Case cases[] = {
      {"unbound without a cause", "UPDATE platform_item_links SET link_state='unbound' WHERE item_id='item-1'"},
      {"unbound with a cause for another revision",
       "UPDATE platform_item_links SET link_state='unbound' WHERE item_id='item-1';"
       "INSERT INTO remote_item_causes(root_key,item_id,position,placeholder_position,placeholder_revision) "
       "VALUES ('root-a','item-1',3,3,4);"},
      {"present", "UPDATE platform_item_links SET link_state='present', platform_local_identity=zeroblob(32), "
                  "last_validated_usn=1 WHERE item_id='item-1'"},
      {"state at another epoch", "UPDATE item_runtime_states SET platform_identity_generation=3 WHERE item_id='item-1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto opened = create_state_store_file(dir.file("sync-state.sqlite"));
    ASSERT_TRUE(opened);
    store_.emplace(std::move(*opened));
    exec(seed_sql);
    ASSERT_TRUE(plan());
    exec(c.setup);
    const std::string before = snapshot(conn());

    auto p = plan(planned("create-item-1-again", 5));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().category, StoreErrorCategory::invalid_input) << p.error().describe();
    EXPECT_EQ(snapshot(conn()), before);
    store_.reset();
  }
}

TEST_F(LinkIdentityPlanning, requests_that_no_longer_match_the_store_are_refused_unchanged) {
  struct Case {
    const char* name;
    const char* setup;
    std::string root_key;
    std::int64_t revision;
    StoreErrorCategory category;
  };
  const Case cases[] = {
      {"blank root key", "", "  ", 5, StoreErrorCategory::invalid_input},
      {"negative revision", "", "root-a", -1, StoreErrorCategory::invalid_input},
      {"tombstoned item", "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='item-1'", "root-a", 5,
       StoreErrorCategory::invalid_input},
      {"item at another revision", "UPDATE sync_tree_items SET revision=6 WHERE item_id='item-1'", "root-a", 5,
       StoreErrorCategory::invalid_input},
      {"item without parent", "UPDATE sync_tree_items SET parent_item_id=NULL WHERE item_id='item-1'", "root-a", 5,
       StoreErrorCategory::invalid_input},
      {"item gone", "DELETE FROM sync_tree_items WHERE item_id='item-1'", "root-a", 5,
       StoreErrorCategory::invalid_input},
      {"unknown root", "", "root-b", 5, StoreErrorCategory::invalid_input},
      {"no platform registration", "DELETE FROM sync_root_platforms", "root-a", 5, StoreErrorCategory::invalid_input},
      {"registration of another provider version",
       "UPDATE sync_root_platforms SET provider_registration_version=2", "root-a", 5,
       StoreErrorCategory::invalid_stored_data},
      {"registration on another platform", "UPDATE sync_root_platforms SET platform='macos'", "root-a", 5,
       StoreErrorCategory::invalid_stored_data},
      {"32-byte registration tag",
       "PRAGMA ignore_check_constraints=ON; UPDATE sync_root_platforms SET registration_tag=zeroblob(32); "
       "PRAGMA ignore_check_constraints=OFF;",
       "root-a", 5, StoreErrorCategory::invalid_stored_data},
      {"active authority of another registration",
       "INSERT INTO root_authority_generations VALUES ('root-a', 2, zeroblob(32), zeroblob(32), zeroblob(32), "
       "zeroblob(32), zeroblob(16), 1, 2); UPDATE root_authority_state SET active_authority_generation=2;",
       "root-a", 5, StoreErrorCategory::invalid_input},
      {"retired authority", "UPDATE root_authority_state SET active_authority_generation=NULL", "root-a", 5,
       StoreErrorCategory::invalid_input},
      {"name held by another item",
       "INSERT INTO namespace_reservations(root_key,scope_id,parent_identity,collision_key,reservation_owner_kind,"
       "reservation_owner_id,selected_name) VALUES ('root-a','scope-1','folder-1','a.txt','item','item-2','A.txt')",
       "root-a", 5, StoreErrorCategory::invalid_input},
      {"runtime state without a link",
       "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
       "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent) "
       "VALUES ('root-a','item-1','scope-1',4,'active','missing','online_only','clean','none','none','unspecified')",
       "root-a", 5, StoreErrorCategory::invalid_input},
  };
  int refused_keys = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A blank root key never reaches the store: its factory refuses it.
    const auto root_key = RootKey::from(c.root_key);
    if (!root_key) {
      ++refused_keys;
      continue;
    }
    TempDir dir;
    auto opened = create_state_store_file(dir.file("sync-state.sqlite"));
    ASSERT_TRUE(opened);
    store_.emplace(std::move(*opened));
    exec(seed_sql);
    if (*c.setup) exec(c.setup);
    const std::string before = snapshot(conn());

    auto p = plan_placeholder_materialization(*store_, *root_key, planned("create-item-1", c.revision), random_);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().category, c.category) << p.error().describe();
    EXPECT_EQ(snapshot(conn()), before);
    EXPECT_FALSE(conn().in_transaction());
    store_.reset();
  }
  EXPECT_EQ(refused_keys, 1);
}

TEST_F(LinkIdentityPlanning, a_task_that_is_not_a_placeholder_creation_is_refused) {
  OperationDefinitionParts p;
  p.operation_id = "upsert-item-1";
  p.idempotency_key = "key:upsert-item-1";
  p.source_event_ids = {"remote-change:1"};
  p.affected_identities = {"item-1"};
  p.intent = OperationIntent::upsert_metadata;
  p.payload = OperationPayload{MetadataPayload{}};
  auto def = build_operation_definition(std::move(p));
  ASSERT_TRUE(def);
  const std::string before = snapshot(conn());
  auto r = plan(PlannedPlaceholderTask{"plan-1", std::move(*def), "scope-1", "item-1", 5});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input);
  EXPECT_EQ(snapshot(conn()), before);
}

TEST_F(LinkIdentityPlanning, a_failing_random_source_is_unavailable_and_writes_nothing) {
  random_.fail = true;
  const std::string before = snapshot(conn());
  auto p = plan();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().category, StoreErrorCategory::unavailable);
  EXPECT_EQ(snapshot(conn()), before);
}

// The commit is the only step boundary a crash can fall on: every earlier
// step runs inside the one transaction.
TEST_F(LinkIdentityPlanning, a_failed_commit_leaves_nothing_and_a_retry_plans_exactly_once) {
  conn().fail_next_commit_for_testing();
  auto failed = plan();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().category, StoreErrorCategory::database);
  EXPECT_EQ(failed.error().database.operation, StoreOperation::commit);
  EXPECT_FALSE(conn().in_transaction());

  // Reopened with a plain connection: the store's open-time checks want a
  // root registry document that this fixture does not write.
  store_.reset();
  {
    auto raw = sql::Connection::open(dir_.file("sync-state.sqlite"), sql::OpenMode::read_write);
    ASSERT_TRUE(raw);
    for (auto table : {"platform_item_links", "item_runtime_states", "namespace_reservations", "operation_tasks",
                       "operation_attempts"}) {
      SCOPED_TRACE(table);
      auto n = raw->query_i64(std::string("SELECT COUNT(*) FROM ") + table, {}, sql::Caching::uncached);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, 0);
    }
    auto reopened_store = StateStore(std::move(*raw), 0, std::make_shared<StoreChangeCounter>(), os_random_source());
    store_.emplace(std::move(reopened_store));
  }

  auto retried = plan();
  ASSERT_TRUE(retried) << retried.error().describe();
  EXPECT_EQ(retried->identity_generation, 1);
  EXPECT_EQ(retried->link_token, token_of(2)) << "the failed attempt's token was never stored";
  EXPECT_EQ(count("SELECT COUNT(*) FROM platform_item_links"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_tasks"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_attempts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM namespace_reservations"), 1);

  auto again = plan();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *retried);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_tasks"), 1);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
