// One placeholder opened twice: the first read fetches the head of an
// online-only file, the second the rest, and the whole file then becomes
// resident. Every store step of the road runs on one real store file; the
// stored content must keep the runtime-state rules after each of them.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/change/remote_item_state.h"
#include "store/observations/content_presence.h"
#include "store/operation_store/journal_attempts.h"
#include "store/operation_store/journal_task.h"
#include "store/hydration/callback_transfer_settlement.h"
#include "store/hydration/range_dispatch.h"
#include "store/hydration/range_commit.h"
#include "store/hydration/demand.h"
#include "store/hydration/demand_fixture.h"
#include "store/hydration/resident_commit.h"
#include "support/checked_keys.h"
#include "support/schema_db.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_operation;
using test::as_root;
using test::demand_root;
using test::instance_id;

constexpr DispatchFence fence{21, 22};

PlatformKey file_key() {
  std::array<std::uint8_t, 16> id{};
  id.fill(0x33);
  return make_platform_key(PlatformKeyKind::file, 0x1234, id);
}

// The fixture's item-1: 100 bytes at revision 7, link generation 3.
class HydrationRoadTest : public test::DemandStoreTest {
 public:
  // Closes the store and opens the file again after every step, as after a
  // restart. The open-time checks do not yet accept name reservations, which
  // placement resolution at dispatch needs, so such a road leases its
  // attempts straight through the journal.
  void restart_after_each_step() {
    exec("DELETE FROM namespace_reservations");
    restarts_ = true;
    reopen();
  }

  // The clean local file the platform shows for item-1, validated at USN 50.
  // The open-time checks do not yet accept local objects, so this road runs
  // without restarts.
  void add_local_file() {
    exec("UPDATE platform_item_links SET platform_local_identity=X'" + file_key().hex() +
         "', last_validated_usn=50 WHERE item_id='item-1'");
    exec("INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
         "creation_evidence,journal_id,observed_usn,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,"
         "current_placement,current_size,current_modified_100ns,local_change_sequence,last_event_id,"
         "last_event_unix_ms,last_order) VALUES ('root-a'," + test::hex_blob(32, 0x44) + ",X'" + file_key().hex() +
         "',3,0,X'0102030405060708',50,'file','present','clean','item-1','s1'," + test::placement("doc.txt") +
         ",100,0,1,'ev-1',0,1)");
    local_file_ = true;
  }

  void step_done() {
    if (restarts_) reopen();
  }

  void reopen() {
    store_.reset();
    auto s = create_state_store_file(path());
    ASSERT_TRUE(s) << s.error().describe();
    store_.emplace(std::move(*s));
  }

  std::string text(const std::string& sql) {
    auto r = store().connection().query_single_row(sql, {}, [](const sql::Row& row) { return row.text(0); },
                                                   sql::Caching::uncached);
    EXPECT_TRUE(r) << (r ? "" : r.error().describe()) << " in " << sql;
    return r ? *r : std::string();
  }

  // presence/version/bound revision, and whether the fingerprint is the tree's.
  std::string content() {
    return text("SELECT content_presence||'/'||ifnull(content_version,'-')||'/'||"
                "ifnull(content_bound_revision,'-')||'/'||(content_fingerprint IS tree.content_hash) "
                "FROM item_runtime_states JOIN sync_tree_items AS tree USING (root_key,item_id) "
                "WHERE item_id='item-1'");
  }
  std::string ranges() {
    return text("SELECT ifnull(group_concat(content_revision||':'||range_start||'-'||range_end_exclusive,','),'') "
                "FROM (SELECT * FROM resident_ranges WHERE item_id='item-1' ORDER BY range_start)");
  }

  // The item's stored row and ranges must keep the runtime-state rules at
  // every step of the road.
  void expect_runtime_state_rules_hold() {
    auto row = store().connection().query_single_row(
        "SELECT content_version,content_fingerprint,content_presence FROM item_runtime_states WHERE item_id='item-1'",
        {},
        [](const sql::Row& r) -> sql::Result<ItemRuntimeStateRecord> {
          auto version = r.opt_i64(0);
          if (!version) return std::unexpected(version.error());
          auto fingerprint = r.opt_text(1);
          if (!fingerprint) return std::unexpected(fingerprint.error());
          auto presence = r.text(2);
          if (!presence) return std::unexpected(presence.error());
          ItemRuntimeStateRecord record;
          if (*version) record.content_version = static_cast<std::uint64_t>(**version);
          record.content_fingerprint = *fingerprint;
          record.placeholder_presence = PlaceholderPresence::present;
          record.content_presence = parse_content_presence(*presence).value_or(ContentPresence::online_only);
          record.platform_identity_generation = 3;
          return record;
        },
        sql::Caching::uncached);
    ASSERT_TRUE(row) << row.error().describe();
    auto stored = store().connection().query_rows(
        "SELECT content_revision,range_start,range_end_exclusive,checkpoint_revision FROM resident_ranges "
        "WHERE item_id='item-1'",
        {},
        [](const sql::Row& r) -> sql::Result<ResidentRange> {
          std::uint64_t v[4];
          for (int i = 0; i < 4; ++i) {
            auto c = r.i64(i);
            if (!c) return std::unexpected(c.error());
            v[i] = static_cast<std::uint64_t>(*c);
          }
          return ResidentRange{v[0], v[1], v[2], v[3]};
        },
        sql::Caching::uncached);
    ASSERT_TRUE(stored) << stored.error().describe();
    row->resident_ranges = *stored;
    auto checked = validate_item_runtime_state(*row);
    EXPECT_TRUE(checked) << word(checked.error());
  }

  // Plans the demand, stores its operation as the reconciler would, leases
  // its attempt and admits it.
  std::optional<HydrationRequest> open_read(std::vector<DemandedRange> demanded, std::uint64_t request_key) {
    auto planned = plan_hydration_demand(store(), instance_id(), as_root(demand_root), demand(std::move(demanded), request_key));
    if (!planned) {
      ADD_FAILURE() << "plan: " << planned.error().describe();
      return std::nullopt;
    }
    const std::string operation = planned->definition.operation_id();
    const auto& progress = std::get<TransferProgressPayload>(planned->definition.payload());
    const std::vector<EncodedRange> planned_ranges = std::get<HydrationProgress>(progress).requested_ranges;
    store_task("hydration-demand", planned->definition);
    step_done();

    auto leased = lease(operation);
    if (!leased) return std::nullopt;
    step_done();

    const HydrationDispatchContext context{leased->first, leased->second, planned_ranges};
    auto request = admit_hydration_demand(store(), as_root(demand_root), as_operation(operation), context);
    if (!request) {
      ADD_FAILURE() << "admit: " << request.error().describe();
      return std::nullopt;
    }
    return std::move(*request);
  }

  // The attempt number and lease generation of the operation's leased attempt.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> lease(const std::string& operation) {
    if (restarts_) {
      auto tx = store().connection().begin(sql::TransactionBehavior::immediate);
      auto leased = claim_operation_unless_business_child(store(), as_root(demand_root), as_operation(operation), 1000);
      if (!tx || !leased || !*leased || !tx->commit()) {
        ADD_FAILURE() << "journal lease of " << operation;
        return std::nullopt;
      }
      return std::pair{static_cast<std::uint64_t>((*leased)->attempt_number),
                       static_cast<std::uint64_t>((*leased)->lease_generation)};
    }
    auto dispatch = prepare_hydrate_range_dispatch(store(), instance_id(), as_root(demand_root), as_operation(operation), 1000, fence, 1);
    if (!dispatch || !*dispatch) {
      ADD_FAILURE() << "dispatch: " << (dispatch ? "nothing to do" : dispatch.error().describe());
      return std::nullopt;
    }
    // Only a download into an item without content is bound to the link.
    EXPECT_EQ((*dispatch)->online_only_binding.has_value(), content().starts_with("online_only"));
    return std::pair{(*dispatch)->attempt_number, (*dispatch)->lease_generation};
  }

  std::expected<RangeCommitOutcome, StoreError> commit_range(const HydrationRequest& request, HydrationRange fetched,
                                                             std::uint64_t usn) {
    std::optional<HydratedFileObservation> observation;
    if (local_file_) observation = HydratedFileObservation{file_key(), usn};
    return commit_hydrated_range(store(), as_root(demand_root), HydratedRangeCommit{request, fetched, 0, observation});
  }

  // After a write: the item's content and ranges as stored.
  void expect_after_step(const std::string& expected_content, const std::string& expected_ranges) {
    step_done();
    EXPECT_EQ(content(), expected_content);
    EXPECT_EQ(ranges(), expected_ranges);
    expect_runtime_state_rules_hold();
  }

  void settle(const HydrationRequest& request, std::int64_t now) {
    auto settled = settle_callback_transfer_attempt(store(), as_root(demand_root), request, std::nullopt, std::nullopt, now);
    ASSERT_TRUE(settled) << settled.error().describe();
    EXPECT_EQ(*settled, TransferSettlementOutcome::Succeeded);
    step_done();
  }

  // Reads the file in two parts, [0, 20) then the rest, and commits it
  // resident; checks each step's stored content.
  void read_in_two_parts();

  bool restarts_ = false;
  bool local_file_ = false;
};

void HydrationRoadTest::read_in_two_parts() {
  // First read: the head of an online-only file.
  auto first = open_read({{0, 20}}, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->requested_ranges, (std::vector<HydrationRange>{{0, 20}}));
  EXPECT_EQ(first->revision, 7u);
  EXPECT_EQ(first->content_version, 7u) << "an online-only item's hydration carries the tree revision";

  auto committed = commit_range(*first, {0, 20}, 60);
  ASSERT_TRUE(committed) << committed.error().describe();
  EXPECT_EQ(*committed, RangeCommitOutcome::Committed);
  expect_after_step("partially_resident/7/7/1", "7:0-20");
  settle(*first, 2000);

  // Second read: the whole file is asked for; only the missing bytes are
  // planned, under the content the first read left behind.
  auto second = open_read({{0, std::nullopt}}, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->requested_ranges, (std::vector<HydrationRange>{{20, 100}}));
  EXPECT_EQ(second->content_version, 7u);
  EXPECT_NE(second->operation_id, first->operation_id);

  committed = commit_range(*second, {20, 100}, 70);
  ASSERT_TRUE(committed) << committed.error().describe();
  EXPECT_EQ(*committed, RangeCommitOutcome::Complete);
  expect_after_step("partially_resident/7/7/1", "7:0-100");

  auto resident = commit_resident_content(store(), as_root(demand_root), *second);
  ASSERT_TRUE(resident) << resident.error().describe();
  EXPECT_EQ(*resident, ResidencyCommitOutcome::Committed);
  expect_after_step("resident/7/7/1", "7:0-100");
  if (local_file_) {
    // The untouched local file is the clean copy of that content: its base
    // is recorded on the object and on the item alike.
    EXPECT_EQ(text("SELECT base_remote_revision||'/'||base_content_size||'/'||base_content_version||'/'||"
                   "(base_fingerprint='" + test::content_hash_64 + "')||'/'||observed_usn FROM local_objects"),
              "7/100/7/1/70");
    EXPECT_EQ(text("SELECT base_revision||'/'||base_content_version FROM item_runtime_states "
                   "WHERE item_id='item-1'"),
              "7/7");
  }

  settle(*second, 3000);

  // Nothing is left to fetch.
  auto third = plan_hydration_demand(store(), instance_id(), as_root(demand_root), demand({{0, 10}}, 3));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().category, StoreErrorCategory::invalid_input);
}

TEST_F(HydrationRoadTest, file_read_in_two_parts_becomes_resident_across_restarts) {
  restart_after_each_step();
  read_in_two_parts();
}

// The same road through the runtime's dispatch, with the local file moving
// its USN forward on every write.
TEST_F(HydrationRoadTest, clean_local_copy_takes_the_hydrated_content_as_its_base) {
  add_local_file();
  read_in_two_parts();
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
