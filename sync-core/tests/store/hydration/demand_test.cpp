#include "store/hydration/demand.h"

#include <gtest/gtest.h>

#include <functional>

#include "store/item_runtime/hydration_target.h"
#include "store/operation_store/journal_attempts.h"
#include "store/operation_store/journal_task.h"
#include "store/hydration/demand_fixture.h"
#include "support/checked_keys.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_operation;
using test::as_root;
using test::demand_item;
using test::demand_root;
using test::DemandStoreTest;
using test::identity_blob;
using test::instance_id;

// Known answers computed independently (Python hashlib) over the instance id
// 01..10, "root-a", request key 42, the fixture's identity blob and the final
// ranges.
constexpr const char* id_0_20 = "hydrate-ad2e8be36ade4b4b3c78ed3c816a433aae17faa3da89c23593d7b743c9d0e75a";
constexpr const char* id_50_60 = "hydrate-58655631b25347a1fa0450e38549457f4863169f7613e00bbf8e8c1b5a2e97a0";
constexpr const char* id_0_20_other_instance =
    "hydrate-02828c19a1b4aaecddf0af3d88ea2212111171b0b4608482c4be1cb9b66315ff";

std::vector<EncodedRange> planned_ranges(const OperationDefinition& d) {
  const auto& progress = std::get<TransferProgressPayload>(d.payload());
  return std::get<HydrationProgress>(progress).requested_ranges;
}

using HydrationDemandPlan = DemandStoreTest;

TEST_F(HydrationDemandPlan, touching_ranges_merge_and_name_the_operation_by_digest) {
  auto planned = plan_hydration_demand(store(), instance_id(), as_root(demand_root), demand({{10, 20}, {0, 10}}));
  ASSERT_TRUE(planned) << planned.error().describe();
  const OperationDefinition& d = planned->definition;
  EXPECT_EQ(d.operation_id(), id_0_20);
  EXPECT_EQ(d.idempotency_key(), id_0_20);
  EXPECT_EQ(d.source_event_ids(), std::vector<std::string>{"callback-" + std::string(id_0_20 + 8)});
  EXPECT_EQ(d.intent(), OperationIntent::hydrate_range);
  EXPECT_EQ(d.executor_family(), ExecutorFamily::transfer);
  EXPECT_EQ(d.priority(), OperationLane::p1_interactive);
  EXPECT_EQ(planned->definition.durability(), OperationDurability::process_local_callback);
  EXPECT_EQ(d.generation(), 3u);
  EXPECT_EQ(d.expected_revision(), std::optional<std::uint64_t>(7));
  EXPECT_EQ(d.affected_identities(), std::vector<std::string>{demand_item});
  EXPECT_EQ(d.preconditions(), std::vector<std::string>{"writer_validated_hydration_demand"});
  EXPECT_TRUE(d.guards().empty());
  EXPECT_TRUE(d.dependencies().empty());
  EXPECT_EQ(planned_ranges(d), (std::vector<EncodedRange>{{0, 20}}));
}

TEST_F(HydrationDemandPlan, open_and_overlong_ends_stop_at_the_file_size) {
  auto planned = plan_hydration_demand(store(), instance_id(), as_root(demand_root), demand({{90, 500}, {0, std::nullopt}}));
  ASSERT_TRUE(planned) << planned.error().describe();
  EXPECT_EQ(planned_ranges(planned->definition), (std::vector<EncodedRange>{{0, 100}}));

  auto two = plan_hydration_demand(store(), instance_id(), as_root(demand_root), demand({{90, std::nullopt}, {0, 5}}));
  ASSERT_TRUE(two) << two.error().describe();
  EXPECT_EQ(planned_ranges(two->definition), (std::vector<EncodedRange>{{0, 5}, {90, 100}}));
}

TEST_F(HydrationDemandPlan, same_demand_same_opening_same_id_and_a_new_opening_a_new_one) {
  auto first = plan_hydration_demand(store(), instance_id(), as_root(demand_root), demand({{0, 20}}));
  auto again = plan_hydration_demand(store(), instance_id(), as_root(demand_root), demand({{0, 10}, {5, 20}}));
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->definition.operation_id(), again->definition.operation_id());
  EXPECT_EQ(first->definition.idempotency_key(), again->definition.idempotency_key());

  // What a reopened store draws: another instance id.
  auto reopened = plan_hydration_demand(store(), instance_id(0x02), as_root(demand_root), demand({{0, 20}}));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->definition.operation_id(), id_0_20_other_instance);
  EXPECT_NE(reopened->definition.operation_id(), first->definition.operation_id());

  auto other_request = plan_hydration_demand(store(), instance_id(), as_root(demand_root), demand({{0, 20}}, 43));
  ASSERT_TRUE(other_request);
  EXPECT_NE(other_request->definition.operation_id(), first->definition.operation_id());
}

TEST_F(HydrationDemandPlan, partially_resident_item_plans_only_the_missing_bytes) {
  make_partially_resident({{0, 30}, {25, 50}});
  auto planned = plan_hydration_demand(store(), instance_id(), as_root(demand_root), demand({{0, 60}}));
  ASSERT_TRUE(planned) << planned.error().describe();
  EXPECT_EQ(planned_ranges(planned->definition), (std::vector<EncodedRange>{{50, 60}}));
  EXPECT_EQ(planned->definition.operation_id(), id_50_60);
}

struct Refusal {
  const char* name;
  std::function<void(DemandStoreTest&, HydrationDemand&)> setup;
  StoreErrorCategory category = StoreErrorCategory::invalid_input;
};

TEST_F(HydrationDemandPlan, refusals_change_nothing) {
  auto blob_byte = [](std::size_t at, std::uint8_t value) {
    return [=](DemandStoreTest&, HydrationDemand& d) { d.identity[at] = value; };
  };
  const std::vector<Refusal> cases = {
      {"identity form 2", [](auto&, HydrationDemand& d) { d.identity_form = 2; }},
      {"63-byte identity", [](auto&, HydrationDemand& d) { d.identity.pop_back(); }},
      {"bad magic", blob_byte(0, 'X')},
      {"version 2", blob_byte(4, 2)},
      {"reserved byte set", blob_byte(6, 1)},
      {"zero generation", [](auto&, HydrationDemand& d) { d.identity = identity_blob(0x11, 0x22, 0); }},
      {"another registration", [](auto&, HydrationDemand& d) { d.identity = identity_blob(0x12); }},
      {"stale link generation", [](auto&, HydrationDemand& d) { d.identity = identity_blob(0x11, 0x22, 2); }},
      {"generation beyond signed range",
       [](auto&, HydrationDemand& d) { d.identity = identity_blob(0x11, 0x22, 1ull << 63); }},
      {"unknown link token", [](auto&, HydrationDemand& d) { d.identity = identity_blob(0x11, 0x23); }},
      {"three disjoint ranges", [](auto&, HydrationDemand& d) { d.ranges = {{0, 5}, {10, 15}, {20, 25}}; }},
      {"no range", [](auto&, HydrationDemand& d) { d.ranges = {}; }},
      {"empty range", [](auto&, HydrationDemand& d) { d.ranges = {{5, 5}}; }},
      {"range past the end", [](auto&, HydrationDemand& d) { d.ranges = {{100, std::nullopt}}; }},
      {"dirty item",
       [](DemandStoreTest& t, auto&) {
         t.exec("UPDATE item_runtime_states SET local_mutation_state='dirty', base_revision=7, "
                "base_content_version=1, base_content_fingerprint='f', local_change_sequence=1");
       }},
      {"resident item",
       [](DemandStoreTest& t, auto&) {
         t.exec("UPDATE item_runtime_states SET content_presence='resident', content_version=1, "
                "content_bound_revision=7, content_fingerprint='f'");
       }},
      {"tombstoned tree item",
       [](DemandStoreTest& t, auto&) { t.exec("UPDATE sync_tree_items SET tombstone=1 WHERE item_id='item-1'"); }},
      {"link not present",
       [](DemandStoreTest& t, auto&) { t.exec("UPDATE platform_item_links SET link_state='unbound'"); }},
      {"size unknown",
       [](DemandStoreTest& t, auto&) { t.exec("UPDATE sync_tree_items SET size=NULL WHERE item_id='item-1'"); }},
      {"negative tree revision",
       [](DemandStoreTest& t, auto&) {
         t.exec("UPDATE sync_tree_items SET revision=-1 WHERE item_id='item-1'");
       },
       StoreErrorCategory::invalid_stored_data},
      {"root without platform registration",
       [](DemandStoreTest& t, auto&) { t.exec("DELETE FROM sync_root_platforms"); }},
      {"resident ranges already cover the demand",
       [](DemandStoreTest& t, HydrationDemand& d) {
         t.make_partially_resident({{0, 100}});
         d.ranges = {{10, 20}};
       }},
      {"resident range of another revision",
       [](DemandStoreTest& t, auto&) {
         t.make_partially_resident({});
         t.exec("INSERT INTO resident_ranges VALUES ('root-a', 'item-1', 6, 0, 5, 1, 1)");
       }},
      {"resident range not committed",
       [](DemandStoreTest& t, auto&) {
         t.make_partially_resident({});
         t.exec("INSERT INTO resident_ranges VALUES ('root-a', 'item-1', 7, 0, 5, 0, 1)");
       }},
      {"resident content bound to an older revision",
       [](DemandStoreTest& t, auto&) {
         t.make_partially_resident({});
         t.exec("UPDATE item_runtime_states SET content_bound_revision=6");
       }},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = store().connection().begin();
    ASSERT_TRUE(tx);
    HydrationDemand d = demand({{0, 20}});
    c.setup(*this, d);
    const std::string before = snapshot();
    auto planned = plan_hydration_demand(store(), instance_id(), as_root(demand_root), d);
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error().category, c.category) << planned.error().describe();
    EXPECT_EQ(snapshot(), before);
    ASSERT_TRUE(tx->rollback());
  }
}

TEST_F(HydrationDemandPlan, folder_placeholder_is_refused) {
  add_file("folder-1", "Photos", 0x33, 4, "NULL", "NULL", "folder");
  HydrationDemand d = demand({{0, 1}});
  d.identity = identity_blob(0x11, 0x33);
  auto planned = plan_hydration_demand(store(), instance_id(), as_root(demand_root), d);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().category, StoreErrorCategory::invalid_input);
}

TEST_F(HydrationDemandPlan, too_many_resident_ranges_are_refused) {
  std::vector<std::pair<int, int>> ranges;
  for (int i = 0; i < 513; ++i) ranges.emplace_back(i * 2, i * 2 + 1);
  exec("UPDATE sync_tree_items SET size=5000 WHERE item_id='item-1'");
  {
    auto tx = store().connection().begin();
    ASSERT_TRUE(tx);
    make_partially_resident(ranges);
    ASSERT_TRUE(tx->commit());
  }
  auto planned = plan_hydration_demand(store(), instance_id(), as_root(demand_root), demand({{4000, 4010}}));
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().category, StoreErrorCategory::invalid_input);

  exec("DELETE FROM resident_ranges WHERE range_start=1024");
  auto at_limit = plan_hydration_demand(store(), instance_id(), as_root(demand_root), demand({{4000, 4010}}));
  EXPECT_TRUE(at_limit) << at_limit.error().describe();
}

class HydrationDemandAdmit : public DemandStoreTest {
 protected:
  // Plans and stores item-1's demand for [0, 20) and leases its attempt.
  void SetUp() override {
    DemandStoreTest::SetUp();
    operation_ = plan_and_store({{0, 20}});
    auto tx = store().connection().begin(sql::TransactionBehavior::immediate);
    ASSERT_TRUE(tx);
    auto lease = claim_operation_unless_business_child(store(), as_root(demand_root), as_operation(operation_), 1000);
    ASSERT_TRUE(lease && *lease);
    ASSERT_TRUE(tx->commit());
    context_ = HydrationDispatchContext{static_cast<std::uint64_t>((*lease)->attempt_number),
                                        static_cast<std::uint64_t>((*lease)->lease_generation), {{0, 20}}};
  }

  std::string operation_;
  HydrationDispatchContext context_;
};

TEST_F(HydrationDemandAdmit, builds_a_fenced_request_the_target_check_accepts) {
  auto request = admit_hydration_demand(store(), as_root(demand_root), as_operation(operation_), context_);
  ASSERT_TRUE(request) << request.error().describe();
  EXPECT_TRUE(request->bound_to_attempt);
  EXPECT_EQ(request->lease_generation, context_.lease_generation);
  EXPECT_EQ(request->scope_id, "s1");
  EXPECT_EQ(request->item_id, demand_item);
  RootTag tag;
  tag.fill(test::registration_fill);
  EXPECT_EQ(request->registration_tag, tag);
  EXPECT_EQ(request->content_fingerprint, test::content_hash_64);
  EXPECT_EQ(request->requested_ranges, (std::vector<HydrationRange>{{0, 20}}));
  EXPECT_EQ(request->operation_id, std::optional<std::string>(operation_));
  EXPECT_EQ(request->link_identity_generation, 3u);
  EXPECT_EQ(request->link_token, LinkToken::from_bytes(std::vector<std::uint8_t>(32, 0x22)));
  EXPECT_EQ(request->revision, 7u);
  EXPECT_EQ(request->logical_size, 100u);
  EXPECT_EQ(request->authority_generation, 1u);
  EXPECT_FALSE(store().connection().in_transaction());

  auto tx = store().connection().begin();
  ASSERT_TRUE(tx);
  auto target = load_hydration_target_state(store(), as_root(demand_root), *request, AttemptState::running);
  ASSERT_TRUE(target) << target.error().describe();
  EXPECT_TRUE(*target);
}

// The version the range commit will find (or write) on the item: what it
// holds, or for an item without content the revision its ranges will carry.
TEST_F(HydrationDemandAdmit, request_carries_the_content_version_of_the_item) {
  struct Case {
    const char* name;
    std::function<void(DemandStoreTest&)> setup;
    std::uint64_t content_version;
  };
  const std::vector<Case> cases = {
      {"online-only: the tree revision", nullptr, 7},
      {"partially resident: its stored version", [](auto& t) { t.make_partially_resident({{50, 60}}); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = store().connection().begin();
    ASSERT_TRUE(tx);
    if (c.setup) c.setup(*this);
    auto request = admit_hydration_demand(store(), as_root(demand_root), as_operation(operation_), context_);
    ASSERT_TRUE(request) << request.error().describe();
    EXPECT_EQ(request->content_version, c.content_version);
    ASSERT_TRUE(tx->rollback());
  }
}

TEST_F(HydrationDemandAdmit, refusals) {
  struct Case {
    const char* name;
    std::function<void(DemandStoreTest&)> setup;
    std::string root = demand_root;
    std::optional<HydrationDispatchContext> context = std::nullopt;
    StoreErrorCategory category = StoreErrorCategory::invalid_input;
  };
  const std::vector<Case> cases = {
      {"no lease", nullptr, demand_root, HydrationDispatchContext{1, 0, {{0, 20}}}},
      {"no ranges", nullptr, demand_root, HydrationDispatchContext{1, 1, {}}},
      {"blank root", nullptr, "  "},
      {"unregistered root", nullptr, "root-b", std::nullopt, StoreErrorCategory::journal},
      {"tree moved on", [](auto& t) { t.exec("UPDATE sync_tree_items SET revision=8 WHERE item_id='item-1'"); }},
      {"tombstoned", [](auto& t) { t.exec("UPDATE sync_tree_items SET tombstone=1 WHERE item_id='item-1'"); }},
      {"link unbound", [](auto& t) { t.exec("UPDATE platform_item_links SET link_state='unbound'"); }},
      {"placeholder gone",
       [](auto& t) { t.exec("UPDATE item_runtime_states SET placeholder_presence='missing'"); }},
      {"authority retired", [](auto& t) { t.exec("UPDATE root_authority_state SET active_authority_generation=NULL"); }},
      {"item facts gone", [](auto& t) { t.exec("DELETE FROM sync_root_platforms"); }},
  };
  int refused_keys = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A blank or over-long root key never reaches the store: its factory refuses it.
    const auto root_key = RootKey::from(c.root);
    if (!root_key) {
      ++refused_keys;
      continue;
    }
    auto tx = store().connection().begin();
    ASSERT_TRUE(tx);
    if (c.setup) c.setup(*this);
    auto request = admit_hydration_demand(store(), *root_key, as_operation(operation_), c.context.value_or(context_));
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().category, c.category) << request.error().describe();
    ASSERT_TRUE(tx->rollback());
  }
  EXPECT_EQ(refused_keys, 1);
}

TEST_F(HydrationDemandAdmit, stored_operation_of_another_shape_is_invalid_stored_data) {
  // The same hydration stored as a durable operation.
  auto planned = plan_hydration_demand(store(), instance_id(), as_root(demand_root), demand({{30, 40}}));
  ASSERT_TRUE(planned);
  store_task("plan", with_durability(planned->definition, OperationDurability::durable));
  auto request = admit_hydration_demand(store(), as_root(demand_root), as_operation(planned->definition.operation_id()), context_);
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().category, StoreErrorCategory::invalid_stored_data);

  auto missing = admit_hydration_demand(store(), as_root(demand_root), as_operation("hydrate-unknown"), context_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().category, StoreErrorCategory::not_found);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
