#include "store/placeholders/effect_authorization.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "store/db/sql.h"
#include "store/placeholders/creation_commit.h"
#include "store/placeholders/link_identity_planning.h"
#include "support/checked_keys.h"
#include "support/placeholder_plan_rows.h"
#include "support/schema_db.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_operation;
using test::as_root;
using test::placeholder_rows::create_task;
using test::placeholder_rows::planned;
using test::placeholder_rows::seed_sql;

using test::placeholder_rows::authorization_token;

// Three files in one folder, each with a planned create_placeholder operation
// (create-1 … create-3) ready to run.
class PlaceholderEffectAuthorizationTest : public test::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    exec(seed_sql);
    exec("INSERT INTO sync_tree_items(root_key, item_id, parent_item_id, scope_id, kind, name, revision,"
         " modified_unix_ms, tombstone, owner_id, size, content_hash)"
         " VALUES ('root-a', 'item-2', 'folder-1', 'scope-1', 'file', 'b.txt', 5, 0, 0, 1, 10, 'hash'),"
         "        ('root-a', 'item-3', 'folder-1', 'scope-1', 'file', 'c.txt', 5, 0, 0, 1, 10, 'hash')");
    const char* names[] = {"a", "b", "c"};
    for (int i = 1; i <= 3; ++i) {
      const std::string n = names[i - 1];
      auto p = plan_placeholder_materialization(
          *store_, as_root("root-a"),
          planned("create-" + std::to_string(i), 5, create_task("Docs/" + n + ".txt", "docs/" + n + ".txt"),
                  "item-" + std::to_string(i)),
          store_->random());
      ASSERT_TRUE(p) << p.error().describe();
    }
  }

  std::string states() {
    return text("SELECT group_concat(operation_id || '=' || state, ' ') FROM (SELECT operation_id, state FROM"
                " operation_attempts AS a WHERE attempt_number=(SELECT max(attempt_number) FROM operation_attempts"
                " WHERE operation_id=a.operation_id) ORDER BY operation_id)");
  }
  std::string authorization() {
    return text("SELECT coalesce((SELECT hex(substr(authorization_token, 1, 1)) || ' ' || operation_ids_json"
                " FROM placeholder_effect_authorizations WHERE root_key='root-a'), 'none')");
  }

  std::expected<std::optional<PlaceholderEffectBatch>, StoreError> authorize(
      std::vector<std::string> ids, std::uint8_t token = 0x11, std::uint64_t plan_generation = 3,
      std::optional<ScanState> scan = std::nullopt) {
    std::vector<OperationId> checked;
    for (const auto& id : ids) checked.push_back(as_operation(id));
    return authorize_placeholder_effects(*store_, as_root("root-a"), checked, plan_generation, 9, 1000,
                                         authorization_token(token), scan);
  }

};

TEST_F(PlaceholderEffectAuthorizationTest, a_batch_leases_its_operations_and_records_them_by_operation) {
  auto batch = authorize({"create-3", "create-1", "create-2"});
  ASSERT_TRUE(batch) << batch.error().describe();
  ASSERT_TRUE(*batch);
  EXPECT_EQ((*batch)->plan_generation, 3u);
  EXPECT_EQ((*batch)->provider_generation, 9u);
  std::vector<std::string> ids;
  for (const auto& e : (*batch)->effects) {
    ids.push_back(e.operation_id);
    EXPECT_EQ(e.expected_revision, 5u);
    EXPECT_EQ(e.identity_generation, 1);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"create-1", "create-2", "create-3"}));
  EXPECT_EQ(states(), "create-1=running create-2=running create-3=running");
  EXPECT_EQ(authorization(), R"(11 ["create-1","create-2","create-3"])");

  // While the batch runs, another authorization changes nothing.
  const std::string before = test::image(conn());
  auto again = authorize({"create-1"}, 0x22);
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_FALSE(*again);
  EXPECT_EQ(test::image(conn()), before);
}

TEST_F(PlaceholderEffectAuthorizationTest, the_walk_stops_at_the_first_operation_that_may_not_start) {
  exec("UPDATE operation_attempts SET state='blocked', failure_category='download_traffic_blocked'"
       " WHERE operation_id='create-2'");
  auto batch = authorize({"create-1", "create-2", "create-3"});
  ASSERT_TRUE(batch) << batch.error().describe();
  ASSERT_TRUE(*batch);
  ASSERT_EQ((*batch)->effects.size(), 1u);
  EXPECT_EQ((*batch)->effects[0].operation_id, "create-1");
  EXPECT_EQ(authorization(), R"(11 ["create-1"])");
  EXPECT_EQ(states(), "create-1=running create-2=blocked create-3=runnable");
}

TEST_F(PlaceholderEffectAuthorizationTest, nothing_to_lease_answers_none_and_the_old_authorization_is_gone) {
  exec("INSERT INTO placeholder_effect_authorizations(root_key, authorization_token, operation_ids_json,"
       " plan_generation, provider_generation, state) VALUES ('root-a', zeroblob(32), '[\"create-9\"]', 1, 1,"
       " 'authorized');"
       "UPDATE operation_attempts SET state='blocked', failure_category='download_traffic_blocked'"
       " WHERE operation_id='create-1'");
  auto batch = authorize({"create-1", "create-2"});
  ASSERT_TRUE(batch) << batch.error().describe();
  EXPECT_FALSE(*batch);
  EXPECT_EQ(authorization(), "none");
  EXPECT_EQ(states(), "create-1=blocked create-2=runnable create-3=runnable");
}

TEST_F(PlaceholderEffectAuthorizationTest, malformed_requests_are_refused_before_any_statement) {
  std::vector<std::string> too_many;
  for (int i = 0; i < 513; ++i) too_many.push_back("create-" + std::to_string(i));
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::uint64_t plan_generation;
  };
  const Case cases[] = {{"no operations", {}, 3}, {"513 operations", too_many, 3}, {"plan generation 0", {"create-1"}, 0}};
  const std::string before = test::image(conn());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = authorize(c.ids, 0x11, c.plan_generation);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input);
    EXPECT_EQ(test::image(conn()), before);
  }
}

TEST_F(PlaceholderEffectAuthorizationTest, discarding_interrupts_the_running_batch_and_drops_it) {
  ASSERT_TRUE(authorize({"create-1", "create-2"}));
  ASSERT_TRUE(discard_placeholder_effect_authorization(*store_, as_root("root-a"), authorization_token(0x11)));
  EXPECT_EQ(authorization(), "none");
  EXPECT_EQ(states(), "create-1=waiting_retry create-2=waiting_retry create-3=runnable");
  EXPECT_EQ(text("SELECT group_concat(DISTINCT failure_category) FROM operation_attempts WHERE state='waiting_retry'"),
            "interrupted");

  // An unknown token finds nothing to drop.
  const std::string before = test::image(conn());
  ASSERT_TRUE(discard_placeholder_effect_authorization(*store_, as_root("root-a"), authorization_token(0x44)));
  EXPECT_EQ(test::image(conn()), before);
}

TEST_F(PlaceholderEffectAuthorizationTest, an_authorized_batch_is_committed_by_its_token) {
  auto batch = authorize({"create-1"});
  ASSERT_TRUE(batch && *batch);
  const PlaceholderEffect& effect = (*batch)->effects[0];
  std::array<std::uint8_t, 32> key{'V', 'L', 'W', 'K', 1, 1, 0, 0, 9};
  CreatedPlaceholderObjectFacts facts;
  std::string placement = test::placement("a.txt");
  facts.placement = placement.substr(1, placement.size() - 2);
  facts.event_id = "created";
  const PlaceholderCreationResult entry{as_operation("create-1"),
                                        effect.item_id,
                                        effect.link_token,
                                        effect.identity_generation,
                                        static_cast<std::int64_t>(effect.lease_generation),
                                        static_cast<std::int64_t>(effect.expected_revision),
                                        placeholder_result_with_identity,
                                        PlatformKey(key),
                                        5,
                                        std::nullopt,
                                        facts};
  auto committed = commit_placeholder_effect_authorization(*store_, as_root("root-a"), authorization_token(0x11),
                                                           std::span<const PlaceholderCreationResult>(&entry, 1));
  ASSERT_TRUE(committed) << committed.error().describe();
  EXPECT_EQ(*committed, std::vector<PlaceholderCommitOutcome>{PlaceholderCommitOutcome::Committed});
  EXPECT_EQ(authorization(), "none");
  EXPECT_EQ(states(), "create-1=succeeded create-2=runnable create-3=runnable");
}

TEST_F(PlaceholderEffectAuthorizationTest, revoking_needs_the_current_authorization_and_then_releases_its_work) {
  exec("INSERT INTO task_plans(root_key, plan_id, generation) VALUES ('root-a', 'plan-1', 3)");
  const std::vector<OperationId> ids{as_operation("create-1"), as_operation("create-2")};
  auto batch = authorize_placeholder_effects(*store_, as_root("root-a"), ids, 3, 1, 1000, authorization_token(0x11),
                                             std::nullopt);
  ASSERT_TRUE(batch && *batch);
  const std::string item_names =
      "SELECT group_concat(reservation_owner_id, ' ') FROM (SELECT reservation_owner_id FROM namespace_reservations"
      " WHERE reservation_owner_kind='item' ORDER BY 1)";
  ASSERT_EQ(text(item_names), "item-1 item-2 item-3");

  struct Case {
    const char* name;
    std::string change;
    std::string undo;
    std::uint8_t token = 0x11;
  };
  const Case cases[] = {
      {"another token", "", "", 0x44},
      {"a newer plan", "UPDATE task_plans SET generation=4", "UPDATE task_plans SET generation=3"},
      {"another provider registration", "UPDATE sync_root_platforms SET provider_registration_version=2",
       "UPDATE sync_root_platforms SET provider_registration_version=1"},
      {"another provider under the active authority", "UPDATE root_authority_generations SET provider_version=2",
       "UPDATE root_authority_generations SET provider_version=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.change.empty()) exec(c.change);
    const std::string before = test::image(conn());
    auto revoked = revoke_placeholder_effect_authorization(*store_, as_root("root-a"), authorization_token(c.token));
    ASSERT_TRUE(revoked) << revoked.error().describe();
    EXPECT_FALSE(*revoked);
    EXPECT_EQ(test::image(conn()), before);
    if (!c.undo.empty()) exec(c.undo);
  }

  auto revoked = revoke_placeholder_effect_authorization(*store_, as_root("root-a"), authorization_token(0x11));
  ASSERT_TRUE(revoked) << revoked.error().describe();
  EXPECT_TRUE(*revoked);
  EXPECT_EQ(authorization(), "none");
  EXPECT_EQ(states(), "create-1=waiting_retry create-2=waiting_retry create-3=runnable");
  EXPECT_EQ(text(item_names), "item-3");
}

TEST_F(PlaceholderEffectAuthorizationTest, revoking_an_authorization_whose_list_does_not_read_changes_nothing) {
  exec("INSERT INTO task_plans(root_key, plan_id, generation) VALUES ('root-a', 'plan-1', 3)");
  struct Case {
    const char* name;
    const char* list;
  };
  const Case cases[] = {{"an empty list", "[]"}, {"a number", "[7]"}, {"an operation of no placeholder", "[\"other\"]"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM placeholder_effect_authorizations; INSERT INTO placeholder_effect_authorizations(root_key,"
         " authorization_token, operation_ids_json, plan_generation, provider_generation, state)"
         " VALUES ('root-a', zeroblob(32), '" + std::string(c.list) + "', 3, 1, 'authorized')");
    const std::string before = test::image(conn());
    auto revoked = revoke_placeholder_effect_authorization(*store_, as_root("root-a"), authorization_token(0));
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().category, StoreErrorCategory::invalid_stored_data);
    EXPECT_EQ(test::image(conn()), before);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
