#include "store/remote_apply/settlement.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/item_runtime/prepared_context.h"
#include "model/json/codec.h"
#include "store/operation_store/thread_diagnostics.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "support/checked_keys.h"
#include "support/remote_apply_claim_rows.h"
#include "support/schema_db.h"
#include "support/seeded_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::RemoteApplyOutcome;
using core::RemoteApplyOutcomeKind;
using core::RemoteApplySettlement;
using core::StoreErrorCategory;

constexpr std::string_view root = "root-a";
constexpr std::string_view op = "apply-op-1";

// One file under a claimed remote apply: the item was applied at revision 7
// and revision 8 is pending; the claim raised the link from generation 2 to 3
// and its attempt 1 runs since t=1000. The checkpoint starts in
// "platform_acknowledged"; tests move single facts to show each rule.
class RemoteApplySettlementTest : public SeededStoreTest {
 protected:
  void run(std::string_view sql) {
    auto r = conn().execute_batch(sql);
    ASSERT_TRUE(r.has_value()) << r.error().describe() << "\n" << sql;
  }

  std::string checkpoint_state() {
    return text("SELECT phase||'/'||ifnull(terminal_disposition,'-') FROM remote_apply_checkpoints");
  }
  std::string attempt_state() {
    return text("SELECT state||'/'||ifnull(failure_category,'-')||'/'||ifnull(finished_unix_ms,'-') FROM "
                "operation_attempts WHERE operation_id='apply-op-1' AND attempt_number=1");
  }
  std::string link_state() {
    return text("SELECT link_state||'/'||identity_generation FROM platform_item_links");
  }

  static core::LinkToken token() {
    core::LinkToken::Bytes b{};
    b.fill(0x11);
    return core::LinkToken(b);
  }

  static core::RemoteApplyCheckpointRecord record() {
    core::RemoteApplyCheckpointRecord r;
    r.operation_id = std::string(op);
    r.idempotency_key = "idem-apply-op-1";
    r.item_id = "item-1";
    r.attempt_number = 1;
    r.revision = 8;
    r.link_token = token();
    r.identity_generation = 3;
    r.effect = core::RemoteApplyEffect::update_online_only;
    r.expected_prior_presence = core::ContentPresence::online_only;
    r.phase = core::RemoteApplyPhase::platform_acknowledged;
    return r;
  }

  static RemoteApplyOutcome outcome(RemoteApplyOutcomeKind kind) {
    RemoteApplyOutcome o;
    o.kind = kind;
    o.acknowledgement.checkpoint = record();
    o.acknowledgement.acknowledged = true;
    return o;
  }

  auto settle(RemoteApplyOutcomeKind kind) {
    return core::settle_remote_apply_outcome(store(), as_root(root), record(), outcome(kind), 5000);
  }

  void seed() override {
    auto& c = conn();
    auto ok = c.execute_batch(
        "INSERT INTO sync_roots(root_key) VALUES ('root-a');"
        "INSERT INTO sync_scopes VALUES ('root-a','scope-1','/','owner');"
        "INSERT INTO sync_tree_items VALUES ('root-a','item-1',NULL,'scope-1','file','a.bin',8,0,0,1,300,'fp-v8');"
        "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
        "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
        "pending_revision,platform_identity_generation) VALUES ('root-a','item-1','scope-1',7,'active','present',"
        "'online_only','clean','metadata','none','unspecified',8,2);"
        "INSERT INTO operation_tasks VALUES ('root-a','apply-op-1','plan',1,'apply_remote_placement','remote_apply',"
        "'p2_safety','[]','[\"item-1\"]',8,'[]','{}','idem-apply-op-1',0);");
    ASSERT_TRUE(ok.has_value()) << ok.error().describe();
    insert_acknowledged_apply_claim(c, token(), "update_online_only");
  }

  // A dirty item whose preserved conflict was claimed to apply the remote
  // original: the claim has not reached the effect yet and the local side
  // changed again since the conflict was frozen.
  void make_applying_conflict() {
    run("UPDATE remote_apply_checkpoints SET phase='cache_committed';"
        "UPDATE item_runtime_states SET local_mutation_state='dirty',conflict_state='applying_remote_original',"
        "base_revision=6,base_content_version=1,base_content_fingerprint='fp-base',local_change_sequence=4;"
        "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
        "source_events_json,pending_revision,frozen_local_sequence,apply_operation_id,active_tail_generation) VALUES "
        "('conflict-1','root-a','item-1','scope-1','content','applying_remote_original','[]',8,3,'apply-op-1',1);"
        "INSERT INTO conflict_generations(root_key,conflict_id,item_id,generation,frozen_local_sequence,"
        "generation_state,planned_local_object_identity,active_operation_revision) VALUES ('root-a','conflict-1',"
        "'item-1',1,3,'applying_remote_original',zeroblob(37),8);");
  }

  // A clean item whose metadata-only conflict is being applied by this
  // operation when revision 9 arrives; `successors` pending placements are
  // planned for revision 9.
  void make_metadata_conflict(int successors) {
    run("UPDATE item_runtime_states SET pending_revision=9,pending_remote_action='metadata',"
        "conflict_state='applying_remote_original';"
        "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
        "source_events_json,pending_revision,apply_operation_id) VALUES ('conflict-m','root-a','item-1','scope-1',"
        "'metadata_only','applying_remote_original','[]',9,'apply-op-1');");
    for (int i = 0; i < successors; ++i) {
      const std::string id = "next-op-" + std::to_string(i);
      run("INSERT INTO operation_tasks VALUES ('root-a','" + id + "','plan',2,'apply_remote_placement',"
          "'remote_apply','p2_safety','[]','[\"item-1\"]',9,'[]','{}','" + id + "',1);"
          "INSERT INTO operation_attempts VALUES ('root-a','" + id + "',0,'pending',NULL,NULL,NULL,NULL,0,NULL,0);");
    }
  }
};

// ---- lookup ----

TEST_F(RemoteApplySettlementTest, lookup_returns_the_stored_record_or_none) {
  auto found = core::load_remote_apply_checkpoint(store(), as_root(root), as_operation(op));
  ASSERT_TRUE(found.has_value()) << found.error().describe();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, record());

  auto missing = core::load_remote_apply_checkpoint(store(), as_root(root), as_operation("other-op-1"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(RemoteApplySettlementTest, lookup_refuses_bad_keys) {
  const std::string long_key(1025, 'k');
  struct Case {
    const char* name;
    std::string root_key;
    std::string operation_id;
  };
  const Case cases[] = {
      {"blank root", "  ", std::string(op)},
      {"long root", long_key, std::string(op)},
      {"blank operation", std::string(root), ""},
      {"long operation", std::string(root), long_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Blank and over-long keys never reach the store: their factories refuse them.
    EXPECT_FALSE(core::RootKey::from(c.root_key) && core::OperationId::from(c.operation_id));
  }
}

// Rows the schema would refuse, written with its checks off: the lookup must
// not turn them into records.
TEST_F(RemoteApplySettlementTest, lookup_refuses_broken_rows) {
  struct Case {
    const char* name;
    const char* change;
  };
  const Case cases[] = {
      {"unknown phase", "UPDATE remote_apply_checkpoints SET phase='finished'"},
      {"placeholder creation is no checkpoint effect", "UPDATE remote_apply_checkpoints SET effect='create_placeholder'"},
      {"unknown presence", "UPDATE remote_apply_checkpoints SET expected_prior_presence='cached'"},
      {"short link token", "UPDATE remote_apply_checkpoints SET link_token=zeroblob(31)"},
      {"generation 0", "UPDATE remote_apply_checkpoints SET identity_generation=0"},
      {"negative revision", "UPDATE remote_apply_checkpoints SET revision=-1"},
      {"attempt 0", "UPDATE remote_apply_checkpoints SET attempt_number=0"},
      {"short idempotency key", "UPDATE remote_apply_checkpoints SET idempotency_key='idem'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    run(std::string("PRAGMA foreign_keys=OFF; PRAGMA ignore_check_constraints=ON;") + c.change +
        "; PRAGMA ignore_check_constraints=OFF; PRAGMA foreign_keys=ON;");
    auto r = core::load_remote_apply_checkpoint(store(), as_root(root), as_operation(op));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_stored_data);
  }
}

// ---- probe, abandon, mismatch ----

TEST_F(RemoteApplySettlementTest, probe_never_writes) {
  for (bool newer : {false, true}) {
    SCOPED_TRACE(newer ? "newer revision pending" : "no newer revision");
    reset();
    if (newer) run("UPDATE item_runtime_states SET pending_revision=9");
    const auto before = snapshot();
    auto r = settle(RemoteApplyOutcomeKind::probe);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(*r, newer ? RemoteApplySettlement::newer_pending : RemoteApplySettlement::unchanged);
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(conn().in_transaction());
  }
}

TEST_F(RemoteApplySettlementTest, abandon_without_newer_revision_or_fence_changes_nothing) {
  const auto before = snapshot();
  auto r = settle(RemoteApplyOutcomeKind::abandoned);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(*r, RemoteApplySettlement::unchanged);
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(conn().in_transaction());
}

TEST_F(RemoteApplySettlementTest, abandon_after_acknowledgement_under_newer_revision_ends_the_claim) {
  run("UPDATE item_runtime_states SET pending_revision=9");
  auto r = settle(RemoteApplyOutcomeKind::abandoned);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(*r, RemoteApplySettlement::cancelled);
  // Set back to "effect_started": the effect was never committed.
  EXPECT_EQ(checkpoint_state(), "effect_started/superseded_newer_revision");
  EXPECT_EQ(link_state(), "present/2");
  EXPECT_EQ(attempt_state(), "cancelled/remote_metadata_invalidated/1000");
}

TEST_F(RemoteApplySettlementTest, mismatch_blocks_and_keeps_the_claimed_generation) {
  run("UPDATE remote_apply_checkpoints SET phase='effect_started'");
  auto r = settle(RemoteApplyOutcomeKind::mismatch);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(*r, RemoteApplySettlement::blocked);
  EXPECT_EQ(checkpoint_state(), "effect_started/blocked_mismatch");
  EXPECT_EQ(link_state(), "present/3");
  EXPECT_EQ(attempt_state(), "blocked/dependency/1000");
  EXPECT_EQ(core::remote_apply_outcome_kind(4), RemoteApplyOutcomeKind::mismatch);
  EXPECT_EQ(core::remote_apply_outcome_kind(200), RemoteApplyOutcomeKind::mismatch);
  EXPECT_EQ(core::remote_apply_outcome_kind(1), RemoteApplyOutcomeKind::acknowledged);
}

TEST_F(RemoteApplySettlementTest, scope_fenced_abandon_restores_an_unbound_link) {
  run("UPDATE platform_item_links SET link_state='unbound';"
      "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
      "source_events_json,pending_revision,apply_operation_id,blocking_reason) VALUES ('fence-1','root-a','item-1',"
      "'scope-1','recovery_required','blocked_preserving_original','[]',8,'apply-op-1','scope_read_only');");
  auto r = settle(RemoteApplyOutcomeKind::abandoned);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(*r, RemoteApplySettlement::cancelled);
  EXPECT_EQ(checkpoint_state(), "effect_started/scope_policy_fenced");
  EXPECT_EQ(link_state(), "unbound/2");
  EXPECT_EQ(attempt_state(), "cancelled/capability_disabled/1000");
}

// Each fact the ending rests on, moved: refused with nothing written.
TEST_F(RemoteApplySettlementTest, ending_refuses_when_a_fence_moved) {
  struct Case {
    const char* name;
    const char* change;
    RemoteApplyOutcomeKind kind = RemoteApplyOutcomeKind::abandoned;
  };
  const Case cases[] = {
      {"effect not started yet", "UPDATE remote_apply_checkpoints SET phase='handle_inspected'"},
      {"already ended", "UPDATE remote_apply_checkpoints SET terminal_disposition='blocked_mismatch'"},
      {"writer committed", "UPDATE remote_apply_checkpoints SET phase='writer_committed'"},
      {"attempt no longer running", "UPDATE operation_attempts SET state='succeeded'"},
      {"link epoch moved", "UPDATE platform_item_links SET identity_generation=4"},
      {"link unbound without a scope fence", "UPDATE platform_item_links SET link_state='unbound'"},
      {"item generation not one below", "UPDATE item_runtime_states SET platform_identity_generation=1"},
      {"mismatch on an attempt that moved on", "UPDATE operation_attempts SET state='cancelled'",
       RemoteApplyOutcomeKind::mismatch},
      {"mismatch before the effect", "UPDATE remote_apply_checkpoints SET phase='running_lease'",
       RemoteApplyOutcomeKind::mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    run(std::string("UPDATE item_runtime_states SET pending_revision=9;") + c.change);
    const auto before = snapshot();
    auto r = settle(c.kind);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input) << r.error().describe();
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(conn().in_transaction());
  }
}

TEST_F(RemoteApplySettlementTest, settlement_refuses_bad_arguments_before_reading) {
  struct Case {
    const char* name;
    std::string root_key;
    core::RemoteApplyCheckpointRecord checkpoint;
    std::int64_t now = 5000;
  };
  auto with = [](auto change) {
    auto r = record();
    change(r);
    return r;
  };
  const Case cases[] = {
      {"blank root", " ", record()},
      {"short operation id", std::string(root), with([](auto& r) { r.operation_id = "op"; })},
      {"attempt 0", std::string(root), with([](auto& r) { r.attempt_number = 0; })},
      {"generation 0", std::string(root), with([](auto& r) { r.identity_generation = 0; })},
      {"revision beyond signed", std::string(root), with([](auto& r) { r.revision = ~0ULL; })},
      {"negative now", std::string(root), record(), -1},
  };
  const auto before = snapshot();
  int refused_keys = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A blank root key never reaches the store: its factory refuses it.
    const auto root_key = core::RootKey::from(c.root_key);
    if (!root_key) {
      ++refused_keys;
      continue;
    }
    auto r = core::settle_remote_apply_outcome(store(), *root_key, c.checkpoint,
                                               outcome(RemoteApplyOutcomeKind::mismatch), c.now);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input);
  }
  EXPECT_EQ(refused_keys, 1);
  EXPECT_EQ(snapshot(), before);
}

// A failed COMMIT loses the ending entirely; after a restart the same report
// ends the claim once, and a repeat is refused.
TEST_F(RemoteApplySettlementTest, failed_commit_leaves_the_claim_open_across_restart) {
  run("UPDATE item_runtime_states SET pending_revision=9");
  const auto before = snapshot();
  conn().fail_next_commit_for_testing();
  auto failed = settle(RemoteApplyOutcomeKind::abandoned);
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(conn().in_transaction());
  reopen();
  EXPECT_EQ(snapshot(), before);

  auto r = settle(RemoteApplyOutcomeKind::abandoned);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(*r, RemoteApplySettlement::cancelled);
  reopen();
  EXPECT_EQ(link_state(), "present/2");
  const auto settled = snapshot();
  auto again = settle(RemoteApplyOutcomeKind::abandoned);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().category, StoreErrorCategory::invalid_input);
  EXPECT_EQ(snapshot(), settled);
}

// ---- handing a preserved conflict back ----

TEST_F(RemoteApplySettlementTest, abandon_hands_an_applying_conflict_back) {
  make_applying_conflict();
  auto r = settle(RemoteApplyOutcomeKind::abandoned);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(*r, RemoteApplySettlement::cancelled);
  EXPECT_EQ(checkpoint_state(), "cache_committed/superseded_newer_revision");
  EXPECT_EQ(link_state(), "present/2");
  EXPECT_EQ(attempt_state(), "cancelled/remote_metadata_invalidated/1000");
  EXPECT_EQ(text("SELECT conflict_state FROM conflict_records"), "local_copy_durable");
  EXPECT_EQ(text("SELECT generation_state FROM conflict_generations"), "local_copy_durable");
  EXPECT_EQ(text("SELECT conflict_state FROM item_runtime_states"), "local_copy_durable");
}

TEST_F(RemoteApplySettlementTest, hand_back_rolls_back_when_a_step_cannot_be_taken) {
  struct Case {
    const char* name;
    const char* change;
    StoreErrorCategory expected;
  };
  const Case cases[] = {
      {"generation already moved", "UPDATE conflict_generations SET generation_state='preserving_local'",
       StoreErrorCategory::invalid_stored_data},
      {"link epoch moved", "UPDATE platform_item_links SET identity_generation=5",
       StoreErrorCategory::invalid_stored_data},
      // The item changed locally past the frozen sequence, so there is no
      // family the replan for the newer revision may take: the whole
      // hand-back is refused rather than left half done.
      {"newer revision pending", "UPDATE item_runtime_states SET pending_revision=9",
       StoreErrorCategory::database},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    make_applying_conflict();
    run(c.change);
    const auto before = snapshot();
    auto r = settle(RemoteApplyOutcomeKind::abandoned);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, c.expected) << r.error().describe();
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(conn().in_transaction());
  }
}

// Conflict generations keep the store from passing its open-time checks, so
// the file is looked at through a plain connection after the failed commit.
TEST_F(RemoteApplySettlementTest, hand_back_with_failed_commit_is_lost_whole) {
  make_applying_conflict();
  const auto before = snapshot();
  conn().fail_next_commit_for_testing();
  auto r = settle(RemoteApplyOutcomeKind::abandoned);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().category, StoreErrorCategory::database);
  auto plain = core::sql::Connection::open(path(), core::sql::OpenMode::read_write);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(image(*plain), before);

  auto retried = settle(RemoteApplyOutcomeKind::abandoned);
  ASSERT_TRUE(retried.has_value()) << retried.error().describe();
  EXPECT_EQ(*retried, RemoteApplySettlement::cancelled);
  EXPECT_EQ(text("SELECT conflict_state FROM conflict_records"), "local_copy_durable");
}

TEST_F(RemoteApplySettlementTest, probe_and_mismatch_leave_an_applying_conflict_alone) {
  make_applying_conflict();
  const auto before = snapshot();
  auto probe = settle(RemoteApplyOutcomeKind::probe);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(*probe, RemoteApplySettlement::unchanged);
  // Before the effect a mismatch has no checkpoint to end.
  auto mismatch = settle(RemoteApplyOutcomeKind::mismatch);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().category, StoreErrorCategory::invalid_input);
  EXPECT_EQ(snapshot(), before);
}

// ---- acknowledged ----

TEST_F(RemoteApplySettlementTest, acknowledgement_must_restate_its_checkpoint) {
  auto o = outcome(RemoteApplyOutcomeKind::acknowledged);
  o.acknowledgement.checkpoint.identity_generation = 2;
  const auto before = snapshot();
  auto r = core::settle_remote_apply_outcome(store(), as_root(root), record(), o, 5000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input);
  EXPECT_EQ(snapshot(), before);
}

// Without a newer revision the writer commit takes over and its answer is
// the settlement's.
TEST_F(RemoteApplySettlementTest, usual_acknowledgement_is_committed_by_the_writer) {
  auto r = settle(RemoteApplyOutcomeKind::acknowledged);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(*r, RemoteApplySettlement::committed);
  EXPECT_EQ(text("SELECT applied_revision||'/'||remote_lifecycle||'/'||placeholder_presence||'/'||content_presence||"
                 "'/'||pending_remote_action||'/'||ifnull(pending_revision,'-')||'/'||platform_identity_generation "
                 "FROM item_runtime_states"),
            "8/active/present/online_only/none/-/3");
  EXPECT_EQ(checkpoint_state(), "writer_committed/-");
  EXPECT_EQ(attempt_state(), "succeeded/-/1000");
  EXPECT_EQ(link_state(), "present/3");

  // Settled again, the checkpoint is no longer acknowledged.
  const auto committed = snapshot();
  auto again = settle(RemoteApplyOutcomeKind::acknowledged);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().category, StoreErrorCategory::invalid_input);
  EXPECT_EQ(snapshot(), committed);
}

TEST_F(RemoteApplySettlementTest, usual_acknowledgement_reports_a_resolved_metadata_conflict) {
  run("UPDATE item_runtime_states SET conflict_state='applying_remote_original';"
      "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
      "source_events_json,pending_revision,apply_operation_id) VALUES ('conflict-m','root-a','item-1','scope-1',"
      "'metadata_only','applying_remote_original','[]',8,'apply-op-1');");
  auto r = settle(RemoteApplyOutcomeKind::acknowledged);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(*r, RemoteApplySettlement::committed_conflict_resolved);
  EXPECT_EQ(text("SELECT conflict_state||'/'||resolution_reason FROM conflict_records"),
            "resolved/metadata_only_remote_won");
  EXPECT_EQ(text("SELECT local_mutation_state||'/'||conflict_state FROM item_runtime_states"), "clean/none");
}

TEST_F(RemoteApplySettlementTest, usual_acknowledgement_refusals_write_nothing) {
  struct Case {
    const char* name;
    const char* setup;
    bool acknowledged;
  };
  const Case cases[] = {
      {"checkpoint not acknowledged yet", "UPDATE remote_apply_checkpoints SET phase='effect_started'", true},
      {"platform did not acknowledge", "", false},
      {"tree moved on", "UPDATE sync_tree_items SET revision=9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    run(c.setup);
    auto o = outcome(RemoteApplyOutcomeKind::acknowledged);
    o.acknowledgement.acknowledged = c.acknowledged;
    const auto before = snapshot();
    auto r = core::settle_remote_apply_outcome(store(), as_root(root), record(), o, 5000);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input) << r.error().describe();
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(conn().in_transaction());
  }
}

TEST_F(RemoteApplySettlementTest, overtaken_acknowledgement_commits_at_its_revision_and_keeps_the_newer_one) {
  run("UPDATE item_runtime_states SET pending_revision=9,pending_remote_action='content',"
      "pending_content_version=4,pending_content_fingerprint='fp-v9'");
  struct Case {
    const char* name;
    core::RemoteApplyCommitTarget content;
    const char* item;
    const char* ranges;
  };
  const Case cases[] = {
      {"online only", core::remote_apply_target::OnlineOnly{}, "8/active/online_only/-/-/-/3", ""},
      {"resident", core::remote_apply_target::Resident{"fp-v8", 3, 300}, "8/active/resident/3/8/fp-v8/3",
       "8:0-300:8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    run("UPDATE item_runtime_states SET pending_revision=9,pending_remote_action='content',"
        "pending_content_version=4,pending_content_fingerprint='fp-v9'");
    auto o = outcome(RemoteApplyOutcomeKind::acknowledged);
    o.acknowledgement.target = c.content;
    auto r = core::settle_remote_apply_outcome(store(), as_root(root), record(), o, 5000);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(*r, RemoteApplySettlement::cancelled);
    EXPECT_EQ(text("SELECT applied_revision||'/'||remote_lifecycle||'/'||content_presence||'/'||"
                   "ifnull(content_version,'-')||'/'||ifnull(content_bound_revision,'-')||'/'||"
                   "ifnull(content_fingerprint,'-')||'/'||platform_identity_generation FROM item_runtime_states"),
              c.item);
    EXPECT_EQ(text("SELECT pending_revision||'/'||pending_remote_action||'/'||pending_content_version||'/'||"
                   "pending_content_fingerprint FROM item_runtime_states"),
              "9/content/4/fp-v9");
    EXPECT_EQ(text("SELECT ifnull(group_concat(content_revision||':'||range_start||'-'||range_end_exclusive||':'||"
                   "checkpoint_revision),'') FROM resident_ranges"),
              c.ranges);
    EXPECT_EQ(checkpoint_state(), "platform_acknowledged/superseded_newer_revision");
    EXPECT_EQ(attempt_state(), "cancelled/remote_metadata_invalidated/1000");
    EXPECT_EQ(link_state(), "present/3");
  }
}

TEST_F(RemoteApplySettlementTest, overtaken_acknowledgement_refuses_when_its_facts_moved) {
  struct Case {
    const char* name;
    const char* change;
    StoreErrorCategory expected;
  };
  const Case cases[] = {
      {"item has a local change",
       "UPDATE item_runtime_states SET local_mutation_state='dirty',base_revision=6,base_content_version=1,"
       "base_content_fingerprint='fp-base',local_change_sequence=4",
       StoreErrorCategory::invalid_input},
      {"presence moved",
       "UPDATE item_runtime_states SET content_presence='resident',content_version=1,content_bound_revision=7,"
       "content_fingerprint='fp-v7'",
       StoreErrorCategory::invalid_input},
      {"attempt no longer running", "UPDATE operation_attempts SET state='cancelled'",
       StoreErrorCategory::invalid_input},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    run(std::string("UPDATE item_runtime_states SET pending_revision=9;") + c.change);
    const auto before = snapshot();
    auto r = settle(RemoteApplyOutcomeKind::acknowledged);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, c.expected) << r.error().describe();
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(conn().in_transaction());
  }
}

// An invalidation of a partly resident file keeps its bytes: they are only
// re-bound to the applied revision.
TEST_F(RemoteApplySettlementTest, overtaken_invalidation_rebinds_the_kept_content) {
  run("UPDATE item_runtime_states SET pending_revision=9,pending_remote_action='content',"
      "content_presence='partially_resident',content_version=1,content_bound_revision=7,content_fingerprint='fp-v7';"
      "UPDATE remote_apply_checkpoints SET effect='invalidate_online_only',"
      "expected_prior_presence='partially_resident';"
      "INSERT INTO resident_ranges VALUES ('root-a','item-1',7,0,100,1,7);");
  auto checkpoint = record();
  checkpoint.effect = core::RemoteApplyEffect::invalidate_online_only;
  checkpoint.expected_prior_presence = core::ContentPresence::partially_resident;
  RemoteApplyOutcome o;
  o.kind = RemoteApplyOutcomeKind::acknowledged;
  o.acknowledgement.checkpoint = checkpoint;
  o.acknowledgement.acknowledged = true;
  auto r = core::settle_remote_apply_outcome(store(), as_root(root), checkpoint, o, 5000);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(*r, RemoteApplySettlement::cancelled);
  EXPECT_EQ(text("SELECT applied_revision||'/'||content_presence||'/'||content_version||'/'||content_bound_revision||"
                 "'/'||content_fingerprint||'/'||platform_identity_generation FROM item_runtime_states"),
            "8/partially_resident/1/8/fp-v7/3");
  EXPECT_EQ(text("SELECT content_revision||':'||range_start||'-'||range_end_exclusive||':'||checkpoint_revision FROM "
                 "resident_ranges"),
            "8:0-100:8");
}

// An overtaken acknowledgement that replaced the file is proven against the
// context stored with its checkpoint and needs the present, clean local
// object the lease saw. Without a stored context, or (this store has no
// local object) without the object, the report is refused whole. The
// accepted case, on a store holding the object, is beside the replacement's
// own tests.
TEST_F(RemoteApplySettlementTest, overtaken_acknowledgement_with_a_replaced_file_is_refused) {
  run("UPDATE item_runtime_states SET pending_revision=9");
  auto o = outcome(RemoteApplyOutcomeKind::acknowledged);
  core::AcknowledgedFileFacts facts;
  facts.platform_key = core::PlatformKey{};
  facts.protected_component = "a.txt";
  facts.modified_100ns = 116444736000000000ULL;
  facts.journal_id = {1, 2, 3, 4, 5, 6, 7, 8};
  facts.observed_usn = 70;
  facts.acknowledged_usn = 70;
  o.acknowledgement.local_object = core::RemoteApplyLocalObjectFacts{core::PlatformKey{}, 70, facts};

  const auto no_context = snapshot();
  auto r = core::settle_remote_apply_outcome(store(), as_root(root), record(), o, 5000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input) << r.error().describe();
  EXPECT_EQ(snapshot(), no_context);
  EXPECT_FALSE(conn().in_transaction());

  core::StoredPreparedRemoteApplyContext context;
  context.source_file_key = std::vector<std::uint8_t>(facts.platform_key.view().begin(), facts.platform_key.view().end());
  context.prior_identity_generation = 2;
  context.target_identity_generation = 3;
  context.target_file_identity = {0};
  context.protected_component = "a.txt";
  context.expected_usn = 70;
  run("UPDATE remote_apply_checkpoints SET prepared_context_json='" + core::json::write(context) + "'");
  const auto before = snapshot();
  r = core::settle_remote_apply_outcome(store(), as_root(root), record(), o, 5000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input) << r.error().describe();
  EXPECT_EQ(core::read_thread_diagnostic_word(), 11u);  // no local object with the key
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(conn().in_transaction());
}

// A removal overtaken by a newer revision: the item had no local object left
// to retire, so the removal is committed at its revision.
TEST_F(RemoteApplySettlementTest, overtaken_removal_without_a_local_object_is_committed) {
  run("UPDATE item_runtime_states SET pending_revision=9,pending_remote_action='tombstone';"
      "UPDATE remote_apply_checkpoints SET effect='remove_same_link';");
  auto checkpoint = record();
  checkpoint.effect = core::RemoteApplyEffect::remove_same_link;
  RemoteApplyOutcome o;
  o.kind = RemoteApplyOutcomeKind::acknowledged;
  o.acknowledgement.checkpoint = checkpoint;
  o.acknowledgement.acknowledged = true;
  o.acknowledgement.target = core::remote_apply_target::Tombstone{};
  auto r = core::settle_remote_apply_outcome(store(), as_root(root), checkpoint, o, 5000);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(*r, RemoteApplySettlement::cancelled);
  EXPECT_EQ(text("SELECT applied_revision||'/'||remote_lifecycle||'/'||placeholder_presence||'/'||"
                 "pending_remote_action||'/'||pending_revision FROM item_runtime_states"),
            "8/tombstoned/missing/tombstone/9");
  EXPECT_EQ(link_state(), "unbound/3");
  EXPECT_EQ(checkpoint_state(), "platform_acknowledged/superseded_newer_revision");
}

TEST_F(RemoteApplySettlementTest, overtaken_metadata_conflict_moves_to_its_one_successor) {
  make_metadata_conflict(1);
  auto r = settle(RemoteApplyOutcomeKind::acknowledged);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(*r, RemoteApplySettlement::cancelled);
  EXPECT_EQ(text("SELECT conflict_state||'/'||apply_operation_id FROM conflict_records"), "detected/next-op-0");
  EXPECT_EQ(text("SELECT local_mutation_state||'/'||conflict_state||'/'||applied_revision FROM item_runtime_states"),
            "clean/detected/8");
  EXPECT_EQ(checkpoint_state(), "platform_acknowledged/superseded_newer_revision");
}

TEST_F(RemoteApplySettlementTest, overtaken_metadata_conflict_needs_exactly_one_successor) {
  for (int successors : {0, 2}) {
    SCOPED_TRACE(successors);
    reset();
    make_metadata_conflict(successors);
    const auto before = snapshot();
    auto r = settle(RemoteApplyOutcomeKind::acknowledged);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_stored_data);
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(conn().in_transaction());
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
