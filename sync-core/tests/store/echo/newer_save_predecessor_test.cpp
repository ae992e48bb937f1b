#include "store/echo/newer_save_predecessor.h"

#include "store/operation_store/journal_upload_companions.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "store/operation_tasks/newer_save_scene.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// up-1 (sequence 6 of the fixture's file) parked for a retry after its
// first lease, its journal entry still planned, while the file, saved again
// at sequence 7, still carries the base revision 8 the upload edits and the
// remote file stays on that base.
using SceneTweak = std::function<void(NewerSaveScene&)>;

std::string waiting_earlier_save(const SceneTweak& tweak = {}) {
  NewerSaveScene scene;
  scene.source.terminal_status = "'planned'";
  if (tweak) tweak(scene);
  scene.source.upload_payload = Chain::document(core::OperationPayload(scene.older));
  const std::string fingerprint = scene.source.plan.base->fingerprint;
  return scene.sql() +
         "UPDATE operation_attempts SET state='waiting_retry',failure_category='retryable' "
         "WHERE operation_id='up-1' AND attempt_number=1;"
         "UPDATE local_objects SET base_remote_revision=8,base_content_size=5,base_fingerprint='" + fingerprint +
         "',base_content_version=1 WHERE local_object_id=" + x(object_id_hex) + ";"
         "UPDATE sync_tree_items SET content_hash='" + fingerprint + "' WHERE item_id='item-1';"
         "UPDATE item_runtime_states SET applied_revision=8,pending_remote_action='none',pending_revision=NULL "
         "WHERE item_id='item-1';";
}

// Object `n` of a replacement chain (ids 0x10+n): a file of the same item,
// place and journal as the fixture's, saved at sequence 8+n.
std::string object_hex(int n) { return hex(32, static_cast<std::uint8_t>(0x10 + n)); }

std::string chain_object(int n, const std::string& lifecycle) {
  return "INSERT INTO local_objects SELECT root_key," + x(object_hex(n)) + "," +
         x(key_hex(core::PlatformKeyKind::file, static_cast<std::uint8_t>(0x60 + n))) +
         ",platform_identity_generation,creation_evidence,journal_id,observed_usn,kind,'" + lifecycle +
         "',dirty_state,linked_item_id,linked_scope_id,current_placement,current_size,current_modified_100ns," +
         std::to_string(8 + n) + ",base_remote_revision,base_content_size,base_fingerprint,base_content_version,"
         "last_event_id,last_event_unix_ms,last_order FROM local_objects WHERE local_object_id=" + x(object_id_hex) +
         ";";
}

core::LocalObjectId object(std::uint8_t fill) {
  core::LocalObjectId::Bytes b{};
  b.fill(fill);
  return core::LocalObjectId(b);
}

std::string lane(const std::string& old_hex, const std::string& new_hex) {
  return "INSERT INTO local_replacement_lanes(root_key,old_local_object_id,new_local_object_id) VALUES ('root-a'," +
         x(old_hex) + "," + x(new_hex) + ");";
}

// The fixture's file replaced `steps` times: the last object of the chain is
// the present one, the fixture's object is `steps` replacements behind it.
std::string replaced(int steps) {
  std::string s = "UPDATE local_objects SET lifecycle='replaced' WHERE local_object_id=" + x(object_id_hex) + ";";
  std::string previous = object_id_hex;
  for (int n = 0; n < steps; ++n) {
    s += chain_object(n, n + 1 == steps ? "present" : "replaced") + lane(previous, object_hex(n));
    previous = object_hex(n);
  }
  return s;
}

class NewerSavePredecessorTest : public LocalObjectStoreTest {
 protected:
  std::expected<core::NewerSavePredecessor, core::LocalPlanningFailure> find(std::int64_t sequence = 7) {
    return find_on(object(0x0a), sequence);
  }
  std::expected<core::NewerSavePredecessor, core::LocalPlanningFailure> find_on(const core::LocalObjectId& object,
                                                                              std::int64_t sequence) {
    const std::string before = snapshot();
    auto r = core::find_newer_save_predecessor(store(), as_root("root-a"), object, sequence);
    EXPECT_EQ(snapshot(), before);
    return r;
  }
  // The answer with `change` applied to the waiting earlier save; the store
  // is put back afterwards.
  std::optional<std::string> answer(const std::string& change, const SceneTweak& tweak = {}) {
    run("SAVEPOINT scene");
    seed();
    run(waiting_earlier_save(tweak) + change);
    auto r = find();
    run("ROLLBACK TO scene; RELEASE scene");
    EXPECT_TRUE(r.has_value()) << core::word(r.error().kind);
    return r ? r->operation_id : std::nullopt;
  }

};

TEST_F(NewerSavePredecessorTest, a_waiting_earlier_save_on_the_same_base_is_followed) {
  seed();
  run(waiting_earlier_save());
  auto r = find();
  ASSERT_TRUE(r.has_value()) << core::word(r.error().kind);
  EXPECT_EQ(r->operation_id, std::optional<std::string>("up-1"));
  EXPECT_FALSE(r->same_sequence);
  // Blocked for reconciliation counts as waiting too.
  run("UPDATE operation_attempts SET state='blocked',failure_category='reconcile_mutation' "
      "WHERE operation_id='up-1' AND attempt_number=1;");
  EXPECT_EQ(find()->operation_id, std::optional<std::string>("up-1"));
}

TEST_F(NewerSavePredecessorTest, an_upload_that_could_race_or_edits_another_base_is_not_followed) {
  struct Case {
    const char* name;
    std::string change;
    bool followed;
  };
  const std::string up1_latest = " WHERE operation_id='up-1' AND attempt_number=1;";
  const Case cases[] = {
      {"unchanged", "", true},
      {"offline counts as waiting", "UPDATE operation_attempts SET failure_category='offline'" + up1_latest, true},
      {"still running", "UPDATE operation_attempts SET state='running',failure_category=NULL" + up1_latest, false},
      {"waiting for another reason",
       "UPDATE operation_attempts SET failure_category='source_invalidated_before_storage'" + up1_latest, false},
      {"never leased", "UPDATE operation_attempts SET lease_generation=NULL" + up1_latest, false},
      {"only attempt 0", "DELETE FROM operation_attempts WHERE operation_id='up-1' AND attempt_number=1;", false},
      {"a receipt exists",
       "INSERT INTO mutation_receipts VALUES ('root-a','up-1','cm-1','fp','acknowledged',NULL,NULL,NULL,NULL,NULL);",
       false},
      {"snapshot superseded", "UPDATE stable_content_snapshots SET snapshot_state='superseded';", false},
      {"journal entry settled", "UPDATE local_observation_journal SET status='settled' WHERE event_id='ev-6';",
       false},
      {"the file lost its base",
       "UPDATE local_objects SET base_remote_revision=NULL,base_content_size=NULL,base_fingerprint=NULL,"
       "base_content_version=NULL WHERE local_object_id=" + x(object_id_hex) + ";",
       false},
      {"the file's base moved on",
       "UPDATE local_objects SET base_content_version=2 WHERE local_object_id=" + x(object_id_hex) + ";", false},
      {"remote file moved on unseen",
       "UPDATE sync_tree_items SET revision=9 WHERE item_id='item-1';"
       "UPDATE item_runtime_states SET applied_revision=9 WHERE item_id='item-1';",
       false},
      {"remote file has other content", "UPDATE sync_tree_items SET content_hash='other' WHERE item_id='item-1';",
       false},
      {"remote change pending", "UPDATE item_runtime_states SET pending_remote_action='tombstone';", false},
      {"item in conflict",
       "UPDATE item_runtime_states SET conflict_state='detected',pending_remote_action='content',"
       "pending_revision=8 WHERE item_id='item-1';",
       false},
      {"read-only scope", "UPDATE sync_scopes SET role='viewer';", false},
      {"echo of another authority", "UPDATE root_authority_state SET active_authority_generation=NULL;", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(c.change).has_value(), c.followed);
  }
  // Facts fixed when the upload was planned.
  EXPECT_FALSE(answer("", [](NewerSaveScene& s) { s.source.echo_fingerprint = "'" + hex(16, 0x5d) + "'"; }));
  EXPECT_FALSE(answer("", [](NewerSaveScene& s) { s.older.namespace_content_followup = op::followup(); }));
  EXPECT_FALSE(answer("", [](NewerSaveScene& s) { s.source.echo_revision = "7"; }));
}

// Another upload "up-0" on base 8 that landed as `revision`, the tree moved
// on to revision 9 with its content.
std::string landed_on_base(int revision) {
  return "UPDATE sync_tree_items SET revision=9,size=10,content_hash='" + hex(16, 0x5c) +
         "' WHERE item_id='item-1';"
         "UPDATE item_runtime_states SET applied_revision=9 WHERE item_id='item-1';"
         "INSERT INTO operation_tasks VALUES ('root-a','up-0','plan-up',1,'upload_content','transfer',"
         "'p3_user_mutation','[\"ev-5\"]','[\"item-1\"]',8,'[]','{}','idem-up-0',9);"
         "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,"
         "expected_parent_item_id,expected_revision,expected_fingerprint,expected_size,expected_placement,"
         "response_state,scan_state,echo_state,authoritative_echo_revision,request_content_version,created_unix_ms) "
         "SELECT root_key,authority_generation,'up-0'," + x(hex(32, 0x32)) + ",local_object_id,5,"
         "expected_mutation_kind,expected_item_kind,expected_item_id,expected_parent_item_id,8,'" + hex(16, 0x5c) +
         "',10,expected_placement,'responded','observed','echoed'," + std::to_string(revision) +
         ",1,0 FROM mutation_echo_expectations WHERE operation_id='up-1';";
}

TEST_F(NewerSavePredecessorTest, an_echo_of_the_same_base_that_already_landed_keeps_the_earlier_save_eligible) {
  // The tree moved on, but only by an echo of that same base.
  EXPECT_EQ(answer(landed_on_base(9)), std::optional<std::string>("up-1"));
  // An echo that landed elsewhere explains nothing.
  EXPECT_EQ(answer(landed_on_base(10)), std::nullopt);
}

TEST_F(NewerSavePredecessorTest, a_stale_save_of_the_same_sequence_raises_the_flag) {
  seed();
  // up-1 continues a save itself and expects revision 8, while the tree
  // reached 9 through an echo of the base.
  run(waiting_earlier_save([](NewerSaveScene& s) { s.older.newer_save_predecessor = "up-0"; }) +
      landed_on_base(9));
  auto same = find(6);
  ASSERT_TRUE(same.has_value()) << core::word(same.error().kind);
  EXPECT_EQ(same->operation_id, std::optional<std::string>("up-1"));
  EXPECT_TRUE(same->same_sequence);
  // The journal's form compares with the inserted upload's revision instead.
  for (std::int64_t revision : {8, 9}) {
    auto before = core::find_newer_save_predecessor_before_revision(store(), as_root("root-a"), object(0x0a), 6,
                                                                    revision);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->operation_id, std::optional<std::string>("up-1"));
    EXPECT_EQ(before->same_sequence, revision == 9);
  }
  // A later save is no stale one.
  auto later = find(7);
  ASSERT_TRUE(later.has_value());
  EXPECT_FALSE(later->same_sequence);
}

// The journal writes a newer save's upload only when the save it names is
// the one the lineage walk finds.
TEST_F(NewerSavePredecessorTest, the_journal_writes_an_upload_only_after_the_named_predecessor) {
  seed();
  run(waiting_earlier_save());
  NewerSaveScene scene;
  const std::vector<std::string> deps = {"plan-7"};
  auto companions = [&](const core::UploadContentPayloadV1& upload) {
    run("SAVEPOINT companions");
    auto r = core::write_upload_companions(store(), as_root("root-a"), as_operation("up-2"), upload, deps);
    const std::string expectations =
        text("SELECT CAST(count(*) AS TEXT) FROM mutation_echo_expectations WHERE operation_id='up-2'");
    run("ROLLBACK TO companions; RELEASE companions");
    return std::pair(r, expectations);
  };
  // The newer save as the object now holds it.
  run("UPDATE local_objects SET dirty_state='dirty' WHERE local_object_id=" + x(object_id_hex) +
      ";INSERT INTO operation_attempts VALUES ('root-a','plan-7',0,'pending',NULL,NULL,NULL,NULL,0,NULL,0);");
  scene.newer.snapshot_size = 5;
  scene.newer.modified_100ns = 0;
  scene.newer.creation_evidence = 100;
  scene.newer.observed_usn = 500;
  auto [written, count] = companions(scene.newer);
  ASSERT_TRUE(written) << written.error().describe();
  EXPECT_EQ(count, "1");

  auto other = scene.newer;
  other.newer_save_predecessor = "up-0";
  auto [refused, none] = companions(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().journal_category, "invalid_transition");
  EXPECT_EQ(none, "0");
}

// A stale save of the same sequence already recorded the stable snapshot of
// that save: the journal checks the recorded one and writes only the echo
// expectation of the upload that continues it.
TEST_F(NewerSavePredecessorTest, the_journal_checks_the_snapshot_a_stale_save_of_the_same_sequence_recorded) {
  seed();
  run(waiting_earlier_save([](NewerSaveScene& s) { s.older.newer_save_predecessor = "up-0"; }) +
      landed_on_base(9));
  const NewerSaveScene scene;
  const std::string plan = scene.source.plan_id();
  // The file still at that save; its plan consumed without running.
  run("UPDATE local_objects SET dirty_state='dirty',local_change_sequence=6,current_size=10,observed_usn=480 "
      "WHERE local_object_id=" + x(object_id_hex) + ";"
      "UPDATE operation_attempts SET started_unix_ms=NULL,finished_unix_ms=0 WHERE operation_id='" + plan +
      "' AND attempt_number=0;"
      "INSERT INTO operation_tasks VALUES ('root-a','up-3','plan-up',1,'upload_content','transfer',"
      "'p3_user_mutation','[\"ev-6\"]','[\"item-1\"]',9,'[]','{}','idem-up-3',22);");
  core::UploadContentPayloadV1 upload = scene.older;
  auto& p = upload.snapshot_provenance;
  p.local_object_id = object(0x0a);
  p.platform_key = key_of(core::PlatformKeyKind::file, 0x4b);
  p.platform_identity_generation = 2;
  p.sequence = 6;
  upload.snapshot_md5.fill(0x5c);
  upload.creation_evidence = 100;
  upload.modified_100ns = 0;
  upload.observed_usn = 480;
  upload.expected_revision = 9;
  upload.newer_save_predecessor = "up-1";
  const std::vector<std::string> deps = {plan};
  const auto count = [&](const std::string& table, const std::string& where) {
    return text("SELECT CAST(count(*) AS TEXT) FROM " + table + " WHERE " + where);
  };

  run("SAVEPOINT companions");
  auto written = core::write_upload_companions(store(), as_root("root-a"), as_operation("up-3"), upload, deps);
  ASSERT_TRUE(written) << written.error().describe();
  EXPECT_EQ(count("mutation_echo_expectations", "operation_id='up-3' AND sequence=6 AND expected_revision=9"), "1");
  EXPECT_EQ(count("stable_content_snapshots", "sequence=6"), "1");
  run("ROLLBACK TO companions; RELEASE companions");

  // A save whose content is not the recorded snapshot's writes nothing.
  auto other = upload;
  other.snapshot_md5.fill(0x5d);
  const std::string before = snapshot();
  auto refused = core::write_upload_companions(store(), as_root("root-a"), as_operation("up-3"), other, deps);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().journal_category, "invalid_transition");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(NewerSavePredecessorTest, the_walk_follows_at_most_sixteen_replacements) {
  for (int steps : {1, 16, 17}) {
    SCOPED_TRACE(steps);
    run("SAVEPOINT scene");
    seed();
    run(waiting_earlier_save() + replaced(steps));
    auto r = find_on(object(static_cast<std::uint8_t>(0x10 + steps - 1)), 8 + steps);
    ASSERT_TRUE(r.has_value()) << core::word(r.error().kind);
    EXPECT_EQ(r->operation_id.has_value(), steps <= 16);
    run("ROLLBACK TO scene; RELEASE scene");
  }
}

TEST_F(NewerSavePredecessorTest, a_lane_cycle_ends_the_walk) {
  seed();
  // The fixture's object replaced by 0x10, and 0x10 named as replaced by it
  // in turn: the walk reaches the fixture's object once and stops.
  run(waiting_earlier_save() + replaced(1) + lane(object_hex(0), object_id_hex));
  auto r = find_on(object(0x10), 9);
  ASSERT_TRUE(r.has_value()) << core::word(r.error().kind);
  EXPECT_EQ(r->operation_id, std::optional<std::string>("up-1"));
}

TEST_F(NewerSavePredecessorTest, a_negative_sequence_or_a_payload_out_of_bounds_is_invalid_input) {
  auto negative = find(-1);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().kind, core::LocalPlanningFailureKind::invalid_input);

  struct Case {
    const char* name;
    SceneTweak tweak;
    bool holds;
  };
  const Case cases[] = {
      {"500 MiB mode at its limit",
       [](NewerSaveScene& s) {
         s.older.upload_mode_policy = core::UploadModePolicy::above_500_mib;
         s.older.snapshot_size = 524288000;
       },
       true},
      {"500 MiB mode one byte over",
       [](NewerSaveScene& s) {
         s.older.upload_mode_policy = core::UploadModePolicy::above_500_mib;
         s.older.snapshot_size = 524288001;
       },
       false},
      {"plain upload of 32 MiB", [](NewerSaveScene& s) { s.older.snapshot_size = 33554432; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT payload");
    seed();
    run(waiting_earlier_save(c.tweak));
    auto r = find();
    if (c.holds) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, core::LocalPlanningFailureKind::invalid_input);
    }
    run("ROLLBACK TO payload; RELEASE payload");
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
