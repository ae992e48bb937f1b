#include "store/roots/collision_scan_activation.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "store/roots/collision_plan_fakes.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

// Stands in for the staging and identity families as well. Staging records
// what the scanner reported (or a count off by `staged_count_error`).
class FakeScanSteps final : public FakePlanStepsOf<CollisionScanSteps> {
 public:
  int staged = 0;
  int projected_identities = 0;
  std::int64_t staged_count_error = 0;

  std::expected<void, StoreError> clear_targeted_conflict_witnesses(StateStore&) override { return {}; }
  std::expected<bool, StoreError> stage_local_collision_projection(StateStore& store, const RootKey& root_key,
                                                                   const CompletedCollisionScan& scan, bool) override {
    ++staged;
    auto r = store.connection().execute(
        "UPDATE sync_roots SET staging_collision_scan_id=?2,staging_collision_entry_count=?3,"
        "staging_collision_digest=?4,staging_collision_terminal_digest=?4 WHERE root_key=?1",
        {root_key.view(), scan.scan_id, scan.terminal_entry_count + staged_count_error, scan.terminal_digest});
    if (!r) return std::unexpected(StoreError::db(StoreOperation::write, StoreErrorKind::sqlite));
    return true;
  }
  std::expected<void, StoreError> project_scan_identity(StateStore&, const RootKey&, const CollisionScanEntry&,
                                                        const ReconcilerRootIdentity&) override {
    ++projected_identities;
    return {};
  }
  std::expected<std::optional<KnownPlanSize>, StoreError> load_known_plan_size(StateStore& store,
                                                                               const RootKey& root_key) override {
    auto r = store.connection().query_single_row(
        "SELECT generation,task_count FROM task_plans WHERE root_key=?1 AND task_count_known=1", {root_key.view()},
        [](const sql::Row& row) -> sql::Result<KnownPlanSize> { return KnownPlanSize{*row.i64(0), *row.i64(1)}; });
    if (!r) return std::nullopt;
    return *r;
  }
};

class CollisionScanActivationTest : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec("INSERT INTO sync_roots(root_key) VALUES ('root-a');"
         "INSERT INTO local_tree_entries VALUES ('root-a','a.txt','old-id','file',9,9,1,'scan-0');");
  }
  static CompletedCollisionScan scan() {
    CompletedCollisionScan s;
    s.scan_id = "scan-1";
    s.terminal_entry_count = 2;
    s.terminal_digest.fill(0x5e);
    s.authority_facts = std::array<std::uint64_t, 3>{1, 2, 3};
    s.entries = {{"a.txt", "id-a", false, 10, 20}, {"docs", "id-d", true, 0, 30}};
    s.complete = true;
    return s;
  }
  std::expected<CollisionScanOutcome, StoreError> activate(FakeScanSteps& steps,
                                                           const CompletedCollisionScan& s = scan()) {
    return activate_collision_scan(store(), as_root("root-a"), s, false, 3, identity, steps);
  }
  std::string tree() {
    auto rows = conn().query_rows("SELECT quote(json_array(root_key,relative_path,local_identity,kind,size,modified_unix_ms,missing,"
                                  "last_scan_id)) FROM local_tree_entries ORDER BY relative_path", {},
                                  [](const sql::Row& row) { return row.text(0); });
    EXPECT_TRUE(rows);
    std::string out;
    if (rows)
      for (const auto& r : *rows) out += r + "\n";
    return out;
  }
  // Closes the store and opens its file again through every open-time check,
  // as a restart would find it.
  void reopen() {
    store_.reset();
    auto s = create_state_store_file(path());
    ASSERT_TRUE(s) << s.error().describe();
    store_.emplace(std::move(*s));
  }
  const ReconcilerRootIdentity identity{true, {1, 2, 3}};
};

TEST_F(CollisionScanActivationTest, promotes_once_and_recognises_the_repeat) {
  FakeScanSteps steps;
  auto first = activate(steps);
  ASSERT_TRUE(first) << first.error().describe();
  const auto* promoted = std::get_if<CollisionScanOutcome::Promoted>(&first->value);
  ASSERT_TRUE(promoted);
  EXPECT_EQ(promoted->summary.generation, 3);
  EXPECT_EQ(steps.projected_identities, 2);
  reopen();
  EXPECT_EQ(tree(),
            "'[\"root-a\",\"a.txt\",\"id-a\",\"file\",10,20,0,\"scan-1\"]'\n"
            "'[\"root-a\",\"docs\",\"id-d\",\"folder\",0,30,0,\"scan-1\"]'\n");
  auto dedup = conn().query_i64(
      "SELECT COUNT(*) FROM local_scan_dedup WHERE scan_id='scan-1' AND terminal_entry_count=2 AND "
      "terminal_generation=3 AND terminal_platform='windows'");
  ASSERT_TRUE(dedup);
  EXPECT_EQ(*dedup, 1);

  const std::string before = tables();
  auto again = activate(steps);
  ASSERT_TRUE(again) << again.error().describe();
  const auto* known = std::get_if<CollisionScanOutcome::AlreadyPromoted>(&again->value);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->plan, (KnownPlanSize{3, 3}));
  EXPECT_EQ(steps.staged, 1);
  EXPECT_EQ(tables(), before);

  // The same scan id with other terminal facts is damage, not a repeat.
  CompletedCollisionScan other = scan();
  other.terminal_entry_count = 5;
  auto mismatched = activate(steps, other);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().database.kind, StoreErrorKind::invalid_stored_data);
  EXPECT_EQ(tables(), before);
}

TEST_F(CollisionScanActivationTest, a_pending_plan_is_resumed_not_staged_again) {
  FakeScanSteps steps;
  steps.conflict_failures = 1;
  auto stopped = activate(steps);
  ASSERT_FALSE(stopped);
  reopen();
  auto phase = conn().query_single_row("SELECT collision_plan_phase FROM sync_roots", {},
                                       [](const sql::Row& row) { return row.opt_text(0); });
  ASSERT_TRUE(phase);
  EXPECT_EQ(*phase, "conflicts");

  auto resumed = activate(steps);
  ASSERT_TRUE(resumed) << resumed.error().describe();
  EXPECT_TRUE(std::holds_alternative<CollisionScanOutcome::Promoted>(resumed->value));
  EXPECT_EQ(steps.staged, 1);
}

TEST_F(CollisionScanActivationTest, refusals_leave_the_tree_untouched) {
  struct Case {
    const char* name;
    std::int64_t staged_count_error;
    bool complete;
    std::uint8_t kind;
    StoreErrorKind expect;
  };
  const Case cases[] = {
      {"staged count differs", 1, true, 1, StoreErrorKind::invalid_stored_data},
      {"scan not complete", 0, false, 1, StoreErrorKind::invalid_stored_data},
      {"another scan kind", 0, true, 2, StoreErrorKind::invalid_stored_data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const std::string before = tables();
    FakeScanSteps steps;
    steps.staged_count_error = c.staged_count_error;
    CompletedCollisionScan s = scan();
    s.complete = c.complete;
    s.kind = c.kind;
    auto r = activate(steps, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().database.kind, c.expect);
    EXPECT_EQ(tables(), before);
  }

  SetUp();
  FakeScanSteps steps;
  auto missing = activate_collision_scan(store(), as_root("root-b"), scan(), false, 3, identity, steps);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().database.kind, StoreErrorKind::missing_root);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
