#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "reconciler/native_echo_ack_blocking.h"
#include "reconciler/reconciler.h"
#include "store/db/sql.h"
#include "store/echo/native_ack_scene.h"
#include "support/checked_keys.h"
#include "support/reconciler_test.h"
#include "support/schema_db.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_operation;
using test::as_root;
using test::blob;

// A rename of file item-1 (local object 0xa1) that the change feed echoed at
// revision 8 and whose journal event settled: its acknowledgement "op-1" is
// pending and provable.
std::string seed_sql() {
  // A well-formed file key, so that the store opens again over these rows.
  const std::string key = "X'564c574b01010000" + std::string(48, '4') + "'";
  const std::string object = blob(32, 0xa1);
  const std::string placement = test::placement("renamed.txt");
  return "INSERT INTO sync_roots(root_key) VALUES ('root-a');"
         "INSERT INTO sync_root_platforms(root_key, platform, registration_tag, provider_registration_version)"
         " VALUES ('root-a', 'windows', " + blob(16, 5) + ", 1);" +
         test::authority_generation_row("root-a", 1) + ";"
         "INSERT INTO root_authority_state(root_key, active_authority_generation, recovery_projection_revision)"
         " VALUES ('root-a', 1, 0);" +
         test::item_runtime_row("root-a", "item-1") + ";"
         "UPDATE item_runtime_states SET applied_revision=8, platform_identity_generation=1;"
         "INSERT INTO platform_item_links(root_key, item_id, scope_id, link_token, identity_generation,"
         " platform_local_identity, last_validated_usn, link_state) VALUES ('root-a', 'item-1', 's1', " +
         blob(32, 0x7e) + ", 1, " + key + ", 50, 'present');"
         "INSERT INTO local_objects(root_key, local_object_id, platform_key, platform_identity_generation,"
         " creation_evidence, journal_id, observed_usn, kind, lifecycle, dirty_state, linked_item_id, linked_scope_id,"
         " current_placement, current_size, current_modified_100ns, local_change_sequence, last_event_id,"
         " last_event_unix_ms, last_order) VALUES ('root-a', " + object + ", " + key +
         ", 1, 0, " + blob(8, 1) + ", 50, 'file', 'present', 'clean', 'item-1', 's1', " + placement +
         ", 10, 0, 2, 'ev-2', 0, 2);"
         "INSERT INTO local_observation_journal(root_key, event_id, local_object_id, sequence, source, kind,"
         " observed_platform_key, observed_generation, observed_creation_evidence, observed_journal_id, observed_usn,"
         " observed_size, observed_modified_100ns, planned_operation_id, status, observed_unix_ms, durable_order,"
         " replay_facts_digest) VALUES ('root-a', 'ev-2', " + object + ", 2, 'cfapi', 'renamed', " + key +
         ", 1, 0, " + blob(8, 1) + ", 50, 10, 0, 'op-1', 'settled', 0, 2, " + blob(32, 0) + ");"
         "INSERT INTO mutation_echo_expectations(root_key, authority_generation, operation_id, client_mutation_id,"
         " local_object_id, sequence, expected_mutation_kind, expected_item_kind, expected_item_id, expected_revision,"
         " expected_placement, response_state, scan_state, echo_state, authoritative_echo_revision, created_unix_ms)"
         " VALUES ('root-a', 1, 'op-1', " + blob(32, 0xe1) + ", " + object + ", 2, 'rename', 'file', 'item-1', 7, " +
         placement + ", 'responded', 'observed', 'echoed', 8, 0);"
         "INSERT INTO native_echo_acknowledgements(root_key, operation_id, ack_state) VALUES ('root-a', 'op-1', 'pending');";
}

class NativeEchoAckClaimTest : public test::ReconcilerTest {
 protected:
  void SetUp() override {
    ReconcilerTest::SetUp();
    seed_unchecked(seed_sql());
  }
  std::string ack_row() {
    auto r = conn().query_single_row(
        "SELECT ack_state || '/' || attempt_count || '/' || native_effects_uncertain FROM"
        " native_echo_acknowledgements WHERE operation_id='op-1'",
        {}, [](const sql::Row& row) { return row.text(0); }, sql::Caching::uncached);
    return r ? *r : std::string("missing");
  }
  NativeEchoAckCandidate candidate() {
    auto c = load_native_echo_ack_candidate(rec().store(), root_, "op-1");
    EXPECT_TRUE(c && *c) << (c ? "no candidate" : c.error().describe());
    return c && *c ? **c : NativeEchoAckCandidate{};
  }
  NativeEffectClaim effect_claim() {
    auto claim = rec().claim_native_effect(root_, candidate());
    EXPECT_TRUE(claim && *claim) << (claim ? "not claimed" : claim.error().describe());
    return claim && *claim ? **claim : NativeEffectClaim{};
  }

  const RootKey root_ = as_root("root-a");
};

// A rename carries no content to prove in sync: its acknowledgement is
// claimed and confirmed, but never listed ready, and the listing forgets it.
TEST_F(NativeEchoAckClaimTest, a_rename_acknowledgement_is_claimed_and_confirmed_but_never_listed_ready) {
  const NativeEchoAckCandidate c = candidate();
  EXPECT_EQ(c.operation_id, "op-1");
  EXPECT_EQ(c.item_id, "item-1");
  EXPECT_EQ(c.mutation_kind, "rename");
  EXPECT_EQ(c.authority_generation, 1);

  auto claim = rec().claim_native_echo_ack(root_, c);
  ASSERT_TRUE(claim && *claim);
  auto confirmed = rec().confirm_native_echo_ack(**claim);
  ASSERT_TRUE(confirmed);
  EXPECT_TRUE(*confirmed);
  auto listed = rec().list_ready_native_echo_acks(root_);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_TRUE(rec().native_echo_ack_claims().empty());
}

TEST_F(NativeEchoAckClaimTest, an_echo_the_store_cannot_prove_is_no_candidate) {
  struct Case {
    const char* name;
    std::string change;
  };
  const Case cases[] = {
      {"link validated at another USN", "UPDATE platform_item_links SET last_validated_usn=49"},
      {"runtime state at another revision", "UPDATE item_runtime_states SET applied_revision=9"},
      {"already attempted", "UPDATE native_echo_acknowledgements SET attempt_count=1"},
      {"a newer journal event still open",
       "INSERT INTO local_observation_journal(root_key, event_id, local_object_id, sequence, source, kind,"
       " observed_platform_key, observed_generation, observed_creation_evidence, observed_size,"
       " observed_modified_100ns, status, observed_unix_ms, durable_order, replay_facts_digest)"
       " VALUES ('root-a', 'ev-3', " + blob(32, 0xa1) + ", 3, 'watcher_scan', 'content_modified', " +
           "X'564c574b01010000" + std::string(48, '4') + "', 1, 0, 11, 0, 'pending', 0, 3, " + blob(32, 0) + ")"},
      {"another authority generation active",
       test::authority_generation_row("root-a", 2) + "; UPDATE root_authority_state SET active_authority_generation=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("SAVEPOINT c;" + c.change);
    auto found = load_native_echo_ack_candidate(rec().store(), root_, "op-1");
    ASSERT_TRUE(found) << found.error().describe();
    EXPECT_FALSE(*found);
    exec("ROLLBACK TO c; RELEASE c;");
  }
}

TEST_F(NativeEchoAckClaimTest, candidates_are_listed_in_pages_after_the_cursor_and_only_while_provable) {
  auto first = list_native_echo_ack_candidates(rec().store(), root_, std::nullopt, 100);
  ASSERT_TRUE(first) << first.error().describe();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front(), candidate());

  auto next = list_native_echo_ack_candidates(rec().store(), root_, first->back().operation_id, 100);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->empty()) << "the cursor's own row is not repeated";

  auto none = list_native_echo_ack_candidates(rec().store(), root_, std::nullopt, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().category, StoreErrorCategory::invalid_input);

  struct Case {
    const char* name;
    std::string change;
  };
  const Case cases[] = {
      {"given up", "UPDATE native_echo_acknowledgements SET ack_state='blocked'"},
      {"the file changed again", "UPDATE local_objects SET dirty_state='dirty'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("SAVEPOINT c;" + c.change);
    auto listed = list_native_echo_ack_candidates(rec().store(), root_, std::nullopt, 64);
    ASSERT_TRUE(listed) << listed.error().describe();
    EXPECT_TRUE(listed->empty());
    exec("ROLLBACK TO c; RELEASE c;");
  }
}

TEST_F(NativeEchoAckClaimTest, stale_claims_are_refused) {
  auto first = rec().claim_native_echo_ack(root_, candidate());
  ASSERT_TRUE(first && *first);
  auto second = rec().claim_native_echo_ack(root_, candidate());
  ASSERT_TRUE(second && *second);
  auto replaced = rec().confirm_native_echo_ack(**first);
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(*replaced) << "a newer claim holds the ticket";

  NativeEchoAckClaim other_opening = **second;
  other_opening.store_instance_id[0] ^= 0xff;
  auto crossed = rec().confirm_native_echo_ack(other_opening);
  ASSERT_TRUE(crossed);
  EXPECT_FALSE(*crossed) << "a claim of an earlier opening";

  NativeEchoAckCandidate moved = candidate();
  moved.observed_usn += 1;
  auto unprovable = rec().claim_native_echo_ack(root_, moved);
  ASSERT_TRUE(unprovable);
  EXPECT_FALSE(*unprovable) << "a candidate that differs from the store's";
}

// The table only counts claims that are still ready as noted: a claim sweeps
// the claims of another root before it looks at the table's size.
TEST_F(NativeEchoAckClaimTest, a_claim_sweeps_claims_of_another_root_before_checking_the_table_size) {
  for (std::size_t i = 0; i < native_echo_claim_table_limit; ++i)
    rec().native_echo_ack_claims()[{"root-b", "op-" + std::to_string(i)}] = {i + 1, false, {}};
  auto claim = rec().claim_native_echo_ack(root_, candidate());
  ASSERT_TRUE(claim);
  EXPECT_TRUE(*claim);
  EXPECT_EQ(rec().native_echo_ack_claims().size(), 1u);
}

TEST_F(NativeEchoAckClaimTest, settling_native_effects_by_outcome) {
  struct Case {
    const char* name;
    NativeEffectOutcome outcome;
    const char* row;
    bool ack_claim_kept;
  };
  const Case cases[] = {
      {"not applied", NativeEffectOutcome::not_applied, "pending/0/0", true},
      {"still uncertain", NativeEffectOutcome::uncertain, "pending/0/1", true},
      {"blocked", NativeEffectOutcome::blocked, "blocked/1/0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE native_echo_acknowledgements SET ack_state='pending', native_effects_uncertain=0");
    auto ack = rec().claim_native_echo_ack(root_, candidate());
    ASSERT_TRUE(ack && *ack);
    const NativeEffectClaim claim = effect_claim();
    EXPECT_FALSE(claim.prior_uncertain);
    EXPECT_EQ(ack_row(), "pending/0/1") << "the flag is durable before any native effect";

    auto settled = rec().settle_native_effect(claim, c.outcome, 0);
    ASSERT_TRUE(settled) << settled.error().describe();
    EXPECT_TRUE(*settled);
    EXPECT_EQ(ack_row(), c.row);
    EXPECT_TRUE(rec().native_effect_claims().empty());
    EXPECT_EQ(rec().native_echo_ack_claims().contains({"root-a", "op-1"}), c.ack_claim_kept);
    if (std::string_view(c.name) == "blocked") break;  // a blocked row stays blocked
    rec().native_echo_ack_claims().clear();
  }
}

TEST_F(NativeEchoAckClaimTest, a_settlement_after_another_path_closed_the_row_answers_no) {
  const NativeEffectClaim claim = effect_claim();
  ASSERT_TRUE(block_native_echo_ack(rec(), root_, as_operation("op-1")));
  auto settled = rec().settle_native_effect(claim, NativeEffectOutcome::not_applied, 0);
  ASSERT_TRUE(settled);
  EXPECT_FALSE(*settled);
  EXPECT_TRUE(rec().native_effect_claims().empty());
  EXPECT_EQ(ack_row(), "blocked/1/1");
}

TEST_F(NativeEchoAckClaimTest, an_effect_claim_whose_commit_failed_is_claimed_again_without_a_second_settlement) {
  // Taken before any claim: once the flag is set the acknowledgement is no
  // longer a candidate for a fresh acknowledgement claim, but its proof holds.
  const NativeEchoAckCandidate c = candidate();

  // The COMMIT fails outright: nothing was marked, nothing is claimed.
  conn().fail_next_commit_for_testing();
  auto failed = rec().claim_native_effect(root_, c);
  ASSERT_FALSE(failed);
  EXPECT_EQ(ack_row(), "pending/0/0");
  EXPECT_TRUE(rec().native_effect_claims().empty());

  // The COMMIT lands but its answer is lost: the flag is durable, the claim is
  // not recorded, and a fresh claim finds the flag already set.
  conn().report_next_commit_failed_for_testing();
  auto lost = rec().claim_native_effect(root_, c);
  ASSERT_FALSE(lost);
  EXPECT_EQ(ack_row(), "pending/0/1");
  EXPECT_TRUE(rec().native_effect_claims().empty());

  auto reclaimed = rec().claim_native_effect(root_, c);
  ASSERT_TRUE(reclaimed && *reclaimed);
  const NativeEffectClaim resumed = **reclaimed;
  EXPECT_TRUE(resumed.prior_uncertain);
  auto settled = rec().settle_native_effect(resumed, NativeEffectOutcome::blocked, 0);
  ASSERT_TRUE(settled && *settled);
  EXPECT_EQ(ack_row(), "blocked/1/1");
  auto again = rec().settle_native_effect(resumed, NativeEffectOutcome::blocked, 0);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "settled once";
  EXPECT_EQ(ack_row(), "blocked/1/1");
}

// A run that stops at a failed or lost COMMIT of the claim or of the
// settlement is followed by a new run on the reopened store: what is durable
// decides, the new run's claim resumes from it, and the acknowledgement is
// settled exactly once.
TEST_F(NativeEchoAckClaimTest, a_run_stopped_at_a_claim_or_settlement_commit_resumes_after_reopening_once) {
  struct Case {
    const char* name;
    bool at_settlement;
    bool commit_lands;   // the COMMIT took effect and only its answer was lost
    const char* durable;  // the row the next run finds
    bool reclaimed;      // whether the next run claims it again
    bool prior_uncertain;
    const char* settled;  // a block keeps the flag only when it was set before the claim
  };
  const Case cases[] = {
      {"claim commit failed", false, false, "pending/0/0", true, false, "blocked/1/0"},
      {"claim commit lost", false, true, "pending/0/1", true, true, "blocked/1/1"},
      {"settlement commit failed", true, false, "pending/0/1", true, true, "blocked/1/1"},
      {"settlement commit lost", true, true, "blocked/1/0", false, false, "blocked/1/0"},
  };
  // Every row the run writes hangs from a task the open-time checks accept.
  exec(test::mutation_task_row("root-a", "op-1") +
       ";INSERT INTO operation_attempts(root_key, operation_id, attempt_number, state) VALUES ('root-a', 'op-1', 0,"
       " 'pending')"
       ";UPDATE root_authority_generations SET root_directory_identity=X'564c574b01020000" + std::string(48, '5') + "'");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM native_echo_acknowledgements;"
         "INSERT INTO native_echo_acknowledgements(root_key, operation_id, ack_state) VALUES ('root-a', 'op-1', 'pending')");
    open_reconciler();
    const NativeEchoAckCandidate cand = candidate();
    std::optional<NativeEffectClaim> earlier;
    if (c.at_settlement) {
      earlier = effect_claim();
      c.commit_lands ? conn().report_next_commit_failed_for_testing() : conn().fail_next_commit_for_testing();
      ASSERT_FALSE(rec().settle_native_effect(*earlier, NativeEffectOutcome::blocked, 0));
    } else {
      c.commit_lands ? conn().report_next_commit_failed_for_testing() : conn().fail_next_commit_for_testing();
      ASSERT_FALSE(rec().claim_native_effect(root_, cand));
    }

    open_reconciler();
    ASSERT_EQ(ack_row(), c.durable);
    EXPECT_TRUE(rec().native_effect_claims().empty());
    if (earlier) {
      auto stale = rec().settle_native_effect(*earlier, NativeEffectOutcome::blocked, 0);
      ASSERT_TRUE(stale) << stale.error().describe();
      EXPECT_FALSE(*stale) << "a claim of the stopped run settles nothing";
    }
    auto again = rec().claim_native_effect(root_, cand);
    ASSERT_TRUE(again) << again.error().describe();
    ASSERT_EQ(again->has_value(), c.reclaimed);
    if (!c.reclaimed) {
      EXPECT_EQ(ack_row(), c.durable) << "already settled: nothing is settled twice";
      continue;
    }
    EXPECT_EQ((*again)->prior_uncertain, c.prior_uncertain);
    auto settled = rec().settle_native_effect(**again, NativeEffectOutcome::blocked, 0);
    ASSERT_TRUE(settled && *settled);
    EXPECT_EQ(ack_row(), c.settled);
    auto twice = rec().settle_native_effect(**again, NativeEffectOutcome::blocked, 0);
    ASSERT_TRUE(twice);
    EXPECT_FALSE(*twice);
    EXPECT_EQ(ack_row(), c.settled);
  }
}

TEST_F(NativeEchoAckClaimTest, an_acknowledged_effect_is_not_recorded_by_this_build) {
  const NativeEffectClaim claim = effect_claim();
  auto settled = rec().settle_native_effect(claim, NativeEffectOutcome::acknowledged, 60);
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().category, StoreErrorCategory::unavailable);
  EXPECT_EQ(ack_row(), "pending/0/1") << "left uncertain, never acknowledged on unchecked facts";
}

// A reconciled content update proven in sync (up-1): its confirmed claim is
// listed ready until anything of the candidate changes.
class ReadyContentAckTest : public test::ReconcilerTest {
 protected:
  void SetUp() override {
    ReconcilerTest::SetUp();
    seed_unchecked(test::in_sync_rows());
  }
  // A new file under a new reconciler, for a table case (acknowledgement
  // rows cannot be changed back).
  void fresh() {
    reconciler_.reset();
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
      std::filesystem::remove(dir_.file("sync-state.sqlite") + suffix);
    SetUp();
  }
  void claim_ready() {
    auto c = load_native_echo_ack_candidate(rec().store(), root_, "up-1");
    ASSERT_TRUE(c && *c) << (c ? "no candidate" : c.error().describe());
    auto claim = rec().claim_native_echo_ack(root_, **c);
    ASSERT_TRUE(claim && *claim);
    auto confirmed = rec().confirm_native_echo_ack(**claim);
    ASSERT_TRUE(confirmed && *confirmed);
  }
  std::vector<std::string> listed() {
    auto r = rec().list_ready_native_echo_acks(root_);
    EXPECT_TRUE(r) << r.error().describe();
    return r ? *r : std::vector<std::string>{"failed"};
  }

  const RootKey root_ = as_root("root-a");
};

TEST_F(ReadyContentAckTest, a_confirmed_content_update_is_listed_and_a_quiet_listing_bumps_nothing) {
  claim_ready();
  auto& counter = *rec().store().change_counter();
  const auto before = counter.value();
  EXPECT_EQ(listed(), std::vector<std::string>{"up-1"});
  EXPECT_EQ(listed(), std::vector<std::string>{"up-1"});
  EXPECT_EQ(counter.value(), before);

  // A claim of another root is forgotten by the listing of this one.
  rec().native_echo_ack_claims()[{"root-b", "up-1"}] = {99, true, {}};
  EXPECT_EQ(listed(), std::vector<std::string>{"up-1"});
  EXPECT_EQ(rec().native_echo_ack_claims().size(), 1u);
  EXPECT_EQ(counter.value(), before + 1);
}

TEST_F(ReadyContentAckTest, a_claim_no_longer_ready_as_noted_is_dropped) {
  struct Case {
    const char* name;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"acknowledgement attempted once", "UPDATE native_echo_acknowledgements SET attempt_count=1;"},
      {"observed USN moved", "UPDATE local_objects SET observed_usn=501;"},
      {"object dirty again", "UPDATE local_objects SET dirty_state='dirty';"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    claim_ready();
    exec(c.change);
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(rec().native_echo_ack_claims().empty());
  }
}

TEST_F(ReadyContentAckTest, a_failing_check_ends_the_listing_and_keeps_the_table) {
  claim_ready();
  rec().native_echo_ack_claims()[{"root-b", "up-1"}] = {99, true, {}};
  exec("ALTER TABLE native_echo_acknowledgements RENAME TO native_echo_acknowledgements_gone;");
  auto r = rec().list_ready_native_echo_acks(root_);
  EXPECT_FALSE(r);
  EXPECT_EQ(rec().native_echo_ack_claims().size(), 2u);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
