#include "store/local_objects/remote_remove_retirement.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::RemoteApplyAttemptContext;
using core::StoreErrorCategory;

class RemoteRemoveRetirementTest : public LocalObjectStoreTest {
 protected:
  // As the remote-apply writer runs it: inside its own transaction, rolled
  // back on failure.
  std::expected<void, core::StoreError> retire(const RemoteApplyAttemptContext& c) {
    auto tx = conn().begin();
    EXPECT_TRUE(tx.has_value());
    auto r = core::retire_item_local_object_after_remove(store(), as_root("root-a"), c);
    if (r) {
      auto committed = tx->commit();
      EXPECT_TRUE(committed.has_value());
    } else {
      tx->abandon();
    }
    return r;
  }

  // The same inside a savepoint, for cases framed by a savepoint of their own.
  std::expected<void, core::StoreError> retire_in_savepoint(const RemoteApplyAttemptContext& c) {
    run("SAVEPOINT op");
    auto r = core::retire_item_local_object_after_remove(store(), as_root("root-a"), c);
    run(r ? "RELEASE op" : "ROLLBACK TO op; RELEASE op");
    return r;
  }

  std::string reservations() {
    return text("SELECT ifnull(group_concat(reservation_owner_id||':'||collision_key,','),'') FROM "
                "(SELECT * FROM namespace_reservations ORDER BY reservation_owner_id, collision_key)");
  }

  // Each case starts from a fresh seed and must be refused with `category`,
  // leaving every table as it was.
  struct Case {
    const char* name;
    std::string setup;
    std::function<void(RemoteApplyAttemptContext&)> change;
    StoreErrorCategory category = StoreErrorCategory::invalid_input;
  };
  void expect_refused(bool under_folder, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      run("SAVEPOINT fresh");
      seed(under_folder);
      if (!c.setup.empty()) run(c.setup);
      auto ctx = removal_context();
      if (c.change) c.change(ctx);
      const std::string before = snapshot();
      auto r = retire_in_savepoint(ctx);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().category, c.category) << r.error().describe();
      EXPECT_EQ(snapshot(), before);
      run("ROLLBACK TO fresh; RELEASE fresh");
    }
  }
};

TEST_F(RemoteRemoveRetirementTest, retires_the_object_and_releases_its_name_under_the_scope_root) {
  seed();
  // A slot of the item that is not the removed file's own name stays.
  run("INSERT INTO namespace_reservations VALUES ('root-a','scope-1','folder-1','a.txt','item','item-1',NULL,"
      "'a.txt')");
  ASSERT_TRUE(retire(removal_context()).has_value());
  EXPECT_EQ(lifecycle(), "replaced");
  EXPECT_EQ(reservations(), "item-1:a.txt,item-2:b.txt");
  EXPECT_EQ(text("SELECT parent_identity FROM namespace_reservations WHERE reservation_owner_id='item-1'"),
            "folder-1");
  // The folder object beside it is untouched.
  EXPECT_EQ(text("SELECT lifecycle||'/'||dirty_state FROM local_objects WHERE local_object_id=" +
                 x(folder_object_hex)),
            "present/clean");
}

TEST_F(RemoteRemoveRetirementTest, retires_an_object_whose_parent_folder_still_carries_the_leased_identity) {
  seed(/*under_folder=*/true);
  ASSERT_TRUE(retire(removal_context()).has_value());
  EXPECT_EQ(lifecycle(), "replaced");
  EXPECT_EQ(reservations(), "item-2:b.txt");
}

TEST_F(RemoteRemoveRetirementTest, an_item_without_a_live_object_succeeds_without_writing) {
  seed();
  run("UPDATE local_objects SET lifecycle='replaced' WHERE local_object_id=" + x(object_id_hex));
  const std::string before = snapshot();
  // Nothing is left to prove, so even a context without its ids passes.
  auto ctx = removal_context();
  ctx.operation_id.reset();
  ctx.idempotency_key.reset();
  ctx.revision = -1;
  ASSERT_TRUE(retire(ctx).has_value());
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RemoteRemoveRetirementTest, scope_root_parent_path_is_empty_or_slash_and_the_anchor_is_the_root_directory) {
  struct PathCase {
    const char* name;
    std::string setup;
    bool retired;
  };
  const std::string other_anchor = placement_json("a.txt", "a.txt", "root_anchor", folder_key_hex);
  const std::string folder_parent = placement_json("a.txt", "a.txt", "platform_directory", root_dir_hex);
  const std::vector<PathCase> cases = {
      {"slash", "", true},
      {"empty path", "UPDATE remote_apply_lease_facts SET parent_relative_path=''", true},
      {"sub-path", "UPDATE remote_apply_lease_facts SET parent_relative_path='/docs'", false},
      {"anchor of another directory", "UPDATE local_objects SET current_placement='" + other_anchor +
                                          "' WHERE local_object_id=" + x(object_id_hex), false},
      {"platform directory parent with the root's key", "UPDATE local_objects SET current_placement='" +
                                                            folder_parent + "' WHERE local_object_id=" +
                                                            x(object_id_hex), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT fresh");
    seed();
    if (!c.setup.empty()) run(c.setup);
    const std::string before = snapshot();
    auto r = retire_in_savepoint(removal_context());
    EXPECT_EQ(r.has_value(), c.retired);
    if (c.retired) {
      EXPECT_EQ(lifecycle(), "replaced");
    } else {
      EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input);
      EXPECT_EQ(snapshot(), before);
    }
    run("ROLLBACK TO fresh; RELEASE fresh");
  }
}

TEST_F(RemoteRemoveRetirementTest, refuses_when_the_attempt_or_the_object_does_not_prove_the_removal) {
  const std::string object = x(object_id_hex);
  const std::string journal_cols =
      "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
      "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
      "planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','ev-1'," +
      object + ",1,'watcher_scan','content_modified'," + x(file_key_hex) + ",2,100,5,0,";
  const std::string echo_task =
      "INSERT INTO operation_tasks VALUES ('root-a','echo-op-1','plan',1,'delete_remote_item','mutation',"
      "'p3_user_mutation','[]','[\"item-1\"]',7,'[]','{}','idem-echo-op-1',1);";
  const std::string settled_event = journal_cols + "'echo-op-1','settled',0,1,zeroblob(32));";
  auto echo = [&](const char* echo_state, const char* revision) {
    return echo_task + settled_event +
           "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
           "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
           "response_state,scan_state,echo_state,authoritative_echo_revision,created_unix_ms) VALUES ('root-a',1,"
           "'echo-op-1',zeroblob(32)," + object + ",1,'delete','file','item-1',7,'responded','observed','" +
           echo_state + "'," + revision + ",0);";
  };
  const std::string child = placement_json("c.txt", "c.txt", "platform_directory", file_key_hex);
  // The object replaced an older file of the item; the duty to bind it to the
  // item is in `state`.
  auto bind = [&](const char* state, const char* completed_usn) {
    return echo("echoed", "8") + "INSERT INTO local_objects VALUES ('root-a'," + x(hex(32, 0x0b)) + "," +
           x(key_hex(core::PlatformKeyKind::file, 0x4d)) + ",1,90,X'0102030405060700',400,'file','replaced','clean',"
           "'item-1','scope-1','" + object_placement(false) + "',5,0,1,NULL,NULL,NULL,NULL,'ev-o',0,4);"
           "INSERT INTO local_replacement_lanes VALUES ('root-a'," + x(hex(32, 0x0b)) + "," + object + ",NULL);"
           "INSERT INTO local_replacement_bind_obligations VALUES ('root-a','item-1','scope-1','echo-op-1',8,1," +
           x(hex(32, 0x0b)) + "," + x(key_hex(core::PlatformKeyKind::file, 0x4d)) + ",1,400," + object + "," +
           x(file_key_hex) + ",2,100,1,X'0102030405060709',500,5,zeroblob(16),'" + state + "',0,NULL," +
           completed_usn + ");";
  };

  const std::vector<Case> cases = {
      {"another effect", "", [](auto& c) { c.effect = core::RemoteApplyEffect::relocate_same_link; }},
      {"folder with a local child",
       "UPDATE sync_tree_items SET kind='folder' WHERE item_id='item-1';"
       "INSERT INTO local_objects VALUES ('root-a'," + x(hex(32, 0x0c)) + "," +
           x(key_hex(core::PlatformKeyKind::file, 0x43)) + ",1,7,NULL,NULL,'file','present','dirty',NULL,NULL,'" +
           child + "',0,0,1,NULL,NULL,NULL,NULL,'ev-c',0,3);",
       nullptr},
      {"no operation id", "", [](auto& c) { c.operation_id.reset(); }},
      {"no idempotency key", "", [](auto& c) { c.idempotency_key.reset(); }},
      {"negative attempt", "", [](auto& c) { c.attempt_number = -1; }},
      {"negative generation", "", [](auto& c) { c.identity_generation = -3; }},
      {"negative revision", "", [](auto& c) { c.revision = -8; }},
      {"other operation", "", [](auto& c) { c.operation_id = "remove-op-2"; }},
      {"other idempotency key", "", [](auto& c) { c.idempotency_key = "idem-other"; }},
      {"other attempt", "", [](auto& c) { c.attempt_number = 2; }},
      {"other content presence", "", [](auto& c) { c.expected_prior_presence = core::ContentPresence::resident; }},
      {"other generation", "", [](auto& c) { c.identity_generation = 4; }},
      {"other revision", "", [](auto& c) { c.revision = 9; }},
      {"other link token", "", [](auto& c) { c.link_token = core::LinkToken(); }},
      {"object dirty", "UPDATE local_objects SET dirty_state='dirty' WHERE local_object_id=" + object, nullptr},
      {"object missing", "UPDATE local_objects SET lifecycle='missing' WHERE local_object_id=" + object, nullptr},
      {"object at another USN", "UPDATE local_objects SET observed_usn=501 WHERE local_object_id=" + object,
       nullptr},
      {"link validated at another USN", "UPDATE platform_item_links SET last_validated_usn=499 WHERE item_id='item-1'",
       nullptr},
      {"link not present", "UPDATE platform_item_links SET link_state='unbound' WHERE item_id='item-1'", nullptr},
      {"state generation moved", "UPDATE item_runtime_states SET platform_identity_generation=3 WHERE item_id='item-1'",
       nullptr},
      {"item tombstoned", "UPDATE item_runtime_states SET remote_lifecycle='tombstoned' WHERE item_id='item-1'",
       nullptr},
      {"placeholder missing", "UPDATE item_runtime_states SET placeholder_presence='missing' WHERE item_id='item-1'",
       nullptr},
      {"effect not acknowledged yet", "UPDATE remote_apply_checkpoints SET phase='effect_started'", nullptr},
      {"checkpoint ended", "UPDATE remote_apply_checkpoints SET terminal_disposition='blocked_mismatch'", nullptr},
      {"attempt no longer running", "UPDATE operation_attempts SET state='succeeded'", nullptr},
      {"attempt not the latest",
       "INSERT INTO operation_attempts VALUES ('root-a','remove-op-1',2,'pending',NULL,NULL,NULL,NULL,0,NULL,0)",
       nullptr},
      {"root registered under another tag", "UPDATE sync_root_platforms SET registration_tag=" + x(hex(16, 0x78)),
       nullptr},
      {"protected component differs", "UPDATE remote_apply_lease_facts SET protected_component='b.txt'", nullptr},
      {"lease of another kind", "UPDATE remote_apply_lease_facts SET item_kind='folder',logical_size=0", nullptr},
      {"unsettled journal entry", journal_cols + "NULL,'pending',0,1,zeroblob(32))", nullptr},
      {"uncompleted proposal",
       echo_task + settled_event +
           "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,"
           "local_object_id,sequence,proposal_kind,source_placement,decision_state,completion_state,created_unix_ms,"
           "deadline_unix_ms) VALUES ('root-a','prop-1',zeroblob(32),'ev-1'," + object + ",1,'delete','" +
           object_placement(false) + "','accepted','pending',0,1000);",
       nullptr},
      {"echo not back yet", echo("pending", "NULL"), nullptr},
      {"native acknowledgement pending",
       echo("echoed", "8") + "INSERT INTO native_echo_acknowledgements VALUES ('root-a','echo-op-1','pending',NULL,0,0);",
       nullptr},
      {"bind obligation pending", bind("pending", "NULL"), nullptr},
      {"terminal absence recorded",
       "INSERT INTO local_scan_dedup VALUES ('root-a','scan-1',NULL,NULL,NULL,NULL);"
       "INSERT INTO local_terminal_deletion_facts VALUES ('root-a'," + object +
           ",1,1,'present','clean',2,NULL,NULL,NULL,NULL,NULL,'{}',NULL,zeroblob(32));"
           "INSERT INTO local_terminal_absences VALUES ('root-a','scan-1'," + object + ",1,1,zeroblob(32));",
       nullptr},
  };
  expect_refused(false, cases);

  // The same rows, settled, do not stand in the way.
  run("SAVEPOINT fresh");
  seed();
  run(echo("echoed", "8") + "INSERT INTO native_echo_acknowledgements VALUES ('root-a','echo-op-1','acknowledged',"
                            "500,1,0);");
  EXPECT_TRUE(retire_in_savepoint(removal_context()).has_value());
  EXPECT_EQ(lifecycle(), "replaced");
  run("ROLLBACK TO fresh; RELEASE fresh");

  run("SAVEPOINT fresh");
  seed();
  run(bind("completed", "500"));
  EXPECT_TRUE(retire_in_savepoint(removal_context()).has_value());
  EXPECT_EQ(lifecycle(), "replaced");
  run("ROLLBACK TO fresh; RELEASE fresh");
}

TEST_F(RemoteRemoveRetirementTest, refuses_when_the_parent_folder_no_longer_carries_the_leased_identity) {
  const std::string folder = x(folder_object_hex);
  const std::vector<Case> cases = {
      {"expected identity differs",
       "UPDATE remote_apply_lease_facts SET parent_expected_identity=" +
           x(folder_identity_hex.substr(0, 126) + "02"),
       nullptr},
      {"parent link validated later", "UPDATE platform_item_links SET last_validated_usn=301 WHERE item_id='folder-1'",
       nullptr},
      {"parent link unbound", "UPDATE platform_item_links SET link_state='unbound' WHERE item_id='folder-1'", nullptr},
      {"parent folder dirty", "UPDATE local_objects SET dirty_state='dirty' WHERE local_object_id=" + folder, nullptr},
      {"parent folder gone", "UPDATE local_objects SET lifecycle='missing' WHERE local_object_id=" + folder, nullptr},
      {"placement names another creation",
       "UPDATE local_objects SET current_placement='" +
           placement_json("docs/a.txt", "a.txt", "platform_directory", folder_key_hex, 556) +
           "' WHERE local_object_id=" + x(object_id_hex),
       nullptr},
  };
  expect_refused(true, cases);
}

TEST_F(RemoteRemoveRetirementTest, object_moved_before_the_retiring_write_is_an_invalid_state) {
  seed();
  // Another writer dirties the object between the proof and the write: the
  // guarded write then changes no row.
  run("CREATE TEMP TRIGGER dirty_first BEFORE UPDATE OF lifecycle ON main.local_objects "
      "WHEN NEW.lifecycle='replaced' BEGIN "
      "UPDATE local_objects SET dirty_state='dirty' WHERE local_object_id=OLD.local_object_id; "
      "SELECT RAISE(IGNORE); END");
  const std::string before = snapshot();
  auto r = retire(removal_context());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_stored_data) << r.error().describe();
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RemoteRemoveRetirementTest, refuses_blank_keys_before_reading) {
  seed();
  const std::string before = snapshot();
  auto ctx = removal_context();
  ctx.item_id = "  ";
  auto r = retire(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input);
  // An empty root key never reaches the store: its factory refuses it.
  EXPECT_FALSE(core::RootKey::from(""));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RemoteRemoveRetirementTest, writes_are_lost_with_the_callers_failed_commit) {
  seed();
  const std::string before = snapshot();
  {
    auto tx = conn().begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(core::retire_item_local_object_after_remove(store(), as_root("root-a"), removal_context()).has_value());
    conn().fail_next_commit_for_testing();
    EXPECT_FALSE(tx->commit().has_value());
  }
  EXPECT_EQ(snapshot(), before);
  // The removal can be retired again once the caller retries.
  ASSERT_TRUE(retire(removal_context()).has_value());
  EXPECT_EQ(lifecycle(), "replaced");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
