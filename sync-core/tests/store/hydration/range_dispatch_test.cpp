#include "store/hydration/range_dispatch.h"

#include <gtest/gtest.h>

#include <functional>

#include "store/operation_store/journal_attempts.h"
#include "store/operation_store/journal_task.h"
#include "store/hydration/demand_fixture.h"
#include "support/checked_keys.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_operation;
using test::as_root;
using test::demand_root;
using test::DemandStoreTest;
using test::instance_id;

constexpr DispatchFence sample_fence{11, 12};

class HydrateRangeDispatchTest : public DemandStoreTest {
 public:
  void SetUp() override {
    DemandStoreTest::SetUp();
    operation_ = plan_and_store({{0, 20}});
  }

  std::expected<std::optional<HydrateRangeDispatch>, StoreError> dispatch(std::string_view operation,
                                                                          DispatchFence f = sample_fence,
                                                                          std::uint64_t authority = 1) {
    return prepare_hydrate_range_dispatch(store(), instance_id(), as_root(demand_root), as_operation(operation), 5000, f, authority);
  }

  std::int64_t attempts() { return count("SELECT COUNT(*) FROM operation_attempts"); }

  // A hydrate_range task for item-1 stored straight into the journal, with
  // the given lane and binding, as an older or damaged writer might have.
  std::string store_raw_task(const std::string& id, const std::string& priority, const std::string& binding) {
    exec("INSERT INTO operation_tasks VALUES ('root-a', '" + id + "', 'plan', 3, 'hydrate_range', 'transfer', '" +
         priority + "', '[\"e\"]', '[\"item-1\"]', 7, '[]', "
         "'{\"payload\":{\"TransferProgress\":{\"Hydration\":{\"requested_ranges\":[{\"start\":0,\"end_exclusive\":5}]}}},"
         "\"guards\":[],\"execution_binding\":\"" + binding + "\"}', 'key-" + id + "', 9)");
    exec("INSERT INTO operation_attempts (root_key, operation_id, attempt_number, state) VALUES ('root-a', '" + id +
         "', 0, 'runnable')");
    return id;
  }

  std::string operation_;
};

TEST_F(HydrateRangeDispatchTest, leases_the_attempt_and_returns_the_item_facts) {
  auto record = dispatch(operation_);
  ASSERT_TRUE(record) << record.error().describe();
  ASSERT_TRUE(*record);
  const HydrateRangeDispatch& d = **record;
  EXPECT_EQ(d.placement.relative_path, "doc.txt");
  EXPECT_EQ(d.item_id, "item-1");
  EXPECT_EQ(d.content_hash, test::content_hash_64);
  EXPECT_EQ(d.revision, 7u);
  EXPECT_EQ(d.size, 100u);
  EXPECT_EQ(d.fence, sample_fence);
  EXPECT_EQ(d.authority_generation, 1u);
  EXPECT_EQ(d.attempt_number, 1u);
  EXPECT_EQ(d.lease_generation, 1u);
  ASSERT_TRUE(d.online_only_binding);
  const OnlineOnlyHydrationBinding& b = *d.online_only_binding;
  EXPECT_EQ(b.operation_id, operation_);
  EXPECT_EQ(b.scope_id, "s1");
  RootTag tag;
  tag.fill(0x11);
  EXPECT_EQ(b.registration_tag, tag);
  EXPECT_EQ(b.link_token, LinkToken::from_bytes(std::vector<std::uint8_t>(32, 0x22)));
  EXPECT_EQ(b.attempt_number, 1u);
  EXPECT_EQ(b.lease_generation, 1u);
  EXPECT_EQ(b.generation, 3u);
  EXPECT_EQ(b.store_instance_id, instance_id());
  EXPECT_EQ(b.fence, sample_fence);
  EXPECT_FALSE(store().connection().in_transaction());
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_attempts WHERE attempt_number=1 AND state='running' "
                  "AND lease_generation=1 AND started_unix_ms=5000"),
            1);

  // The attempt is now running: a second dispatcher gets nothing to do.
  const std::string before = snapshot();
  auto second = dispatch(operation_);
  ASSERT_TRUE(second) << second.error().describe();
  EXPECT_FALSE(*second);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(HydrateRangeDispatchTest, item_with_resident_content_has_no_online_only_binding) {
  make_partially_resident({{50, 60}});
  auto record = dispatch(operation_);
  ASSERT_TRUE(record && *record) << (record ? "none" : record.error().describe());
  EXPECT_FALSE((*record)->online_only_binding);
}

TEST_F(HydrateRangeDispatchTest, content_hash_must_be_32_or_64_lower_case_hex_digits) {
  struct Case {
    std::string hash;
    bool accepted;
  };
  const std::vector<Case> cases = {{std::string(32, 'f'), true},
                                   {std::string(64, '0'), true},
                                   {std::string(40, 'a'), false},
                                   {std::string(63, 'a') + "A", false},
                                   {std::string(63, 'a') + "g", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    auto tx = store().connection().begin();
    ASSERT_TRUE(tx);
    exec("UPDATE sync_tree_items SET content_hash='" + c.hash + "' WHERE item_id='item-1'");
    ASSERT_TRUE(tx->commit());
    const std::int64_t before = attempts();
    auto record = dispatch(operation_);
    if (c.accepted) {
      ASSERT_TRUE(record && *record) << (record ? "none" : record.error().describe());
      EXPECT_EQ((*record)->content_hash, c.hash);
      // Back to a dispatchable attempt for the next case.
      exec("DELETE FROM operation_attempts WHERE attempt_number > 0");
    } else {
      ASSERT_FALSE(record);
      EXPECT_EQ(record.error().category, StoreErrorCategory::invalid_input);
      EXPECT_EQ(attempts(), before) << "a refused dispatch leaves no attempt behind";
    }
  }
}

TEST_F(HydrateRangeDispatchTest, refusals_roll_the_lease_back) {
  struct Case {
    const char* name;
    std::function<std::string(HydrateRangeDispatchTest&)> setup;  // returns the operation to dispatch
    DispatchFence fence = sample_fence;
    std::uint64_t authority = 1;
    StoreErrorCategory category = StoreErrorCategory::invalid_input;
  };
  const std::vector<Case> cases = {
      {"zero authority generation", [](auto& t) { return t.operation_; }, sample_fence, 0},
      {"zero first fence value", [](auto& t) { return t.operation_; }, DispatchFence{0, 1}},
      {"zero second fence value", [](auto& t) { return t.operation_; }, DispatchFence{1, 0}},
      {"caller acts for another authority generation", [](auto& t) { return t.operation_; }, sample_fence, 2},
      {"link re-planned",
       [](auto& t) {
         t.exec("UPDATE platform_item_links SET identity_generation=4");
         return t.operation_;
       }},
      {"tree revision moved on",
       [](auto& t) {
         t.exec("UPDATE sync_tree_items SET revision=8 WHERE item_id='item-1'");
         return t.operation_;
       }},
      {"tombstoned",
       [](auto& t) {
         t.exec("UPDATE sync_tree_items SET tombstone=1 WHERE item_id='item-1'");
         return t.operation_;
       }},
      {"dirty",
       [](auto& t) {
         t.exec("UPDATE item_runtime_states SET local_mutation_state='dirty', base_revision=7, "
                "base_content_version=1, base_content_fingerprint='f', local_change_sequence=1");
         return t.operation_;
       }},
      {"link unbound",
       [](auto& t) {
         t.exec("UPDATE platform_item_links SET link_state='unbound'");
         return t.operation_;
       }},
      {"size unknown",
       [](auto& t) {
         t.exec("UPDATE sync_tree_items SET size=NULL WHERE item_id='item-1'");
         return t.operation_;
       }},
      {"deadline lane", [](auto& t) { return t.store_raw_task("hydrate-p0", "p0_deadline", "process_local_callback"); }},
      {"durable binding", [](auto& t) { return t.store_raw_task("hydrate-durable", "p1_interactive", "durable"); }},
      {"name not reserved",
       [](auto& t) {
         t.exec("DELETE FROM namespace_reservations");
         return t.operation_;
       }},
      {"unknown operation", [](auto&) { return std::string("hydrate-unknown"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto setup = store().connection().begin();
    ASSERT_TRUE(setup);
    const std::string operation = c.setup(*this);
    ASSERT_TRUE(setup->commit());
    const std::string before = snapshot();
    auto record = dispatch(operation, c.fence, c.authority);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().category, c.category) << record.error().describe();
    EXPECT_FALSE(store().connection().in_transaction());
    EXPECT_EQ(snapshot(), before);
    // Undo the case's setup for the next one.
    TearDown();
    store_.reset();
    std::filesystem::remove(path());
    SetUp();
  }
}

TEST_F(HydrateRangeDispatchTest, stored_ranges_that_do_not_normalise_never_lease) {
  exec("INSERT INTO operation_tasks VALUES ('root-a', 'hydrate-bad', 'plan', 3, 'hydrate_range', 'transfer', "
       "'p1_interactive', '[\"e\"]', '[\"item-1\"]', 7, '[]', "
       "'{\"payload\":{\"TransferProgress\":{\"Hydration\":{\"requested_ranges\":[{\"start\":5,\"end_exclusive\":5}]}}},"
       "\"guards\":[],\"execution_binding\":\"process_local_callback\"}', 'key-bad', 9)");
  exec("INSERT INTO operation_attempts (root_key, operation_id, attempt_number, state) "
       "VALUES ('root-a', 'hydrate-bad', 0, 'runnable')");
  const std::string before = snapshot();
  auto record = dispatch("hydrate-bad");
  ASSERT_FALSE(record);
  // The definition builder itself refuses an empty range, so the row never
  // loads: the journal reports it as stored data it cannot rebuild, which the
  // dispatch passes on as a failed lease.
  EXPECT_EQ(record.error().category, StoreErrorCategory::invalid_input) << record.error().describe();
  EXPECT_EQ(snapshot(), before);
}

TEST_F(HydrateRangeDispatchTest, business_child_operation_is_not_dispatched) {
  exec("PRAGMA foreign_keys=OFF");
  exec("INSERT INTO local_conflict_business_children VALUES ('root-a', 'c1', 1, 1, 'business-op', 1, '" + operation_ +
       "', '{}', '{}', NULL, NULL, 'planned', NULL)");
  exec("PRAGMA foreign_keys=ON");
  const std::string before = snapshot();
  auto record = dispatch(operation_);
  ASSERT_TRUE(record) << record.error().describe();
  EXPECT_FALSE(*record);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(HydrateRangeDispatchTest, failed_commit_leaves_no_lease_and_a_reopened_store_dispatches_once) {
  store().connection().fail_next_commit_for_testing();
  auto failed = dispatch(operation_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().category, StoreErrorCategory::invalid_input);
  EXPECT_EQ(attempts(), 1);

  // The open-time checks refuse stores holding namespace reservations until
  // their certificates can be proven, so the file is reopened with a plain
  // connection and wrapped as a store without those checks.
  store_.reset();
  auto reopened = sql::Connection::open(path(), sql::OpenMode::read_write);
  ASSERT_TRUE(reopened) << reopened.error().describe();
  ASSERT_TRUE(reopened->execute("PRAGMA foreign_keys=ON", {}, sql::Caching::uncached));
  store_.emplace(std::move(*reopened), 0, std::make_shared<StoreChangeCounter>(), os_random_source());
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_attempts WHERE attempt_number=0 AND state='runnable'"), 1);
  auto record = dispatch(operation_);
  ASSERT_TRUE(record && *record) << (record ? "none" : record.error().describe());
  EXPECT_EQ((*record)->attempt_number, 1u);
  EXPECT_EQ(attempts(), 2);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
