#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/conflict/writer_fence.h"
#include "model/digest.h"
#include "model/item_state/identity.h"
#include "store/local_conflict_store/targeted_witnesses.h"
#include "reconciler/local_conflict_turns.h"
#include "reconciler/local_only_effect_checks.h"
#include "reconciler/reconciler.h"
#include "store/db/sql.h"
#include "store/echo/witness_remote_matches.h"
#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"
#include "support/filled_identity.h"
#include "support/reconciler_test.h"
#include "support/schema_db.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_root;
using test::x;

constexpr WriterFence fence{7, 8, 9, 1};

std::array<std::uint8_t, 32> token(std::uint8_t fill) {
  std::array<std::uint8_t, 32> t{};
  t.fill(fill);
  return t;
}

Digest32 plan_identity(std::uint8_t fill) { return token(fill); }

// Local-only effect turns: recomputed from the reconciler's epoch, fence and
// scope, so a token issued before any of them changed no longer matches.
class LocalOnlyTurns : public test::ReconcilerTest {};

TEST_F(LocalOnlyTurns, a_turn_is_the_digest_of_key_token_fence_and_epoch) {
  rec().set_writer_fence(fence);
  auto turn = issue_local_only_effect_turn(rec(), "root-a", fence, token(0x42));
  ASSERT_TRUE(turn);
  EXPECT_EQ(hex_lower(*turn), "916386262ef96884ed6432fb5e48b2ef92c87589e0565f41016ea1bd0bb46a40");
  // A scope of the same key, fence and token marks the turn and advances
  // the epoch.
  rec().set_preservation_work_scope(PreservationWorkScope{as_root("root-a"), fence, token(0x42)});
  EXPECT_EQ(rec().work_epoch(), 2u);
  turn = issue_local_only_effect_turn(rec(), "root-a", fence, token(0x42));
  ASSERT_TRUE(turn);
  EXPECT_EQ(hex_lower(*turn), "c9a0ad30c1cf2af2f04ed25c89e054e95632d272bc7ecd550b1c1a67eb6d8772");
}

TEST_F(LocalOnlyTurns, no_turn_is_issued_outside_the_current_fence_and_scope) {
  struct Case {
    const char* name;
    std::optional<WriterFence> held;
    std::optional<PreservationWorkScope> scope;
    WriterFence presented;
    std::array<std::uint8_t, 32> instance;
  };
  const PreservationWorkScope same{as_root("root-a"), fence, token(0x42)};
  const Case cases[] = {
      {"no current fence", std::nullopt, std::nullopt, fence, token(0x42)},
      {"another fence presented", fence, std::nullopt, WriterFence{7, 8, 10, 1}, token(0x42)},
      {"a zero instance token", fence, std::nullopt, fence, token(0)},
      {"a scope of another root", fence, PreservationWorkScope{as_root("root-b"), fence, token(0x42)}, fence,
       token(0x42)},
      {"a scope of another fence", fence, PreservationWorkScope{as_root("root-a"), WriterFence{7, 8, 9, 2}, token(0x42)},
       fence, token(0x42)},
      {"a scope of another instance", fence, same, fence, token(0x43)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec().set_writer_fence(c.held);
    rec().set_preservation_work_scope(c.scope);
    EXPECT_FALSE(issue_local_only_effect_turn(rec(), "root-a", c.presented, c.instance));
  }
}

TEST_F(LocalOnlyTurns, a_turn_stops_matching_once_the_epoch_or_the_scope_changes) {
  rec().set_writer_fence(fence);
  const auto first = issue_local_only_effect_turn(rec(), "root-a", fence, token(0x42));
  ASSERT_TRUE(first);
  EXPECT_EQ(issue_local_only_effect_turn(rec(), "root-a", fence, token(0x42)), first);

  rec().discard_scan_cache();
  const auto after_discard = issue_local_only_effect_turn(rec(), "root-a", fence, token(0x42));
  ASSERT_TRUE(after_discard);
  EXPECT_NE(after_discard, first);

  // Setting an equal scope again changes nothing; clearing it changes the turn.
  const PreservationWorkScope scope{as_root("root-a"), fence, token(0x42)};
  rec().set_preservation_work_scope(scope);
  const std::uint64_t epoch = rec().work_epoch();
  const auto scoped = issue_local_only_effect_turn(rec(), "root-a", fence, token(0x42));
  rec().set_preservation_work_scope(scope);
  EXPECT_EQ(rec().work_epoch(), epoch);
  EXPECT_EQ(issue_local_only_effect_turn(rec(), "root-a", fence, token(0x42)), scoped);
  rec().set_preservation_work_scope(std::nullopt);
  EXPECT_NE(issue_local_only_effect_turn(rec(), "root-a", fence, token(0x42)), scoped);
}

TEST_F(LocalOnlyTurns, the_root_identity_check_runs_under_a_turn_of_the_fences_generation) {
  exec(test::root_authority_rows());
  std::array<std::uint8_t, 32> directory = test::key_of(PlatformKeyKind::folder, 0x5a).bytes();
  std::array<std::uint8_t, 16> tag{};
  tag.fill(0x77);
  LocalOnlyEffectTurnRequest request{token(0x42), 1};
  rec().set_writer_fence(fence);
  auto checked = check_local_only_effect_root_identity(rec(), as_root("root-a"), request, directory, tag);
  ASSERT_TRUE(checked) << checked.error().describe();
  EXPECT_TRUE(*checked);
  // Planned under generation 2 while the writer holds generation 1: no turn.
  request.authority_generation = 2;
  checked = check_local_only_effect_root_identity(rec(), as_root("root-a"), request, directory, tag);
  ASSERT_TRUE(checked) << checked.error().describe();
  EXPECT_FALSE(*checked);
}

// A root with an owner scope at "/" (root folder "scope-root", folder "docs")
// and the new, unlinked, dirty file "new.txt" whose pending "created" event a
// targeted scan saw; the remote tree holds a file of the same name.
const std::string new_file_key_hex = test::key_hex(PlatformKeyKind::file, 0x61);
const std::string new_object_hex = test::hex(32, 0x0c);

std::string new_file_placement() {
  return test::placement_json("new.txt", "new.txt", "root_anchor", test::root_dir_hex);
}

class TargetedWitnesses : public test::ReconcilerTest {
 protected:
  void SetUp() override {
    ReconcilerTest::SetUp();
    seed();
    configure();
  }

  void seed() {
    exec(test::root_authority_rows() + test::scope_folder_rows() +
         "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','scope-root');"
         "INSERT INTO sync_tree_items VALUES ('root-a','remote-new','scope-root','scope-1','file','new.txt',3,0,0,1,"
         "10,NULL);"
         "INSERT INTO local_objects VALUES ('root-a'," + x(new_object_hex) + "," + x(new_file_key_hex) +
         ",1,700,X'0102030405060708',900,'file','present','dirty',NULL,NULL,'" + new_file_placement() +
         "',10,800,1,NULL,NULL,NULL,NULL,'ev-n1',0,3);"
         "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
         "observed_size,observed_modified_100ns,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES "
         "('root-a','ev-n1'," + x(new_object_hex) + ",1,'watcher_scan','created'," + x(new_file_key_hex) +
         ",1,700,X'0102030405060708',900,10,800,'pending',0,5,zeroblob(32));");
  }

  // A configured run working on plan 0x31 with a turn cached for it.
  void configure() {
    rec().set_configured_root(as_root("root-a"));
    rec().set_writer_fence(fence);
    rec().set_current_plan_identity(plan_identity(0x31));
    rec().cache_local_only_turn(CachedLocalOnlyTurn{as_root("root-a"), plan_identity(0x31), token(0x42)});
  }

  static LocalScanEntry new_file_entry() {
    LocalScanEntry entry;
    entry.relative_placement = "new.txt";
    entry.local_identity = "local-new";
    entry.size = 10;
    ScanIdentityFacts facts;
    facts.platform_key = test::key_of(PlatformKeyKind::file, 0x61);
    facts.creation_100ns = 700;
    facts.modified_100ns = 800;
    facts.usn_facts = UsnFacts{{1, 2, 3, 4, 5, 6, 7, 8}, 900};
    facts.placement = new_file_placement();
    return scan_entry_with_digest(entry, facts);
  }

  TargetedWitnessRequest request() {
    TargetedWitnessRequest r;
    r.records_witnesses = true;
    r.plan_identity = plan_identity(0x31);
    r.turn = issue_local_only_effect_turn(rec(), "root-a", fence, token(0x42));
    r.batch.targeted = true;
    r.batch.batch_identity = ScanBatchIdentity{fence.provider, fence.session, fence.authority};
    r.batch.entries = {new_file_entry()};
    return r;
  }

  std::int64_t witnesses() { return *conn().query_i64("SELECT COUNT(*) FROM temp.local_conflict_targeted_witnesses"); }
  std::string witness_row() {
    return text("SELECT local_identity||'|'||relative_placement||'|'||collision_key||'|'||event_id||'|'||"
                "provider||','||session||','||membership||','||authority||'|'||epoch "
                "FROM temp.local_conflict_targeted_witnesses");
  }
  // A witness left by an earlier plan, which every recording first drops.
  void leave_old_witness() {
    exec("INSERT INTO temp.local_conflict_targeted_witnesses SELECT 'root-a',zeroblob(32),'old','old','old','ev',1,"
         "zeroblob(32),1,0,0,0,zeroblob(8),1,'{}',0,0,0,0,1");
  }
};

TEST_F(TargetedWitnesses, the_scanned_new_file_is_recorded_under_the_current_fence_and_epoch) {
  leave_old_witness();
  auto recorded = record_targeted_conflict_witnesses(rec(), as_root("root-a"), request());
  ASSERT_TRUE(recorded) << recorded.error().describe();
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(witnesses(), 1);
  EXPECT_EQ(witness_row(), "local-new|new.txt|new.txt|ev-n1|7,8,9,1|1");
  auto matches = find_witness_remote_matches(rec().store(), as_root("root-a"),
                                             test::filled<LocalObjectId>(0x0c));
  ASSERT_TRUE(matches) << matches.error().describe();
  EXPECT_EQ(*matches, std::vector<std::string>{"remote-new"});

  // Recorded again later: still one witness, carrying the later epoch and
  // the writer's membership (the batch does not name one).
  rec().discard_scan_cache();
  rec().set_writer_fence(WriterFence{7, 8, 12, 1});
  auto second = request();
  second.turn = issue_local_only_effect_turn(rec(), "root-a", WriterFence{7, 8, 12, 1}, token(0x42));
  recorded = record_targeted_conflict_witnesses(rec(), as_root("root-a"), second);
  ASSERT_TRUE(recorded) << recorded.error().describe();
  EXPECT_EQ(witness_row(), "local-new|new.txt|new.txt|ev-n1|7,8,12,1|2");

  // Witnesses belong to the connection: a new run starts without them.
  open_reconciler();
  EXPECT_EQ(witnesses(), 0);
}

TEST_F(TargetedWitnesses, a_request_not_of_the_current_plan_and_turn_only_empties_the_table) {
  struct Case {
    const char* name;
    void (*change)(Reconciler&, TargetedWitnessRequest&);
  };
  const Case cases[] = {
      {"not meant for witnesses", [](Reconciler&, TargetedWitnessRequest& r) { r.records_witnesses = false; }},
      {"another plan", [](Reconciler&, TargetedWitnessRequest& r) { r.plan_identity = plan_identity(0x32); }},
      {"turn cached for another root",
       [](Reconciler& rec, TargetedWitnessRequest&) {
         rec.cache_local_only_turn(CachedLocalOnlyTurn{as_root("root-b"), plan_identity(0x31), token(0x42)});
       }},
      {"turn cached for another plan",
       [](Reconciler& rec, TargetedWitnessRequest&) {
         rec.cache_local_only_turn(CachedLocalOnlyTurn{as_root("root-a"), plan_identity(0x32), token(0x42)});
       }},
      {"no cached turn", [](Reconciler& rec, TargetedWitnessRequest&) { rec.cache_local_only_turn(std::nullopt); }},
      {"token issued before the epoch moved", [](Reconciler& rec, TargetedWitnessRequest&) { rec.discard_scan_cache(); }},
      {"no token", [](Reconciler&, TargetedWitnessRequest& r) { r.turn.reset(); }},
      {"fence withdrawn", [](Reconciler& rec, TargetedWitnessRequest&) { rec.set_writer_fence(std::nullopt); }},
      {"batch of another session",
       [](Reconciler&, TargetedWitnessRequest& r) { r.batch.batch_identity->second = 99; }},
      {"batch not targeted", [](Reconciler&, TargetedWitnessRequest& r) { r.batch.targeted = false; }},
      {"entry without journal facts",
       [](Reconciler&, TargetedWitnessRequest& r) { r.batch.entries[0].identity_facts->usn_facts.reset(); }},
      {"entry of another size", [](Reconciler&, TargetedWitnessRequest& r) { r.batch.entries[0].size = 11; }},
  };
  const std::string before = test::image(conn());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure();
    leave_old_witness();
    TargetedWitnessRequest r = request();
    c.change(rec(), r);
    auto recorded = record_targeted_conflict_witnesses(rec(), as_root("root-a"), r);
    ASSERT_TRUE(recorded) << recorded.error().describe();
    EXPECT_EQ(witnesses(), 0);
    EXPECT_FALSE(conn().in_transaction());
  }
  EXPECT_EQ(test::image(conn()), before);
}

TEST_F(TargetedWitnesses, only_a_present_dirty_unlinked_file_with_its_pending_creation_is_a_witness) {
  struct Case {
    const char* name;
    std::string change;
  };
  const Case cases[] = {
      {"event coalesced", "UPDATE local_observation_journal SET status='coalesced'"},
      {"file linked to a remote item",
       "UPDATE local_objects SET linked_item_id='remote-new',linked_scope_id='scope-1'"},
      {"file clean", "UPDATE local_objects SET dirty_state='clean'"},
      {"file missing", "UPDATE local_objects SET lifecycle='missing'"},
  };
  // The link's runtime state is beside the point here.
  exec("PRAGMA foreign_keys=OFF");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("SAVEPOINT c;" + c.change);
    auto recorded = insert_targeted_conflict_witnesses(rec().store(), as_root("root-a"), request().batch, fence, 1);
    ASSERT_TRUE(recorded) << recorded.error().describe();
    EXPECT_EQ(witnesses(), 0);
    exec("ROLLBACK TO c; RELEASE c");
  }
}

TEST_F(TargetedWitnesses, an_entry_path_the_name_rules_refuse_rolls_the_whole_batch_back) {
  TargetedWitnessRequest r = request();
  LocalScanEntry bad = new_file_entry();
  bad.relative_placement = "docs\\trailing.";
  r.batch.entries.push_back(bad);
  auto recorded = record_targeted_conflict_witnesses(rec(), as_root("root-a"), r);
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().database.kind, StoreErrorKind::invalid_stored_data);
  EXPECT_EQ(recorded.error().database.operation, StoreOperation::load);
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(witnesses(), 0);
}

TEST_F(TargetedWitnesses, remote_matches_are_live_files_of_the_name_under_the_witness_parent) {
  auto recorded = record_targeted_conflict_witnesses(rec(), as_root("root-a"), request());
  ASSERT_TRUE(recorded) << recorded.error().describe();
  struct Case {
    const char* name;
    std::string change;
    std::vector<std::string> matches;
  };
  const Case cases[] = {
      {"the file under the scope root", "", {"remote-new"}},
      {"two more of the name, at most two listed",
       "INSERT INTO sync_tree_items VALUES ('root-a','remote-a','scope-root','scope-1','file','new.txt',3,0,0,1,1,"
       "NULL);INSERT INTO sync_tree_items VALUES ('root-a','remote-b','scope-root','scope-1','file','new.txt',3,0,0,"
       "1,1,NULL);",
       {"remote-a", "remote-b"}},
      {"tombstoned", "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='remote-new'", {}},
      {"a folder of the name", "UPDATE sync_tree_items SET kind='folder' WHERE item_id='remote-new'", {}},
      {"in another folder", "UPDATE sync_tree_items SET parent_item_id='folder-1' WHERE item_id='remote-new'", {}},
      {"the root directory changed",
       "UPDATE root_authority_generations SET root_directory_identity=" + x(test::folder_key_hex), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed_unchecked("SAVEPOINT c;" + c.change);
    auto matches = find_witness_remote_matches(rec().store(), as_root("root-a"), test::filled<LocalObjectId>(0x0c));
    ASSERT_TRUE(matches) << matches.error().describe();
    EXPECT_EQ(*matches, c.matches);
    exec("ROLLBACK TO c; RELEASE c");
  }
}

TEST_F(TargetedWitnesses, a_witness_in_a_linked_folder_matches_the_folders_children) {
  const std::string in_docs = test::placement_json("docs/new.txt", "new.txt", "platform_directory",
                                                   test::folder_key_hex, 555);
  exec(test::linked_folder_rows() + "UPDATE sync_tree_items SET parent_item_id='folder-1' WHERE item_id='remote-new';"
       "UPDATE local_objects SET current_placement='" + in_docs + "' WHERE local_object_id=" + x(new_object_hex));
  TargetedWitnessRequest r = request();
  r.batch.entries[0].relative_placement = "docs\\new.txt";
  r.batch.entries[0].identity_facts->placement = in_docs;
  auto recorded = record_targeted_conflict_witnesses(rec(), as_root("root-a"), r);
  ASSERT_TRUE(recorded) << recorded.error().describe();
  EXPECT_EQ(witnesses(), 1);
  auto matches = find_witness_remote_matches(rec().store(), as_root("root-a"), test::filled<LocalObjectId>(0x0c));
  ASSERT_TRUE(matches) << matches.error().describe();
  EXPECT_EQ(*matches, std::vector<std::string>{"remote-new"});
  // A folder created at another time than the witness's parent is not it.
  exec("UPDATE temp.local_conflict_targeted_witnesses "
       "SET placement=json_set(placement,'$.stable_parent.creation_100ns',556)");
  matches = find_witness_remote_matches(rec().store(), as_root("root-a"), test::filled<LocalObjectId>(0x0c));
  ASSERT_TRUE(matches) << matches.error().describe();
  EXPECT_TRUE(matches->empty());
}

TEST_F(TargetedWitnesses, a_source_step_runs_only_under_a_turn_and_leaves_nothing_open) {
  const std::string before = test::image(conn());
  // Another fence than the writer's: no turn, nothing read.
  auto ran = run_local_conflict_source_turn(rec(), as_root("root-a"), LocalConflictSourceRequest{WriterFence{1, 1, 1, 1}},
                                            token(0x42));
  ASSERT_TRUE(ran) << ran.error().describe();
  EXPECT_FALSE(*ran);
  // Under a turn the step runs; it cannot keep anything yet, and its refusal
  // leaves no transaction behind.
  ran = run_local_conflict_source_turn(rec(), as_root("root-a"), LocalConflictSourceRequest{fence}, token(0x42));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().category, StoreErrorCategory::unavailable);
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(test::image(conn()), before);
  open_reconciler();
  EXPECT_EQ(test::image(conn()), before);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
