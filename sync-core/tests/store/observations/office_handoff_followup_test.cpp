#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model/change/content_binding.h"
#include "model/json/codec.h"
#include "store/operation_store/activity_store/office_handoff_checks.h"
#include "store/item_runtime/prepared_context.h"
#include "store/observations/proposal_acceptance.h"
#include "store/observations/proposal_settlement.h"
#include "store/open/store_file_openers.h"
#include "support/checked_keys.h"
#include "support/office_refresh_rows.h"
#include "support/schema_db.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_root;
using test::blob;
using test::office_refresh::placement;
using test::office_refresh::rename_at;

// The content the refresh was to write: 12 bytes whose SHA-256 is 88..88.
std::string prepared_context_json(std::uint64_t logical_size = 12) {
  Digest32 digest{};
  digest.fill(0x88);
  StoredPreparedRemoteApplyContext context;
  std::vector<std::uint8_t> source(32, 0);
  context.source_file_key = std::move(source);
  context.prior_identity_generation = 2;
  context.target_identity_generation = 3;
  context.protected_component = "report.docx";
  context.logical_size = logical_size;
  auto binding = stored_exact_remote_content_binding(
      ExactRemoteContentBinding{1, logical_size, ContentFingerprint::sha256(digest), false});
  EXPECT_TRUE(binding);
  if (binding) context.exact_content_binding = *binding;
  return json::write(context);
}

constexpr std::string_view content_hash = "8888888888888888888888888888888888888888888888888888888888888888";

// An office editor renamed report.docx away while "refresh-1" was about to
// write revision 8 into it; the refresh is handed to the editor by accepting
// that rename, which the platform then cancelled. The editor renames the file
// away a second time ("proposal-4" at sequence 4).
class OfficeHandoffFollowupTest : public test::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    // The editor's rename was journalled at the file's USN.
    const std::string seed = test::replaced(test::office_refresh::seed_sql(), blob(8, 1) + ", 50, 10, 0, ",
                                            blob(8, 1) + ", " + std::to_string(usn_) + ", 10, 0, ");
    seed_unchecked(seed + test::office_refresh::handoff_basis_sql() +
                   "UPDATE sync_tree_items SET content_hash='" + std::string(content_hash) +
                   "' WHERE item_id='item-1';"
                   "UPDATE item_runtime_states SET pending_content_fingerprint='" + std::string(content_hash) +
                   "', pending_content_version=1;"
                   "UPDATE remote_apply_checkpoints SET prepared_context_json='" + prepared_context_json() + "';");
  }
  static ProposalAcceptanceRequest origin_request() { return test::office_refresh::handoff_request(); }
  static ProposalAcceptanceRequest followup_request() {
    ProposalAcceptanceRequest r = origin_request();
    r.proposal_id = "proposal-4";
    r.correlation_hash.fill(0xc4);
    r.sequence = 4;
    r.origin = ProposalAcceptanceOrigin{"proposal-1", "ev-3", 3, "", ""};
    return r;
  }
  CallbackFileFacts facts() const { return test::office_refresh::editor_file_facts(usn_); }
  std::expected<ProposalReference, StoreError> accept(const ProposalAcceptanceRequest& r) {
    return accept_preoperation_proposal(store(), as_root("root-a"), 1, r, facts(), r.correlation_hash, 200);
  }
  // The hand-off through the real acceptance, then the platform's cancel of
  // the origin rename and the editor's next rename.
  void hand_off() {
    auto origin = accept(origin_request());
    ASSERT_TRUE(origin) << origin.error().describe();
    seed_unchecked(
        "UPDATE preoperation_proposals SET completion_state='cancelled' WHERE proposal_id='proposal-1';"
        "UPDATE local_observation_journal SET status='suppressed' WHERE event_id='ev-3';" +
        test::replaced(rename_at(4, "proposal-4", "pending", "pending", "pending", "~WRL0002.tmp", false),
                       blob(8, 1) + ", 50, ", blob(8, 1) + ", " + std::to_string(usn_) + ", "));
  }
  std::expected<std::optional<OfficeHandoffBasis>, StoreError> basis(std::string_view completion = "cancelled") {
    LocalObjectId::Bytes object{};
    object.fill(0xa1);
    return load_office_handoff_basis(store(), as_root("root-a"), LocalObjectId(object), "proposal-1", "ev-3",
                                     completion);
  }
  std::int64_t usn_ = 50;
};

TEST_F(OfficeHandoffFollowupTest, the_editors_next_rename_is_accepted_against_the_cancelled_hand_off) {
  hand_off();
  auto proven = basis();
  ASSERT_TRUE(proven) << proven.error().describe();
  ASSERT_TRUE(*proven);
  EXPECT_EQ((*proven)->content_hash, content_hash);
  EXPECT_EQ((*proven)->revision, 8);
  EXPECT_EQ((*proven)->size, 12);
  EXPECT_FALSE((*proven)->changed_after_lease);

  auto accepted = accept(followup_request());
  ASSERT_TRUE(accepted) << accepted.error().describe();
  EXPECT_EQ(accepted->proposal_id, "proposal-4");
  EXPECT_EQ(text("SELECT group_concat(proposal_id || ' ' || decision_state || '/' || completion_state, ', ')"
                 " FROM (SELECT * FROM preoperation_proposals ORDER BY sequence)"),
            "proposal-1 accepted/cancelled, proposal-4 accepted/pending");
  EXPECT_EQ(text("SELECT CAST(identity_generation AS TEXT) FROM platform_item_links"), "2")
      << "the hand-off is not redone";

  const std::string before = test::image(conn());
  auto again = accept(followup_request());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().category, StoreErrorCategory::invalid_input);
  EXPECT_EQ(test::image(conn()), before);
}

// The store opens again after the hand-off and after the follow-up rename
// accepted against it (the refresh's attempt 0 is the one its claim took
// over).
TEST_F(OfficeHandoffFollowupTest, the_store_reopens_after_the_hand_off_and_its_follow_up) {
  seed_unchecked("INSERT INTO operation_attempts VALUES ('root-a','refresh-1',0,'runnable',NULL,NULL,NULL,NULL,0,NULL,"
                 "0);");
  const auto reopen = [&] {
    store_.reset();
    auto reopened = open_state_store_file(dir_.file("sync-state.sqlite"));
    ASSERT_TRUE(reopened) << reopened.error().describe();
    store_.emplace(std::move(*reopened));
  };
  hand_off();
  reopen();
  auto accepted = accept(followup_request());
  ASSERT_TRUE(accepted) << accepted.error().describe();
  reopen();
  EXPECT_EQ(text("SELECT decision_state FROM preoperation_proposals WHERE proposal_id='proposal-4'"), "accepted");
}

TEST_F(OfficeHandoffFollowupTest, settling_rejects_the_editors_next_rename_with_its_event_suppressed) {
  hand_off();
  auto settled = settle_preoperation_proposals(store(), as_root("root-a"), 1, std::nullopt, 32);
  ASSERT_TRUE(settled) << settled.error().describe();
  EXPECT_EQ(*settled, 1u);
  EXPECT_EQ(text("SELECT decision_state || '/' || completion_state FROM preoperation_proposals"
                 " WHERE proposal_id='proposal-4'"),
            "rejected/cancelled");
  EXPECT_EQ(text("SELECT status FROM local_observation_journal WHERE event_id='ev-4'"), "suppressed");

  // A rename after a gap in the editor's renames is not settled with the origin.
  seed_unchecked(rename_at(6, "proposal-6", "pending", "pending", "pending", "~WRL0003.tmp", false));
  const std::string before = test::image(conn());
  auto gap = settle_preoperation_proposals(store(), as_root("root-a"), 1, std::nullopt, 32);
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().category, StoreErrorCategory::invalid_input);
  EXPECT_EQ(test::image(conn()), before);
}

TEST_F(OfficeHandoffFollowupTest, a_follow_up_whose_hand_off_no_longer_holds_is_refused_without_writing) {
  struct Case {
    const char* name;
    std::string change;
  };
  const Case cases[] = {
      {"the refresh started its effect after all", "UPDATE remote_apply_checkpoints SET phase='effect_started'"},
      {"the tree moved to other content",
       "UPDATE sync_tree_items SET content_hash='" + std::string(64, '9') + "' WHERE item_id='item-1';"
       "UPDATE item_runtime_states SET pending_content_fingerprint='" + std::string(64, '9') + "'"},
      {"another refresh of the item is open",
       "INSERT INTO remote_apply_checkpoints VALUES ('root-a', 'refresh-2', 'idem-refresh-2', 1, 'item-1', 8, " +
           blob(32, 0x7e) + ", 3, 'refresh_resident', 'resident', 'running_lease', NULL, NULL)"},
      {"a second accepted rename carries the same hand-off",
       rename_at(5, "proposal-5", "accepted", "cancelled", "suppressed", "~WRL0003.tmp", true)},
      {"the file's USN moved past the lease unexplained", "UPDATE local_objects SET observed_usn=60"},
      {"the link moved on", "UPDATE platform_item_links SET identity_generation=3"},
      {"the refresh's attempt ended otherwise", "UPDATE operation_attempts SET failure_category='remote_metadata_invalidated'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_store_file();
    SetUp();
    hand_off();
    seed_unchecked(c.change);
    auto proven = basis();
    ASSERT_TRUE(proven) << proven.error().describe();
    EXPECT_FALSE(*proven);
    const std::string before = test::image(conn());
    auto accepted = accept(followup_request());
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().category, StoreErrorCategory::invalid_input) << accepted.error().describe();
    auto settled = settle_preoperation_proposals(store(), as_root("root-a"), 1, std::nullopt, 32);
    ASSERT_FALSE(settled) << "a follow-up is settled only with a hand-off that holds";
    EXPECT_EQ(settled.error().category, StoreErrorCategory::invalid_input) << settled.error().describe();
    EXPECT_EQ(test::image(conn()), before);
  }
}

// A settled watcher scan of the edited file's content at `sequence`.
std::string scan_at(int sequence, int usn) {
  const std::string n = std::to_string(sequence);
  return "INSERT INTO local_observation_journal(root_key, event_id, local_object_id, sequence, source, kind,"
         " observed_platform_key, observed_generation, observed_creation_evidence, observed_journal_id, observed_usn,"
         " observed_size, observed_modified_100ns, before_placement, after_placement, status, observed_unix_ms,"
         " durable_order, replay_facts_digest) VALUES ('root-a', 'ev-" + n + "', " + blob(32, 0xa1) + ", " + n +
         ", 'watcher_scan', 'content_modified', " + test::key_blob(1, 0x42) + ", 2, 7, " + blob(8, 1) + ", " +
         std::to_string(usn) + ", 10, 0, NULL, '" + placement("report.docx") + "', 'settled', 0, " + n + ", " +
         blob(32, 0) + ");";
}

// The file's content was scanned once more after the lease took its USN; the
// scan is the file's last change, right before the editor's rename.
TEST_F(OfficeHandoffFollowupTest, a_later_usn_counts_only_when_the_files_last_scan_explains_it) {
  const std::string scan = scan_at(2, 60) + "UPDATE local_objects SET observed_usn=60;";
  struct Case {
    const char* name;
    std::string change;
    bool proven;
  };
  const Case cases[] = {
      {"the scan is the last observation", "", true},
      {"the scan is not the last observation", "UPDATE local_objects SET last_event_id='ev-9'", false},
      {"the scan was planned into an operation", test::office_refresh::task_sourcing("ev-2"), false},
      {"an earlier scan with a higher USN", scan_at(1, 65), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_store_file();
    usn_ = 60;
    SetUp();
    seed_unchecked(scan);
    hand_off();
    seed_unchecked(c.change);
    auto proven = basis();
    ASSERT_TRUE(proven) << proven.error().describe();
    ASSERT_EQ(proven->has_value(), c.proven);
    if (c.proven) EXPECT_TRUE((*proven)->changed_after_lease);
  }
}

TEST_F(OfficeHandoffFollowupTest, a_refresh_context_that_disagrees_with_its_lease_is_broken_stored_data) {
  struct Case {
    const char* name;
    std::string context;
  };
  const Case cases[] = {
      {"unreadable", "{\"not\":\"a context\"}"},
      {"a binding for another size", prepared_context_json(13)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_store_file();
    SetUp();
    hand_off();
    seed_unchecked("UPDATE remote_apply_checkpoints SET prepared_context_json='" + c.context + "'");
    auto proven = basis();
    ASSERT_FALSE(proven);
    EXPECT_EQ(proven.error().category, StoreErrorCategory::invalid_stored_data);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
