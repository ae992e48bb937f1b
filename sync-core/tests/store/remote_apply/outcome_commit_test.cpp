#include "store/remote_apply/outcome_commit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/item_runtime/remote_apply_commit_reads.h"
#include "store/reservations/remote_apply_commit_guards.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "support/checked_keys.h"
#include "support/remote_apply_claim_rows.h"
#include "support/schema_db.h"
#include "support/seeded_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::ContentPresence;
using core::RemoteApplyCommitOutcome;
using core::RemoteApplyEffect;
using core::StoreErrorCategory;
namespace target = core::remote_apply_target;

constexpr std::string_view root = "root-a";

core::LinkToken token(std::uint8_t fill = 0x11) {
  core::LinkToken::Bytes b{};
  b.fill(fill);
  return core::LinkToken(b);
}

core::PlatformKey file_key(std::uint8_t fill) {
  core::PlatformKey::Bytes b{};
  b.fill(fill);
  return core::PlatformKey(b);
}

// File item-1 under the scope root folder-1: the tree holds revision 8
// (300 bytes, "fp-v8"); the runtime state applied revision 7, is online-only
// and waits for content revision 8; the claim raised the link from
// generation 2 to 3, and attempt 1 of apply-op-1 refreshed the file and was
// acknowledged by the platform. Tests move single facts to reach each case.
class RemoteApplyOutcomeCommitTest : public SeededStoreTest {
 protected:
  void run(std::string_view sql) {
    if (sql.empty()) return;
    auto r = conn().execute_batch(sql);
    ASSERT_TRUE(r.has_value()) << r.error().describe() << "\n" << sql;
  }

  std::string runtime() {
    return text(
        "SELECT applied_revision||'/'||remote_lifecycle||'/'||placeholder_presence||'/'||content_presence||'/'||"
        "pending_remote_action||'/'||ifnull(pending_revision,'-')||'/'||ifnull(content_version,'-')||'/'||"
        "ifnull(content_bound_revision,'-')||'/'||ifnull(content_fingerprint,'-')||'/'||"
        "platform_identity_generation FROM item_runtime_states WHERE item_id='item-1'");
  }
  std::string ranges() {
    return text("SELECT ifnull(group_concat(r,','),'') FROM (SELECT content_revision||':'||range_start||'-'||"
                "range_end_exclusive||':'||checkpoint_revision AS r FROM resident_ranges ORDER BY range_start)");
  }
  std::string link() { return text("SELECT link_state||'/'||identity_generation FROM platform_item_links"); }
  std::string checkpoint() {
    return text("SELECT phase||'/'||ifnull(terminal_disposition,'-')||'/'||ifnull(prepared_context_json,'-') FROM "
                "remote_apply_checkpoints WHERE operation_id='apply-op-1'");
  }
  std::string attempt() {
    return text("SELECT state||'/'||ifnull(failure_category,'-')||'/'||ifnull(finished_unix_ms,'-') FROM "
                "operation_attempts WHERE operation_id='apply-op-1' AND attempt_number=1");
  }

  // The store refuses to open with a prepared context on file, so it is only
  // added to an open store.
  void add_prepared_context() { run("UPDATE remote_apply_checkpoints SET prepared_context_json='{\"prepared\":1}'"); }

  // Points the stored checkpoint at another effect and expected presence.
  void checkpoint_as(RemoteApplyEffect effect, ContentPresence prior) {
    run("UPDATE remote_apply_checkpoints SET effect='" + std::string(core::word(effect)) +
        "',expected_prior_presence='" + std::string(core::word(prior)) + "'");
  }

  // Points the stored checkpoint and the outcome alike at another effect,
  // expected presence and target.
  RemoteApplyCommitOutcome outcome_for(RemoteApplyEffect effect, ContentPresence prior,
                                       core::RemoteApplyCommitTarget to) {
    checkpoint_as(effect, prior);
    auto o = outcome();
    o.effect = effect;
    o.expected_prior_presence = prior;
    o.target = to;
    return o;
  }

  static RemoteApplyCommitOutcome outcome() {
    RemoteApplyCommitOutcome o;
    o.disposition = core::RemoteApplyDisposition::applied;
    o.acknowledged = true;
    o.item_id = "item-1";
    o.operation_id = "apply-op-1";
    o.idempotency_key = "idem-apply-op-1";
    o.attempt_number = 1;
    o.revision = 8;
    o.identity_generation = 3;
    o.link_token = token();
    o.effect = RemoteApplyEffect::refresh_resident;
    o.expected_prior_presence = ContentPresence::online_only;
    o.target = target::Resident{"fp-v8", 3, 300};
    return o;
  }

  auto commit(const RemoteApplyCommitOutcome& o, std::string_view root_key = root) {
    return core::commit_remote_apply_outcome(store(), as_root(root_key), o, 5000);
  }

  void seed() override {
    auto& c = conn();
    auto ok = c.execute_batch(
        "INSERT INTO sync_roots(root_key) VALUES ('root-a');"
        "INSERT INTO sync_scopes VALUES ('root-a','scope-1','/','owner');"
        "INSERT INTO sync_tree_items VALUES ('root-a','folder-1',NULL,'scope-1','folder','Docs',1,0,0,1,NULL,NULL);"
        "INSERT INTO sync_tree_items VALUES ('root-a','item-1','folder-1','scope-1','file','a.bin',8,0,0,1,300,"
        "'fp-v8');"
        "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','folder-1');"
        "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
        "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
        "pending_revision,pending_content_version,pending_content_fingerprint,platform_identity_generation) VALUES "
        "('root-a','item-1','scope-1',7,'active','present','online_only','clean','content','none','unspecified',8,3,"
        "'fp-v8',2);"
        "INSERT INTO operation_tasks VALUES ('root-a','apply-op-1','plan',1,'refresh_resident_content',"
        "'remote_apply','p2_safety','[]','[\"item-1\"]',8,'[]','{}','idem-apply-op-1',0);");
    ASSERT_TRUE(ok.has_value()) << ok.error().describe();
    insert_acknowledged_apply_claim(c, token(), "refresh_resident");
  }

  // The item's one local file: present and clean under the link, last seen
  // at USN 40 (the link validated it there), without a base of its own.
  void add_local_file() {
    run("INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
        "creation_evidence,journal_id,observed_usn,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,"
        "current_placement,current_size,current_modified_100ns,local_change_sequence,last_event_id,"
        "last_event_unix_ms,last_order) VALUES ('root-a'," + blob(32, 0x70) + "," + blob(32, 0x44) + ",2,1," +
        blob(8, 0x01) + ",40,'file','present','clean','item-1','scope-1'," + placement("a.bin") +
        ",120,0,1,'ev-1',0,1);"
        "UPDATE platform_item_links SET platform_local_identity=" + blob(32, 0x44) + ",last_validated_usn=40;");
  }
};

constexpr std::string_view partially_resident_v7 =
    "UPDATE item_runtime_states SET content_presence='partially_resident',content_version=2,"
    "content_bound_revision=7,content_fingerprint='fp-v7';"
    "INSERT INTO resident_ranges VALUES ('root-a','item-1',7,0,100,1,7);";
constexpr std::string_view resident_v7 =
    "UPDATE item_runtime_states SET content_presence='resident',content_version=2,content_bound_revision=7,"
    "content_fingerprint='fp-v7';"
    "INSERT INTO resident_ranges VALUES ('root-a','item-1',7,0,300,1,7);";
// A content refresh of the same item, pending behind apply-op-1.
constexpr std::string_view successor_refresh =
    "INSERT INTO operation_tasks VALUES ('root-a','refresh-op-2','plan',1,'refresh_resident_content',"
    "'remote_apply','p2_safety','[]','[\"item-1\"]',8,'[]','{}','idem-refresh-op-2',1);"
    "INSERT INTO operation_attempts VALUES ('root-a','refresh-op-2',0,'pending',NULL,NULL,NULL,NULL,0,NULL,0);"
    "INSERT INTO operation_dependencies VALUES ('root-a','refresh-op-2','apply-op-1');";

// ---- one commit per row of the transitions ----

TEST_F(RemoteApplyOutcomeCommitTest, each_kind_of_outcome_writes_its_transition) {
  struct Case {
    const char* name;
    std::string setup;
    RemoteApplyEffect effect;
    ContentPresence prior;
    core::RemoteApplyCommitTarget to;
    const char* runtime;
    const char* ranges;
    const char* link;
  };
  const Case cases[] = {
      {"resident refresh replaces the ranges", std::string(partially_resident_v7), RemoteApplyEffect::refresh_resident,
       ContentPresence::partially_resident, target::Resident{"fp-v8", 3, 300},
       "8/active/present/resident/none/-/3/8/fp-v8/3", "8:0-300:8", "present/3"},
      {"resident of size zero holds no range", "UPDATE sync_tree_items SET size=0 WHERE item_id='item-1'",
       RemoteApplyEffect::refresh_resident, ContentPresence::online_only, target::Resident{"fp-v8", 3, 0},
       "8/active/present/resident/none/-/3/8/fp-v8/3", "", "present/3"},
      {"online-only target drops the content", std::string(resident_v7), RemoteApplyEffect::invalidate_online_only,
       ContentPresence::resident, target::OnlineOnly{}, "8/active/present/online_only/none/-/-/-/-/3", "",
       "present/3"},
      {"metadata update keeps residency and re-stamps the ranges",
       std::string(partially_resident_v7) +
           "INSERT INTO resident_ranges VALUES ('root-a','item-1',7,200,250,1,7);"
           "UPDATE item_runtime_states SET pending_remote_action='metadata',pending_content_version=NULL,"
           "pending_content_fingerprint=NULL;"
           "UPDATE sync_tree_items SET content_hash='fp-v7' WHERE item_id='item-1';",
       RemoteApplyEffect::update_online_only, ContentPresence::partially_resident, target::OnlineOnly{},
       "8/active/present/partially_resident/none/-/2/8/fp-v7/3", "8:0-100:8,8:200-250:8", "present/3"},
      {"tombstone unbinds the link",
       std::string(resident_v7) +
           "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='item-1';"
           "UPDATE item_runtime_states SET pending_remote_action='tombstone',pending_content_version=NULL,"
           "pending_content_fingerprint=NULL;",
       RemoteApplyEffect::remove_same_link, ContentPresence::resident, target::Tombstone{},
       "8/tombstoned/missing/online_only/none/-/-/-/-/3", "", "unbound/3"},
      {"dehydration leaves only the presence",
       "UPDATE item_runtime_states SET applied_revision=8,pending_remote_action='none',pending_revision=NULL,"
       "pending_content_version=NULL,pending_content_fingerprint=NULL,content_presence='resident',"
       "content_version=3,content_bound_revision=8,content_fingerprint='fp-v8';"
       "INSERT INTO resident_ranges VALUES ('root-a','item-1',8,0,300,1,8);",
       RemoteApplyEffect::dehydrate_residency, ContentPresence::resident, target::OnlineOnly{},
       "8/active/present/online_only/none/-/-/-/-/2", "", "present/3"},
      {"relocation leaves the item to its successor",
       std::string(successor_refresh),
       RemoteApplyEffect::relocate_same_link, ContentPresence::online_only, target::OnlineOnly{},
       "8/active/present/online_only/content/8/-/-/-/3", "", "present/3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    run(c.setup);
    add_prepared_context();
    auto o = outcome_for(c.effect, c.prior, c.to);
    auto r = commit(o);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_FALSE(r->metadata_conflict_resolved);
    EXPECT_EQ(runtime(), c.runtime);
    EXPECT_EQ(ranges(), c.ranges);
    EXPECT_EQ(link(), c.link);
    EXPECT_EQ(checkpoint(), "writer_committed/-/-");
    EXPECT_EQ(attempt(), "succeeded/-/1000");
    EXPECT_FALSE(conn().in_transaction());
  }
}

TEST_F(RemoteApplyOutcomeCommitTest, tombstone_marks_the_placeholder_missing_as_observed) {
  run("UPDATE sync_tree_items SET tombstone=1 WHERE item_id='item-1';"
      "UPDATE item_runtime_states SET pending_remote_action='tombstone',pending_content_version=NULL,"
      "pending_content_fingerprint=NULL,observed_placeholder_presence='present';");
  auto o = outcome_for(RemoteApplyEffect::remove_same_link, ContentPresence::online_only, target::Tombstone{});
  auto r = commit(o);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(text("SELECT observed_placeholder_presence FROM item_runtime_states"), "missing");
}

TEST_F(RemoteApplyOutcomeCommitTest, relocation_reserves_the_items_name_again) {
  run("UPDATE item_runtime_states SET pending_remote_action='metadata',pending_content_version=NULL,"
      "pending_content_fingerprint=NULL");
  auto o = outcome_for(RemoteApplyEffect::relocate_same_link, ContentPresence::online_only, target::OnlineOnly{});
  auto r = commit(o);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(text("SELECT parent_identity||'/'||selected_name FROM namespace_reservations WHERE "
                 "reservation_owner_kind='item' AND reservation_owner_id='item-1'"),
            "folder-1/a.bin");
  // Without a successor the relocation itself finishes the item.
  EXPECT_EQ(runtime(), "8/active/present/online_only/none/-/-/-/-/3");
}

TEST_F(RemoteApplyOutcomeCommitTest, refreshed_clean_file_adopts_the_content_as_its_base) {
  add_local_file();
  auto o = outcome();
  o.local_object = core::RemoteApplyLocalObjectFacts{file_key(0x44), 55, std::nullopt};
  auto r = commit(o);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(text("SELECT last_validated_usn||'' FROM platform_item_links"), "55");
  EXPECT_EQ(text("SELECT observed_usn||'/'||current_size||'/'||base_remote_revision||'/'||base_content_size||'/'||"
                 "base_fingerprint||'/'||base_content_version FROM local_objects"),
            "55/300/8/300/fp-v8/3");
  EXPECT_EQ(text("SELECT base_revision||'/'||base_content_version||'/'||base_content_fingerprint FROM "
                 "item_runtime_states"),
            "8/3/fp-v8");
}

// A base the file already has is never replaced; the link still moves on to
// the new USN.
TEST_F(RemoteApplyOutcomeCommitTest, file_with_a_base_only_moves_its_link) {
  add_local_file();
  run("UPDATE local_objects SET base_remote_revision=6,base_content_size=120,base_fingerprint='fp-v6',"
      "base_content_version=1");
  auto o = outcome();
  o.local_object = core::RemoteApplyLocalObjectFacts{file_key(0x44), 55, std::nullopt};
  auto r = commit(o);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(text("SELECT last_validated_usn||'' FROM platform_item_links"), "55");
  EXPECT_EQ(text("SELECT observed_usn||'/'||base_remote_revision FROM local_objects"), "40/6");
  EXPECT_EQ(text("SELECT ifnull(base_revision,'-') FROM item_runtime_states"), "-");
}

// ---- refusals ----

TEST_F(RemoteApplyOutcomeCommitTest, refusals_write_nothing) {
  struct Case {
    const char* name;
    std::string setup;
    std::function<void(RemoteApplyCommitOutcome&)> change;
    StoreErrorCategory expected = StoreErrorCategory::invalid_input;
    std::string root_key = std::string(root);
  };
  auto none = [](RemoteApplyCommitOutcome&) {};
  const std::vector<Case> cases = {
      // bad input
      {"not applied", "", [](auto& o) { o.disposition = core::RemoteApplyDisposition::abandoned; }},
      {"not acknowledged", "", [](auto& o) { o.acknowledged = false; }},
      {"no operation id", "", [](auto& o) { o.operation_id.reset(); }},
      {"no idempotency key", "", [](auto& o) { o.idempotency_key.reset(); }},
      {"negative revision", "", [](auto& o) { o.revision = -1; }},
      {"negative attempt", "", [](auto& o) { o.attempt_number = -1; }},
      {"negative identity generation", "", [](auto& o) { o.identity_generation = -1; }},
      {"negative content version", "", [](auto& o) { o.target = target::Resident{"fp-v8", -1, 300}; }},
      {"negative size", "", [](auto& o) { o.target = target::Resident{"fp-v8", 3, -1}; }},
      {"negative usn", "", [](auto& o) { o.local_object = core::RemoteApplyLocalObjectFacts{file_key(0x44), -1, {}}; }},
      {"blank item", "", [](auto& o) { o.item_id = " \t"; }},
      {"over-long item", "", [](auto& o) { o.item_id = std::string(1025, 'i'); }},
      {"blank root", "", none, StoreErrorCategory::invalid_input, "  "},
      // stored state no longer matching
      {"unknown item", "", [](auto& o) { o.item_id = "item-9"; }},
      {"checkpoint already committed", "UPDATE remote_apply_checkpoints SET phase='writer_committed'", none},
      {"checkpoint not yet acknowledged", "UPDATE remote_apply_checkpoints SET phase='effect_started'", none},
      {"checkpoint of another effect", "UPDATE remote_apply_checkpoints SET effect='update_online_only'", none},
      {"checkpoint of another attempt", "", [](auto& o) { o.attempt_number = 2; }},
      {"newer revision pending", "UPDATE item_runtime_states SET pending_revision=9", none},
      {"tree at another revision", "UPDATE sync_tree_items SET revision=9 WHERE item_id='item-1'", none},
      {"nothing pending",
       "UPDATE item_runtime_states SET pending_remote_action='none',pending_revision=NULL,"
       "pending_content_version=NULL,pending_content_fingerprint=NULL",
       none},
      {"link generation moved", "UPDATE platform_item_links SET identity_generation=4", none},
      {"content presence moved", std::string(partially_resident_v7), none},
      {"link token moved", "UPDATE platform_item_links SET link_token=" + blob(32, 0x22), none},
      {"fingerprint differs from the tree", "UPDATE sync_tree_items SET content_hash='fp-x' WHERE item_id='item-1'",
       none},
      {"size differs from the tree", "UPDATE sync_tree_items SET size=301 WHERE item_id='item-1'", none},
      {"tree has no content hash", "UPDATE sync_tree_items SET content_hash=NULL WHERE item_id='item-1'", none},
      {"tombstone target for a live item", "", [](auto& o) { o.target = target::Tombstone{}; }},
      {"resident target without pending content",
       "UPDATE item_runtime_states SET pending_remote_action='metadata',pending_content_version=NULL,"
       "pending_content_fingerprint=NULL",
       none},
      {"item has a local change",
       "UPDATE item_runtime_states SET local_mutation_state='dirty',base_revision=6,base_content_version=1,"
       "base_content_fingerprint='fp-base',local_change_sequence=4",
       none},
      {"attempt no longer running", "UPDATE operation_attempts SET state='cancelled'", none},
      {"effect that no checkpoint holds", "", [](auto& o) { o.effect = RemoteApplyEffect::create_placeholder; }},
      {"local file not under the link", "",
       [](auto& o) { o.local_object = core::RemoteApplyLocalObjectFacts{file_key(0x44), 55, {}}; }},
      // A replaced file needs the present, clean local object the lease saw;
      // this store has none, so the replacement refuses.
      {"replaced local file without its leased local object", "",
       [](auto& o) {
         core::AcknowledgedFileFacts facts;
         facts.platform_key = file_key(0x44);
         facts.protected_component = "a.txt";
         facts.modified_100ns = 116444736000000000ULL;
         facts.logical_size = 300;
         facts.journal_id = {1, 2, 3, 4, 5, 6, 7, 8};
         facts.observed_usn = 55;
         facts.acknowledged_usn = 55;
         o.local_object = core::RemoteApplyLocalObjectFacts{file_key(0x44), 55, facts};
       },
       StoreErrorCategory::invalid_input},
  };
  int refused_keys = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A blank root key never reaches the store: its factory refuses it.
    if (!core::RootKey::from(c.root_key)) {
      ++refused_keys;
      continue;
    }
    reset();
    run(c.setup);
    auto o = outcome();
    c.change(o);
    const auto before = snapshot();
    auto r = commit(o, c.root_key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, c.expected) << r.error().describe();
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(conn().in_transaction());
  }
  EXPECT_EQ(refused_keys, 1);
}

TEST_F(RemoteApplyOutcomeCommitTest, dehydration_refusals_write_nothing) {
  struct Case {
    const char* name;
    std::string setup;
    ContentPresence prior;
    core::RemoteApplyCommitTarget to;
  };
  const std::string applied_at_8 =
      "UPDATE item_runtime_states SET applied_revision=8,pending_remote_action='none',pending_revision=NULL,"
      "pending_content_version=NULL,pending_content_fingerprint=NULL;";
  const std::string resident_at_8 =
      applied_at_8 +
      "UPDATE item_runtime_states SET content_presence='resident',content_version=3,content_bound_revision=8,"
      "content_fingerprint='fp-v8';";
  const Case cases[] = {
      {"already online only", applied_at_8, ContentPresence::online_only, target::OnlineOnly{}},
      {"resident target", resident_at_8, ContentPresence::resident, target::Resident{"fp-v8", 3, 300}},
      {"item removed in the tree", resident_at_8 + "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='item-1';",
       ContentPresence::resident, target::OnlineOnly{}},
      {"applied revision moved", resident_at_8 + "UPDATE item_runtime_states SET applied_revision=9;",
       ContentPresence::resident, target::OnlineOnly{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    run(c.setup);
    auto o = outcome_for(RemoteApplyEffect::dehydrate_residency, c.prior, c.to);
    const auto before = snapshot();
    auto r = commit(o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input) << r.error().describe();
    EXPECT_EQ(snapshot(), before);
  }
}

// The tree row of a removed item may be gone; only a removal task that is
// still eligible lets the item's local file stand in for it. This task is
// not (it is no planned bootstrap removal, and the eligibility check refuses
// its payload as it likes), and whatever it answers, nothing is written.
TEST_F(RemoteApplyOutcomeCommitTest, removal_of_an_item_gone_from_the_tree_needs_an_eligible_task) {
  run("DELETE FROM sync_tree_items WHERE item_id='item-1';"
      "UPDATE item_runtime_states SET pending_remote_action='tombstone',pending_content_version=NULL,"
      "pending_content_fingerprint=NULL;");
  add_local_file();
  auto o = outcome_for(RemoteApplyEffect::remove_same_link, ContentPresence::online_only, target::Tombstone{});
  const auto before = snapshot();
  auto r = commit(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().category, StoreErrorCategory::database) << r.error().describe();
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(conn().in_transaction());
}

// A relocation whose item has a successor content task waiting keeps the
// pending action even when the bytes on disk are kept.
TEST_F(RemoteApplyOutcomeCommitTest, relocation_with_a_successor_keeps_the_ranges_as_they_are) {
  run(std::string(partially_resident_v7) + std::string(successor_refresh));
  auto o =
      outcome_for(RemoteApplyEffect::relocate_same_link, ContentPresence::partially_resident, target::OnlineOnly{});
  auto r = commit(o);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(runtime(), "8/active/present/partially_resident/content/8/2/7/fp-v7/3");
  EXPECT_EQ(ranges(), "7:0-100:7");
  EXPECT_EQ(text("SELECT state FROM operation_attempts WHERE operation_id='refresh-op-2'"), "pending");
}

// A metadata-only update may keep the bytes on disk only when they are the
// tree's content.
TEST_F(RemoteApplyOutcomeCommitTest, kept_residency_must_match_the_tree) {
  run(std::string(partially_resident_v7) +
      "UPDATE item_runtime_states SET pending_remote_action='metadata',pending_content_version=NULL,"
      "pending_content_fingerprint=NULL;");
  auto o =
      outcome_for(RemoteApplyEffect::update_online_only, ContentPresence::partially_resident, target::OnlineOnly{});
  const auto before = snapshot();
  auto r = commit(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input);
  EXPECT_EQ(snapshot(), before);
}

// ---- conflicts waiting on the apply ----

// A dirty item whose local copy was preserved and verified; the apply writes
// the remote version back and upload-op-1 (waiting on it) uploads the copy.
constexpr std::string_view copy_upload_conflict =
    "UPDATE item_runtime_states SET local_mutation_state='dirty',conflict_state='applying_remote_original',"
    "base_revision=6,base_content_version=1,base_content_fingerprint='fp-base',local_change_sequence=4;"
    "INSERT INTO operation_tasks VALUES ('root-a','preserve-op-1','plan',1,'preserve_local_copy','platform',"
    "'p2_safety','[]','[\"item-1\"]',8,'[]','{}','idem-preserve-op-1',1);"
    "INSERT INTO operation_tasks VALUES ('root-a','upload-op-1','plan',1,'upload_content','transfer','p2_safety',"
    "'[]','[\"item-1\"]',8,'[]','{}','idem-upload-op-1',2);"
    "INSERT INTO operation_attempts VALUES ('root-a','upload-op-1',0,'pending',NULL,NULL,NULL,NULL,0,NULL,0);"
    "INSERT INTO operation_dependencies VALUES ('root-a','upload-op-1','apply-op-1');"
    "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
    "source_events_json,pending_revision,frozen_local_sequence,preservation_operation_id,apply_operation_id,"
    "upload_operation_id,active_tail_generation) VALUES ('conflict-1','root-a','item-1','scope-1','content',"
    "'applying_remote_original','[]',8,4,'preserve-op-1','apply-op-1','upload-op-1',1);"
    "INSERT INTO conflict_generations(root_key,conflict_id,item_id,generation,frozen_local_sequence,"
    "generation_state,planned_local_object_identity,active_operation_revision,preservation_operation_id,"
    "apply_operation_id,upload_operation_id,verified_platform_identity,verified_complete_fingerprint,"
    "detached_from_original) VALUES ('root-a','conflict-1','item-1',1,4,'applying_remote_original',zeroblob(37),8,"
    "'preserve-op-1','apply-op-1','upload-op-1',zeroblob(32),'"
    "0000000000000000000000000000000000000000000000000000000000000000',1);";

TEST_F(RemoteApplyOutcomeCommitTest, copy_upload_conflict_moves_to_upload_and_releases_it) {
  run(copy_upload_conflict);
  auto r = commit(outcome());
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_FALSE(r->metadata_conflict_resolved);
  EXPECT_EQ(text("SELECT local_mutation_state||'/'||conflict_state FROM item_runtime_states"),
            "clean/copy_upload_pending");
  // The pending action stays for the conflict's own follow-up.
  EXPECT_EQ(runtime(), "8/active/present/resident/content/8/3/8/fp-v8/3");
  EXPECT_EQ(ranges(), "8:0-300:8");
  EXPECT_EQ(text("SELECT conflict_state FROM conflict_records"), "copy_upload_pending");
  EXPECT_EQ(text("SELECT generation_state FROM conflict_generations"), "copy_upload_pending");
  EXPECT_EQ(text("SELECT state FROM operation_attempts WHERE operation_id='upload-op-1'"), "runnable");
  EXPECT_EQ(checkpoint(), "writer_committed/-/-");
  EXPECT_EQ(attempt(), "succeeded/-/1000");
}

TEST_F(RemoteApplyOutcomeCommitTest, copy_upload_conflict_with_a_tombstone_unbinds_the_link) {
  run(std::string(copy_upload_conflict) +
      "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='item-1';"
      "UPDATE item_runtime_states SET pending_remote_action='tombstone',pending_content_version=NULL,"
      "pending_content_fingerprint=NULL;");
  auto o = outcome_for(RemoteApplyEffect::remove_same_link, ContentPresence::online_only, target::Tombstone{});
  auto r = commit(o);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(runtime(), "8/tombstoned/missing/online_only/tombstone/8/-/-/-/3");
  EXPECT_EQ(link(), "unbound/3");
  EXPECT_EQ(text("SELECT conflict_state FROM conflict_records"), "copy_upload_pending");
}

// The upload also waits on another operation that has not finished: the
// family cannot move as a whole, so nothing moves.
TEST_F(RemoteApplyOutcomeCommitTest, copy_upload_conflict_that_cannot_release_its_upload_writes_nothing) {
  run(std::string(copy_upload_conflict) +
      "INSERT INTO operation_attempts VALUES ('root-a','preserve-op-1',0,'running',1,NULL,10,NULL,0,NULL,0);"
      "INSERT INTO operation_dependencies VALUES ('root-a','upload-op-1','preserve-op-1');");
  const auto before = snapshot();
  auto r = commit(outcome());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_stored_data) << r.error().describe();
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(conn().in_transaction());
}

// A clean item whose metadata-only conflict this apply resolves by taking
// the remote side.
constexpr std::string_view metadata_conflict =
    "UPDATE item_runtime_states SET pending_remote_action='metadata',pending_content_version=NULL,"
    "pending_content_fingerprint=NULL,conflict_state='applying_remote_original';"
    "UPDATE remote_apply_checkpoints SET effect='update_online_only';"
    "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
    "source_events_json,pending_revision,apply_operation_id) VALUES ('conflict-m','root-a','item-1','scope-1',"
    "'metadata_only','applying_remote_original','[]',8,'apply-op-1');";

TEST_F(RemoteApplyOutcomeCommitTest, metadata_only_conflict_is_resolved_and_reported) {
  run(metadata_conflict);
  auto o = outcome();
  o.effect = RemoteApplyEffect::update_online_only;
  o.target = target::OnlineOnly{};
  auto r = commit(o);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_TRUE(r->metadata_conflict_resolved);
  EXPECT_EQ(text("SELECT local_mutation_state||'/'||conflict_state FROM item_runtime_states"), "clean/none");
  EXPECT_EQ(runtime(), "8/active/present/online_only/none/-/-/-/-/3");
  EXPECT_EQ(text("SELECT conflict_state||'/'||resolution_reason FROM conflict_records"),
            "resolved/metadata_only_remote_won");
  EXPECT_EQ(checkpoint(), "writer_committed/-/-");
}

// Taking the remote side would lose local changes of the file under the
// link.
TEST_F(RemoteApplyOutcomeCommitTest, metadata_only_conflict_over_an_unsettled_file_is_refused) {
  run(metadata_conflict);
  add_local_file();
  run("UPDATE local_objects SET dirty_state='dirty'");
  auto o = outcome();
  o.effect = RemoteApplyEffect::update_online_only;
  o.target = target::OnlineOnly{};
  const auto before = snapshot();
  auto r = commit(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input);
  EXPECT_EQ(snapshot(), before);
}

// ---- crash safety ----

TEST_F(RemoteApplyOutcomeCommitTest, failed_commit_writes_nothing_and_a_retry_commits_once) {
  run(partially_resident_v7);
  checkpoint_as(RemoteApplyEffect::refresh_resident, ContentPresence::partially_resident);
  auto o = outcome();
  o.expected_prior_presence = ContentPresence::partially_resident;
  const auto before = snapshot();

  conn().fail_next_commit_for_testing();
  auto failed = commit(o);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().category, StoreErrorCategory::database);
  EXPECT_EQ(failed.error().database.operation, core::StoreOperation::commit);
  EXPECT_FALSE(conn().in_transaction());

  reopen();
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(checkpoint(), "platform_acknowledged/-/-");

  auto retried = commit(o);
  ASSERT_TRUE(retried.has_value()) << retried.error().describe();
  EXPECT_EQ(runtime(), "8/active/present/resident/none/-/3/8/fp-v8/3");
  EXPECT_EQ(ranges(), "8:0-300:8");

  // The same outcome handed over again finds its checkpoint committed.
  const auto committed = snapshot();
  auto again = commit(o);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().category, StoreErrorCategory::invalid_input);
  EXPECT_EQ(snapshot(), committed);
}

TEST(RemoteApplyOutcomeCommit, resulting_presence_follows_the_target_and_effect) {
  struct Case {
    RemoteApplyEffect effect;
    ContentPresence prior;
    core::RemoteApplyCommitTarget to;
    ContentPresence expected;
  };
  const Case cases[] = {
      {RemoteApplyEffect::refresh_resident, ContentPresence::online_only, target::Resident{"f", 1, 1},
       ContentPresence::resident},
      {RemoteApplyEffect::remove_same_link, ContentPresence::resident, target::Tombstone{},
       ContentPresence::online_only},
      {RemoteApplyEffect::update_online_only, ContentPresence::partially_resident, target::OnlineOnly{},
       ContentPresence::partially_resident},
      {RemoteApplyEffect::relocate_same_link, ContentPresence::resident, target::OnlineOnly{},
       ContentPresence::resident},
      {RemoteApplyEffect::invalidate_online_only, ContentPresence::resident, target::OnlineOnly{},
       ContentPresence::online_only},
      {RemoteApplyEffect::dehydrate_residency, ContentPresence::resident, target::OnlineOnly{},
       ContentPresence::online_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::word(c.effect));
    RemoteApplyCommitOutcome o;
    o.effect = c.effect;
    o.expected_prior_presence = c.prior;
    o.target = c.to;
    EXPECT_EQ(core::resulting_content_presence(o), c.expected);
  }
}

// ---- guards and reads ----

TEST_F(RemoteApplyOutcomeCommitTest, acknowledged_checkpoint_guard_needs_every_value) {
  const auto t = token();
  const auto other = token(0x22);
  auto ask = [&](std::function<void(core::AcknowledgedCheckpointKey&)> change) {
    core::AcknowledgedCheckpointKey k{"apply-op-1", "idem-apply-op-1", 1, "item-1", 8, t.view(), 3,
                                      "refresh_resident", "online_only"};
    change(k);
    auto r = core::remote_apply_checkpoint_acknowledged(store(), as_root(root), k);
    EXPECT_TRUE(r.has_value());
    return r && *r;
  };
  EXPECT_TRUE(ask([](auto&) {}));
  EXPECT_FALSE(ask([](auto& k) { k.idempotency_key = "idem-other-op"; }));
  EXPECT_FALSE(ask([](auto& k) { k.attempt_number = 2; }));
  EXPECT_FALSE(ask([](auto& k) { k.revision = 9; }));
  EXPECT_FALSE(ask([&](auto& k) { k.link_token = other.view(); }));
  EXPECT_FALSE(ask([](auto& k) { k.identity_generation = 2; }));
  EXPECT_FALSE(ask([](auto& k) { k.effect = "update_online_only"; }));
  EXPECT_FALSE(ask([](auto& k) { k.expected_prior_presence = "resident"; }));
  run("UPDATE remote_apply_checkpoints SET phase='writer_committed'");
  EXPECT_FALSE(ask([](auto&) {}));
}

TEST_F(RemoteApplyOutcomeCommitTest, successor_guard_needs_a_waiting_content_task_of_the_item) {
  struct Case {
    const char* name;
    const char* intent;
    const char* affected;
    int expected_revision;
    const char* state;
    bool dependency;
    bool expected;
  };
  const Case cases[] = {
      {"pending refresh", "refresh_resident_content", "[\"item-1\"]", 8, "pending", true, true},
      {"runnable placement, spaced array", "apply_remote_placement", "[ \"item-1\" ]", 8, "runnable", true, true},
      {"retrying refresh", "refresh_resident_content", "[\"item-1\"]", 8, "waiting_retry", true, true},
      {"running refresh", "refresh_resident_content", "[\"item-1\"]", 8, "running", true, false},
      {"other intent", "apply_remote_tombstone", "[\"item-1\"]", 8, "pending", true, false},
      {"other revision", "refresh_resident_content", "[\"item-1\"]", 9, "pending", true, false},
      {"two items", "refresh_resident_content", "[\"item-1\",\"item-2\"]", 8, "pending", true, false},
      {"not waiting on the apply", "refresh_resident_content", "[\"item-1\"]", 8, "pending", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    run(std::string("INSERT INTO operation_tasks VALUES ('root-a','next-op','plan',1,'") + c.intent +
        "','remote_apply','p2_safety','[]','" + c.affected + "'," + std::to_string(c.expected_revision) +
        ",'[]','{}','idem-next-op',1);"
        "INSERT INTO operation_attempts VALUES ('root-a','next-op',0,'succeeded',NULL,NULL,NULL,NULL,0,NULL,0);"
        "INSERT INTO operation_attempts VALUES ('root-a','next-op',1,'" + c.state +
        "',NULL,NULL,NULL,NULL,0,NULL,0);" +
        (c.dependency ? "INSERT INTO operation_dependencies VALUES ('root-a','next-op','apply-op-1');" : ""));
    auto r = core::has_pending_successor_content_task(store(), as_root(root), as_operation("apply-op-1"), 8, "item-1");
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST_F(RemoteApplyOutcomeCommitTest, tombstone_fallback_row_stands_on_the_proven_local_file) {
  add_local_file();
  run("UPDATE local_objects SET current_size=120;");
  auto found = core::read_tombstone_fallback_commit_row(store(), as_root(root), "item-1", 9);
  ASSERT_TRUE(found.has_value()) << found.error().describe();
  ASSERT_TRUE(found->has_value());
  const auto& row = **found;
  EXPECT_EQ(row.tree_revision, 9);
  EXPECT_TRUE(row.tree_tombstone);
  EXPECT_EQ(row.tree_size, std::optional<std::int64_t>(120));
  EXPECT_FALSE(row.tree_content_hash.has_value());
  EXPECT_EQ(row.link_identity_generation, 3);
  EXPECT_EQ(row.pending_remote_action, core::PendingRemoteAction::content);

  struct Case {
    const char* name;
    const char* change;
  };
  const Case cases[] = {
      {"file changed since the link proved it", "UPDATE local_objects SET observed_usn=41"},
      {"file is dirty", "UPDATE local_objects SET dirty_state='dirty'"},
      {"file is missing", "UPDATE local_objects SET lifecycle='missing'"},
      {"link names another file", "UPDATE platform_item_links SET platform_local_identity=zeroblob(32)"},
      {"file of another identity generation", "UPDATE item_runtime_states SET platform_identity_generation=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    add_local_file();
    run(c.change);
    auto r = core::read_tombstone_fallback_commit_row(store(), as_root(root), "item-1", 9);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_FALSE(r->has_value());
  }
}

TEST(RemoteApplyCommitReads, base_adoption_needs_a_proven_file_without_any_base) {
  core::RefreshBaseAdoptionRow row;
  row.observed_usn = 40;
  row.link_last_validated_usn = 40;
  const core::RefreshBaseAdoptionValues values{3, "fp-v8", 300, 55};
  auto usable = core::refresh_base_adoption_facts(row, values);
  ASSERT_TRUE(usable.has_value());
  EXPECT_EQ(usable->old_usn, 40);
  EXPECT_EQ(usable->new_usn, 55);
  EXPECT_EQ(usable->size, 300);

  struct Case {
    const char* name;
    std::function<void(core::RefreshBaseAdoptionRow&)> change;
  };
  const Case cases[] = {
      {"no usn", [](auto& r) { r.observed_usn.reset(); }},
      {"usn zero", [](auto& r) { r.observed_usn = 0; r.link_last_validated_usn = 0; }},
      {"link saw another usn", [](auto& r) { r.link_last_validated_usn = 41; }},
      {"object has a base revision", [](auto& r) { r.object_base_remote_revision = 6; }},
      {"object has a base size", [](auto& r) { r.object_base_content_size = 6; }},
      {"object has a base fingerprint", [](auto& r) { r.object_base_fingerprint = "fp"; }},
      {"object has a base version", [](auto& r) { r.object_base_content_version = 1; }},
      {"item has a base revision", [](auto& r) { r.runtime_base_revision = 6; }},
      {"item has a base version", [](auto& r) { r.runtime_base_content_version = 1; }},
      {"item has a base fingerprint", [](auto& r) { r.runtime_base_content_fingerprint = "fp"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = row;
    c.change(r);
    EXPECT_FALSE(core::refresh_base_adoption_facts(r, values).has_value());
  }
}


TEST_F(RemoteApplyOutcomeCommitTest, conflict_reads_find_only_the_family_waiting_on_this_apply) {
  run(copy_upload_conflict);
  auto found =
      core::find_copy_upload_conflict_for_apply(store(), as_root(root), "item-1", as_operation("apply-op-1"), 8);
  ASSERT_TRUE(found.has_value()) << found.error().describe();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, (core::CopyUploadConflict{"conflict-1", "upload-op-1"}));

  struct Case {
    const char* name;
    const char* change;
  };
  const Case cases[] = {
      {"copy not verified",
       "UPDATE conflict_generations SET verified_platform_identity=NULL,verified_complete_fingerprint=NULL,"
       "detached_from_original=NULL"},
      {"local side changed since the freeze", "UPDATE item_runtime_states SET local_change_sequence=5"},
      {"another pending revision", "UPDATE conflict_records SET pending_revision=9"},
      {"no longer applying", "UPDATE conflict_records SET conflict_state='local_copy_durable'"},
      {"no upload", "UPDATE conflict_records SET upload_operation_id=NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    run(copy_upload_conflict);
    run(c.change);
    auto r = core::find_copy_upload_conflict_for_apply(store(), as_root(root), "item-1", as_operation("apply-op-1"), 8);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_FALSE(r->has_value());
  }

  reset();
  run(metadata_conflict);
  auto metadata =
      core::find_metadata_only_conflict_for_apply(store(), as_root(root), "item-1", as_operation("apply-op-1"), 8);
  ASSERT_TRUE(metadata.has_value()) << metadata.error().describe();
  EXPECT_EQ(*metadata, std::optional<std::string>("conflict-m"));
  const Case metadata_cases[] = {
      {"with a placement of its own", "UPDATE conflict_records SET selected_conflict_placement_json='{}'"},
      {"of another kind", "UPDATE conflict_records SET conflict_kind='content'"},
      {"of another apply", "UPDATE conflict_records SET apply_operation_id=NULL"},
  };
  for (const auto& c : metadata_cases) {
    SCOPED_TRACE(c.name);
    reset();
    run(metadata_conflict);
    run(c.change);
    auto r =
        core::find_metadata_only_conflict_for_apply(store(), as_root(root), "item-1", as_operation("apply-op-1"), 8);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_FALSE(r->has_value());
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
