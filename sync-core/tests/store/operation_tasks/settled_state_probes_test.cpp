#include "store/operation_tasks/settled_state_probes.h"

#include <gtest/gtest.h>

#include <string>

#include "store/operation_tasks/online_only_placeholder_fixture.h"
#include "support/checked_keys.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

class SettledStateProbesTest : public OnlineOnlyPlaceholderTest {
 protected:
  static core::ScanUsnObservation seen(std::int64_t usn) {
    core::ScanUsnObservation o;
    o.plain_usn_advance = true;
    o.kind = core::ObservedObjectKind::file;
    o.platform_key = online_only_object_key();
    o.creation_evidence = 11;
    o.identity_generation = 1;
    o.journal_id = {1, 2, 3, 4, 5, 6, 7, 8};
    o.usn = usn;
    o.placement = stored_placement("a.txt", "a.txt");
    o.size = 10;
    return o;
  }
  std::expected<bool, core::StoreError> absorb(const core::ScanUsnObservation& o) {
    return core::absorb_usn_only_observation(store(), as_root("root-a"), o);
  }
  std::string usns() {
    return text("SELECT (SELECT observed_usn FROM local_objects)||'/'||"
                "(SELECT last_validated_usn FROM platform_item_links WHERE item_id='item-1')");
  }
  bool relocation_pending() {
    auto r = core::relocation_checkpoint_pending(store(), as_root("root-a"), "item-1", "scope-1");
    EXPECT_TRUE(r) << r.error().describe();
    return r && *r;
  }
};

TEST_F(SettledStateProbesTest, a_plain_usn_advance_is_recorded_and_the_same_usn_writes_nothing) {
  const std::string before = image(conn());
  auto same = absorb(seen(40));
  ASSERT_TRUE(same) << same.error().describe();
  EXPECT_TRUE(*same);
  EXPECT_EQ(image(conn()), before);

  auto newer = absorb(seen(70));
  ASSERT_TRUE(newer) << newer.error().describe();
  EXPECT_TRUE(*newer);
  EXPECT_EQ(usns(), "70/70");
}

TEST_F(SettledStateProbesTest, an_observation_that_is_more_than_a_usn_advance_is_left_to_the_general_path) {
  struct Case {
    const char* name;
    void (*change)(core::ScanUsnObservation&);
  };
  const Case cases[] = {
      {"not classified as a USN advance", [](core::ScanUsnObservation& o) { o.plain_usn_advance = false; }},
      {"an older USN", [](core::ScanUsnObservation& o) { o.usn = 39; }},
      {"another size", [](core::ScanUsnObservation& o) { o.size = 9; }},
      {"another time", [](core::ScanUsnObservation& o) { o.modified_100ns = 5; }},
      {"a folder", [](core::ScanUsnObservation& o) { o.kind = core::ObservedObjectKind::folder; }},
      {"another journal", [](core::ScanUsnObservation& o) { o.journal_id[3] = 0; }},
      {"another creation", [](core::ScanUsnObservation& o) { o.creation_evidence = 12; }},
      {"another placement", [](core::ScanUsnObservation& o) { o.placement = stored_placement("a.txt", "a.txt.x"); }},
  };
  const std::string before = image(conn());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = seen(70);
    c.change(o);
    auto r = absorb(o);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_FALSE(*r);
    EXPECT_EQ(image(conn()), before);
  }
  auto negative = seen(70);
  negative.creation_evidence = -1;
  auto refused = absorb(negative);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().database.kind, core::StoreErrorKind::invalid_stored_data);
  EXPECT_EQ(image(conn()), before);
}

TEST_F(SettledStateProbesTest, a_relocation_waits_on_its_unfinished_checkpoint_only) {
  EXPECT_FALSE(relocation_pending());
  exec("INSERT INTO operation_tasks VALUES ('root-a','relocate-op-1','plan',1,'apply_remote_placement','remote_apply',"
       "'p3_user_mutation','[]','[\"item-1\"]',6,'[]','{}','idem-move-op',1);"
       "INSERT INTO operation_attempts VALUES ('root-a','relocate-op-1',1,'running',4,NULL,1000,NULL,0,NULL,0);"
       "INSERT INTO remote_apply_checkpoints VALUES ('root-a','relocate-op-1','idem-move-op',1,'item-1',6,"
       "(SELECT link_token FROM platform_item_links WHERE item_id='item-1'),1,'relocate_same_link','online_only',"
       "'effect_started',NULL,NULL);"
       "UPDATE item_runtime_states SET pending_remote_action='metadata',pending_revision=6 WHERE item_id='item-1'");
  EXPECT_TRUE(relocation_pending());
  exec("UPDATE remote_apply_checkpoints SET terminal_disposition='blocked_mismatch'");
  EXPECT_TRUE(relocation_pending());
  exec("UPDATE remote_apply_checkpoints SET terminal_disposition=NULL,phase='writer_committed'");
  EXPECT_FALSE(relocation_pending());
  exec("UPDATE remote_apply_checkpoints SET phase='effect_started';"
       "UPDATE item_runtime_states SET pending_revision=7 WHERE item_id='item-1'");
  EXPECT_FALSE(relocation_pending());
}

// item-1 as an online-only update left it: the link raised to epoch 2 by
// apply-op-1's committed checkpoint at the applied revision 5, whose lease
// moved the object's key from epoch 1 under the scope root and expected its
// USN 40; the placement names the root directory as its parent.
class SettledAfterRemoteApplyTest : public OnlineOnlyPlaceholderTest {
 protected:
  void SetUp() override {
    OnlineOnlyPlaceholderTest::SetUp();
    exec("UPDATE platform_item_links SET identity_generation=2 WHERE item_id='item-1';"
         "UPDATE item_runtime_states SET platform_identity_generation=2 WHERE item_id='item-1';"
         "UPDATE local_objects SET current_placement=replace(current_placement,'" + std::string(64, 'a') + "','" +
         std::string(64, '0') + "');"
         "INSERT INTO operation_tasks VALUES ('root-a','apply-op-1','plan',1,'apply_remote_placement',"
         "'remote_apply','p4_background','[]','[\"item-1\"]',5,'[]','{}','idem-apply-op-1',1);"
         "INSERT INTO operation_attempts VALUES ('root-a','apply-op-1',1,'succeeded',4,NULL,1000,1200,0,NULL,0);"
         "INSERT INTO remote_apply_checkpoints VALUES ('root-a','apply-op-1','idem-apply-op-1',1,'item-1',5,"
         "(SELECT link_token FROM platform_item_links WHERE item_id='item-1'),2,'update_online_only',"
         "'online_only','writer_committed',NULL,NULL);"
         "INSERT INTO remote_apply_lease_facts VALUES ('root-a','apply-op-1',1,x'" + online_only_object_key().hex() +
         "',1,2,x'0102030405060708090a0b0c0d0e0f10',X'00','scope_root_relative','',NULL,NULL,'a.txt','file',"
         "10,0,40,NULL,NULL);");
  }
  bool settled() {
    auto r = core::item_settled_after_remote_apply(store(), as_root("root-a"), "item-1");
    EXPECT_TRUE(r) << r.error().describe();
    return r && *r;
  }
};

TEST_F(SettledAfterRemoteApplyTest, an_item_rests_only_where_its_committed_apply_left_it) {
  const std::string resident =
      "UPDATE remote_apply_checkpoints SET effect='refresh_resident';"
      "UPDATE remote_apply_lease_facts SET content_version=3,content_fingerprint=zeroblob(32);"
      "UPDATE item_runtime_states SET content_presence='resident',content_version=3,content_bound_revision=5,"
      "content_fingerprint='hash' WHERE item_id='item-1';";
  const std::string base = "UPDATE item_runtime_states SET base_revision=4,base_content_version=2,"
                           "base_content_fingerprint='old' WHERE item_id='item-1';"
                           "UPDATE local_objects SET base_remote_revision=4,base_content_size=10,"
                           "base_fingerprint='old',base_content_version=2;";
  struct Case {
    const char* name;
    std::string change;
    bool settled;
  };
  const Case cases[] = {
      {"as the online-only update left it", "", true},
      {"a relocation that kept the content", "UPDATE remote_apply_checkpoints SET effect='relocate_same_link'", true},
      {"a relocation does not look at the placement",
       "UPDATE remote_apply_checkpoints SET effect='relocate_same_link';"
       "UPDATE local_objects SET current_placement=" + placement("b.txt"), true},
      {"a relocation of other content", "UPDATE remote_apply_checkpoints SET effect='relocate_same_link';"
       "UPDATE local_objects SET current_size=11", false},
      {"a resident refresh of the tree's content", resident, true},
      {"a resident refresh of another version", resident + "UPDATE remote_apply_lease_facts SET content_version=4",
       false},
      {"a refresh that left the content online-only", "UPDATE remote_apply_checkpoints SET effect='refresh_resident'",
       false},
      {"a base agreed with the item's below the tree revision", base, true},
      {"a base at the tree revision", base + "UPDATE local_objects SET base_remote_revision=5;"
       "UPDATE item_runtime_states SET base_revision=5", false},
      {"a base only the object has", "UPDATE local_objects SET base_remote_revision=4,base_content_size=10,"
       "base_fingerprint='old',base_content_version=2", false},
      {"another placement name", "UPDATE local_objects SET current_placement=replace(current_placement,"
       "'\"component\":\"a.txt\"','\"component\":\"b.txt\"')", false},
      {"another parent than the root directory", "UPDATE local_objects SET current_placement=" + placement("a.txt"),
       false},
      {"the update expected another presence",
       "UPDATE remote_apply_checkpoints SET expected_prior_presence='resident'", false},
      {"the checkpoint is not committed yet", "UPDATE remote_apply_checkpoints SET phase='platform_acknowledged'",
       false},
      {"the checkpoint ended blocked", "UPDATE remote_apply_checkpoints SET terminal_disposition='blocked_mismatch'",
       false},
      {"a newer attempt runs", "INSERT INTO operation_attempts VALUES ('root-a','apply-op-1',2,'running',5,NULL,"
       "1300,NULL,0,NULL,0)", false},
      {"the attempt failed", "UPDATE operation_attempts SET state='failed',failure_category='transient'", false},
      {"the lease expected another USN", "UPDATE remote_apply_lease_facts SET expected_usn=39", false},
      {"the link went back below the object's USN", "UPDATE platform_item_links SET last_validated_usn=39", false},
      {"the link moved on to a later USN", "UPDATE platform_item_links SET last_validated_usn=41", true},
      {"the lease saw another modification time", "UPDATE remote_apply_lease_facts SET modified_unix_ms=7", false},
      {"the lease was taken under another registration",
       "UPDATE sync_root_platforms SET registration_tag=x'0102030405060708090a0b0c0d0e0fff'", false},
      {"the lease's parent is not the scope root", "UPDATE remote_apply_lease_facts SET parent_relative_path='/Docs'",
       false},
      {"the link did not move to a newer epoch", "UPDATE platform_item_links SET identity_generation=1;"
       "UPDATE item_runtime_states SET platform_identity_generation=1;"
       "UPDATE remote_apply_checkpoints SET identity_generation=1;"
       "UPDATE remote_apply_lease_facts SET target_identity_generation=1", false},
      {"a remote change is pending", "UPDATE item_runtime_states SET pending_remote_action='metadata',"
       "pending_revision=6 WHERE item_id='item-1'", false},
      {"the file changed locally", "UPDATE local_objects SET dirty_state='dirty'", false},
      {"two committed applies at the revision",
       "INSERT INTO operation_tasks SELECT root_key,'apply-op-2',plan_id,generation,intent,executor_family,priority,"
       "source_event_ids,affected_identities,expected_revision,preconditions,payload,'idem-apply-op-2',2"
       " FROM operation_tasks;"
       "INSERT INTO operation_attempts SELECT root_key,'apply-op-2',attempt_number,state,lease_generation,"
       "not_before_unix_ms,started_unix_ms,finished_unix_ms,retry_count,failure_category,checkpoint_revision"
       " FROM operation_attempts;"
       "INSERT INTO remote_apply_checkpoints SELECT root_key,'apply-op-2','idem-apply-op-2',attempt_number,item_id,"
       "revision,link_token,identity_generation,effect,expected_prior_presence,phase,terminal_disposition,"
       "prepared_context_json FROM remote_apply_checkpoints;"
       "INSERT INTO remote_apply_lease_facts SELECT root_key,'apply-op-2',attempt_number,source_local_identity,"
       "prior_identity_generation,target_identity_generation,target_root_tag,target_file_identity,parent_form,"
       "parent_relative_path,parent_local_identity,parent_expected_identity,protected_component,item_kind,"
       "logical_size,modified_unix_ms,expected_usn,content_version,content_fingerprint FROM remote_apply_lease_facts",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("SAVEPOINT scene;" + c.change);
    EXPECT_EQ(settled(), c.settled);
    exec("ROLLBACK TO scene; RELEASE scene;");
  }
  auto other = core::item_settled_after_remote_apply(store(), as_root("root-a"), "folder-1");
  ASSERT_TRUE(other) << other.error().describe();
  EXPECT_FALSE(*other);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
