#include "store/reservations/tombstone_removal_guard.h"

#include <gtest/gtest.h>

#include <string>

#include "store/db/sql.h"
#include "support/checked_keys.h"
#include "support/removed_item_fixture.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_root;
namespace fixture = test::removed_item;

class TombstoneRemovalGuard : public fixture::StoreTest {
 protected:
  std::expected<bool, StoreError> reusable(std::string_view scope = fixture::scope,
                                           std::int64_t generation = fixture::link_generation,
                                           std::int64_t revision = fixture::removed_at) {
    return tombstoned_placeholder_link_reusable(store(), as_root(fixture::root), fixture::item, scope, generation,
                                                revision);
  }
};

TEST_F(TombstoneRemovalGuard, a_fully_committed_removal_makes_the_link_reusable) {
  auto r = reusable();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_TRUE(*r);
}

TEST_F(TombstoneRemovalGuard, each_missing_fact_of_the_removal_keeps_the_link) {
  struct Case {
    const char* name;
    std::string setup;
    std::string scope = std::string(fixture::scope);
    std::int64_t generation = fixture::link_generation;
    std::int64_t revision = fixture::removed_at;
  };
  const std::string other_apply = "remote-apply:8:placement:item-1";
  const Case cases[] = {
      {"state still active", "UPDATE item_runtime_states SET remote_lifecycle='active'"},
      {"placeholder present", "UPDATE item_runtime_states SET placeholder_presence='present'"},
      {"local change pending",
       "UPDATE item_runtime_states SET local_mutation_state='dirty', base_revision=5, base_content_version=1, "
       "base_content_fingerprint='fp', local_change_sequence=1"},
      {"conflict open",
       "UPDATE item_runtime_states SET conflict_state='detected', pending_remote_action='metadata', "
       "pending_revision=7"},
      {"state at another generation", "UPDATE item_runtime_states SET platform_identity_generation=3"},
      {"link at another generation", "UPDATE platform_item_links SET identity_generation=3"},
      {"link planned again", "UPDATE platform_item_links SET link_state='planned'"},
      {"link present", "UPDATE platform_item_links SET link_state='present'"},
      {"asked for another scope", "", "scope-2"},
      {"asked for another generation", "", std::string(fixture::scope), 3},
      {"asked for another revision", "", std::string(fixture::scope), fixture::link_generation, 6},
      {"apply of another effect", "UPDATE remote_apply_checkpoints SET effect='relocate_same_link'"},
      {"apply for another token", "UPDATE remote_apply_checkpoints SET link_token=" + test::blob(32, 0x33)},
      {"apply only acknowledged", "UPDATE remote_apply_checkpoints SET phase='platform_acknowledged'"},
      {"apply ended with a disposition",
       "UPDATE remote_apply_checkpoints SET terminal_disposition='superseded_newer_revision'"},
      {"apply's attempt not succeeded", "UPDATE operation_attempts SET state='running'"},
      {"a present local object", fixture::local_object_sql(1, "present")},
      {"a missing local object", fixture::local_object_sql(1, "missing")},
      {"another apply of the item unfinished",
       test::mutation_task_row("root-a", other_apply) + ";" +
           "INSERT INTO operation_attempts(root_key, operation_id, attempt_number, state) VALUES ('root-a', '" +
           other_apply + "', 1, 'succeeded');" +
           "INSERT INTO remote_apply_checkpoints(root_key, operation_id, idempotency_key, attempt_number, item_id, "
           "revision, link_token, identity_generation, effect, expected_prior_presence, phase) VALUES ('root-a', '" +
           other_apply + "', '" + other_apply + "', 1, 'item-1', 8, " + fixture::token_blob() +
           ", 2, 'relocate_same_link', 'online_only', 'effect_started');"},
      {"placeholder task pending", fixture::platform_task_sql("create-1", "create_placeholder", "", {"pending"})},
      {"placeholder task runnable", fixture::platform_task_sql("create-1", "create_placeholder", "", {"runnable"})},
      {"placeholder task running", fixture::platform_task_sql("create-1", "create_placeholder", "", {"running"})},
      {"placeholder task waiting to retry",
       fixture::platform_task_sql("create-1", "create_placeholder", "", {"succeeded", "waiting_retry"})},
      {"placeholder task blocked", fixture::platform_task_sql("create-1", "create_placeholder", "", {"blocked"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    exec(c.setup);
    auto r = reusable(c.scope, c.generation, c.revision);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_FALSE(*r);
  }
}

TEST_F(TombstoneRemovalGuard, settled_leftovers_do_not_keep_the_link) {
  const std::string other_apply = "remote-apply:8:placement:item-1";
  struct Case {
    const char* name;
    std::string setup;
  };
  const Case cases[] = {
      {"a replaced local object", fixture::local_object_sql(1, "replaced")},
      {"another apply ended with a disposition",
       test::mutation_task_row("root-a", other_apply) + ";" +
           "INSERT INTO operation_attempts(root_key, operation_id, attempt_number, state) VALUES ('root-a', '" +
           other_apply + "', 1, 'cancelled');" +
           "INSERT INTO remote_apply_checkpoints(root_key, operation_id, idempotency_key, attempt_number, item_id, "
           "revision, link_token, identity_generation, effect, expected_prior_presence, phase, "
           "terminal_disposition) VALUES ('root-a', '" +
           other_apply + "', '" + other_apply + "', 1, 'item-1', 8, " + fixture::token_blob() +
           ", 2, 'relocate_same_link', 'online_only', 'effect_started', 'blocked_mismatch');"},
      {"placeholder task finished after a failure",
       fixture::platform_task_sql("create-1", "create_placeholder", "", {"terminal_failed", "succeeded"})},
      {"placeholder task cancelled", fixture::platform_task_sql("create-1", "create_placeholder", "", {"cancelled"})},
      {"pending platform task of several items",
       fixture::platform_task_sql("create-1", "create_placeholder", "", {"pending"}, "[\"item-1\",\"item-2\"]")},
      {"pending task of another family",
       "INSERT INTO operation_tasks(root_key, operation_id, plan_id, generation, intent, executor_family, priority, "
       "source_event_ids, affected_identities, expected_revision, preconditions, payload, idempotency_key, "
       "created_order) VALUES ('root-a', 'hydrate-1', 'plan-1', 0, 'hydrate_range', 'transfer', 'p1_interactive', "
       "'[]', '[\"item-1\"]', 7, '[]', '{}', 'key-hydrate-1', 2);"
       "INSERT INTO operation_attempts(root_key, operation_id, attempt_number, state) "
       "VALUES ('root-a', 'hydrate-1', 0, 'running');"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    exec(c.setup);
    auto r = reusable();
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_TRUE(*r);
  }
}

// The platform-task probe is tied to its index by name; without the index
// the question cannot be asked at all, and that is a failure, not a no.
TEST_F(TombstoneRemovalGuard, a_schema_without_the_item_task_index_is_a_load_failure) {
  exec("DROP INDEX subtree_operation_item_idx");
  auto r = reusable();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category, StoreErrorCategory::database);
  EXPECT_EQ(r.error().database.operation, StoreOperation::load);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
