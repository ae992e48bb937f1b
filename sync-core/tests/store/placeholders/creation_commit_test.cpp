#include "store/placeholders/creation_commit.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "store/operation_store/journal_remote_apply_lease.h"
#include "store/db/sql.h"
#include "store/db/store_transaction.h"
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
using test::placeholder_rows::seed_sql;

using test::placeholder_rows::authorization_token;
using test::placeholder_rows::file_platform_key;

CreatedPlaceholderObjectFacts object_facts() {
  CreatedPlaceholderObjectFacts f;
  f.creation_evidence = 11;
  f.journal_id = {1, 2, 3, 4, 5, 6, 7, 8};
  std::string literal = test::placement("a.txt");
  f.placement = literal.substr(1, literal.size() - 2);
  f.size = 10;
  f.modified_100ns = 22;
  f.event_id = "placeholder-created:item-1";
  f.event_unix_ms = 1000;
  return f;
}

// item-1 planned at revision 5 (link epoch 1, "planned"), its create_placeholder
// attempt leased and running, and the root's authorization of that one
// operation under token 0x33.
class PlaceholderCreationCommitTest : public test::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    exec(seed_sql);
    auto plan = test::placeholder_rows::plan_item_1(store());
    ASSERT_TRUE(plan) << plan.error().describe();
    link_token_ = plan->link_token;
    auto lease = in_transaction(*store_, sql::TransactionBehavior::deferred, [&] {
      return lease_remote_apply_attempt(*store_, as_root("root-a"), as_operation("create-item-1"), 500);
    });
    ASSERT_TRUE(lease && *lease) << (lease ? "not dispatchable" : lease.error().describe());
    lease_generation_ = static_cast<std::int64_t>((*lease)->lease_generation);
    exec("INSERT INTO placeholder_effect_authorizations(root_key, authorization_token, operation_ids_json,"
         " plan_generation, provider_generation, state)"
         " VALUES ('root-a', x'" + std::string(64, '3') + "', '[\"create-item-1\"]', 1, 1, 'authorized')");
  }


  PlaceholderCreationResult entry() {
    return PlaceholderCreationResult{as_operation("create-item-1"),
                                     "item-1",
                                     link_token_,
                                     1,
                                     lease_generation_,
                                     5,
                                     placeholder_result_with_identity,
                                     file_platform_key(0x42),
                                     77,
                                     std::nullopt,
                                     object_facts()};
  }

  std::expected<std::vector<PlaceholderCommitOutcome>, StoreError> commit(
      std::vector<PlaceholderCreationResult> entries, PlaceholderAuthorizationToken token = authorization_token(0x33)) {
    return commit_placeholder_effect_authorization(*store_, as_root("root-a"), token, entries);
  }

  std::string link_row() {
    return text("SELECT link_state || '/' || quote(platform_local_identity IS NOT NULL) || '/' ||"
                " quote(last_validated_usn) FROM platform_item_links WHERE item_id='item-1'");
  }
  std::string attempt_state() {
    return text("SELECT state FROM operation_attempts WHERE operation_id='create-item-1'"
                " ORDER BY attempt_number DESC LIMIT 1");
  }
  std::string authorization_count() { return text("SELECT CAST(count(*) AS TEXT) FROM placeholder_effect_authorizations"); }

  void expect_unchanged(std::string_view moved) {
    exec(moved);
    const std::string link = link_row();
    const std::string attempt = attempt_state();
    auto r = commit({entry()});
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, std::vector<PlaceholderCommitOutcome>{PlaceholderCommitOutcome::Unchanged});
    EXPECT_EQ(link_row(), link);
    EXPECT_EQ(attempt_state(), attempt);
    EXPECT_EQ(authorization_count(), "0");
    EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM local_objects"), "0");
  }

  LinkToken link_token_;
  std::int64_t lease_generation_ = 0;
};

TEST_F(PlaceholderCreationCommitTest, a_created_placeholder_becomes_present_with_its_object_and_the_batch_is_spent) {
  auto r = commit({entry()});
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, std::vector<PlaceholderCommitOutcome>{PlaceholderCommitOutcome::Committed});
  EXPECT_EQ(link_row(), "present/1/77");
  EXPECT_EQ(text("SELECT placeholder_presence || '/' || observed_placeholder_presence || '/' || applied_revision"
                 " FROM item_runtime_states WHERE item_id='item-1'"),
            "present/present/5");
  EXPECT_EQ(attempt_state(), "succeeded");
  EXPECT_EQ(authorization_count(), "0");
  EXPECT_EQ(text("SELECT lifecycle || '/' || dirty_state || '/' || kind || '/' || linked_item_id || '/' ||"
                 " observed_usn || '/' || local_change_sequence || '/' || last_order FROM local_objects"),
            "present/clean/file/item-1/77/1/1");
  EXPECT_EQ(text("SELECT CAST(next_local_observation_order AS TEXT) FROM sync_roots WHERE root_key='root-a'"), "2");

  // The token is spent: a second commit finds no authorized batch.
  auto again = commit({entry()});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().category, StoreErrorCategory::invalid_stored_data);
}

TEST_F(PlaceholderCreationCommitTest, refused_batches_write_nothing) {
  struct Case {
    const char* name;
    std::vector<PlaceholderCreationResult> entries;
    PlaceholderAuthorizationToken token;
    StoreErrorCategory category;
  };
  auto changed = [&](auto edit) {
    PlaceholderCreationResult e = entry();
    edit(e);
    return std::vector<PlaceholderCreationResult>{e};
  };
  const Case cases[] = {
      {"empty batch", {}, authorization_token(0x33), StoreErrorCategory::invalid_input},
      {"unknown token", {entry()}, authorization_token(0x44), StoreErrorCategory::invalid_stored_data},
      {"an operation the authorization does not list",
       changed([](auto& e) { e.operation_id = as_operation("create-item-9"); }), authorization_token(0x33),
       StoreErrorCategory::invalid_input},
      {"more entries than authorized", {entry(), entry()}, authorization_token(0x33), StoreErrorCategory::invalid_input},
      {"negative lease", changed([](auto& e) { e.lease_generation = -1; }), authorization_token(0x33),
       StoreErrorCategory::invalid_input},
      {"created without identity", changed([](auto& e) { e.platform_identity.reset(); }), authorization_token(0x33),
       StoreErrorCategory::invalid_input},
      {"nothing created but an identity", changed([](auto& e) { e.result_kind = 1; }), authorization_token(0x33),
       StoreErrorCategory::invalid_input},
      {"created without object facts", changed([](auto& e) { e.local_object.reset(); }), authorization_token(0x33),
       StoreErrorCategory::invalid_input},
      {"existing resident file of another identity",
       changed([](auto& e) { e.existing_resident = ExistingResidentFacts{file_platform_key(0x43)}; }), authorization_token(0x33),
       StoreErrorCategory::invalid_stored_data},
  };
  const std::string before = test::image(conn());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = commit(c.entries, c.token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, c.category) << r.error().describe();
    EXPECT_EQ(test::image(conn()), before);
  }
}

// A journal that moved on after the platform call: the entry commits nothing
// of its own, and the spent authorization still goes.
TEST_F(PlaceholderCreationCommitTest, an_interrupted_attempt_leaves_its_entry_unchanged) {
  expect_unchanged(
      "UPDATE operation_attempts SET state='waiting_retry', failure_category='interrupted'"
      " WHERE operation_id='create-item-1'");
}

TEST_F(PlaceholderCreationCommitTest, a_link_replanned_to_a_later_epoch_leaves_its_entry_unchanged) {
  expect_unchanged(
      "UPDATE platform_item_links SET identity_generation=2;"
      " UPDATE item_runtime_states SET platform_identity_generation=2");
}

TEST_F(PlaceholderCreationCommitTest, nothing_created_records_the_outcome_and_leaves_link_and_state) {
  PlaceholderCreationResult e = entry();
  e.result_kind = 1;
  e.platform_identity.reset();
  const std::string link = link_row();
  auto r = commit({e});
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, std::vector<PlaceholderCommitOutcome>{PlaceholderCommitOutcome::Committed});
  EXPECT_EQ(attempt_state(), "succeeded");
  EXPECT_EQ(link_row(), link);
  EXPECT_EQ(text("SELECT placeholder_presence FROM item_runtime_states WHERE item_id='item-1'"), "missing");
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM local_objects"), "0");
}

TEST_F(PlaceholderCreationCommitTest, a_planned_pending_revision_becomes_the_applied_one) {
  exec("UPDATE item_runtime_states SET applied_revision=4, pending_revision=5, pending_remote_action='metadata'"
       " WHERE item_id='item-1'");
  auto r = commit({entry()});
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, std::vector<PlaceholderCommitOutcome>{PlaceholderCommitOutcome::Committed});
  EXPECT_EQ(text("SELECT applied_revision || '/' || quote(pending_revision) || '/' || pending_remote_action || '/' ||"
                 " placeholder_presence FROM item_runtime_states WHERE item_id='item-1'"),
            "5/NULL/none/present");
}

TEST_F(PlaceholderCreationCommitTest, a_failed_commit_leaves_the_batch_authorized_for_a_retry) {
  const std::string before = test::image(conn());
  conn().fail_next_commit_for_testing();
  auto failed = commit({entry()});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(is_commit_failure(failed.error()));
  EXPECT_EQ(test::image(conn()), before);

  auto retried = commit({entry()});
  ASSERT_TRUE(retried) << retried.error().describe();
  EXPECT_EQ(*retried, std::vector<PlaceholderCommitOutcome>{PlaceholderCommitOutcome::Committed});
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
