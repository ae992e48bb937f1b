#include "store/operation_tasks/replacement_lineage.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "store/operation_tasks/file_update_fixture.h"
#include "support/byte_arrays.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

const std::string renamed_placement = placement_json("b.txt", "b.txt", "root_anchor", root_dir_hex);

// The clean file 0xa1 (linked to item-1) was renamed over by the new file
// 0xb1 that a scan found; the rename's proposal was accepted.
class ReplacementApplyTest : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(owner_scope_item_rows("item-1") +
         "INSERT INTO local_objects VALUES ('root-a'," + blob(32, 0xa1) + "," + blob(32, 0xa2) +
         ",1,0,NULL,NULL,'file','present','clean','item-1','scope-1','" + object_placement(false) +
         "',0,0,1,8,5,'fp-8',2,'ev-ren',0,1);"
         "INSERT INTO local_objects VALUES ('root-a'," + blob(32, 0xb1) + "," + blob(32, 0xb2) +
         ",1,0,NULL,NULL,'file','present','dirty',NULL,NULL,'" + object_placement(false) +
         "',0,0,2,NULL,NULL,NULL,NULL,'ev-new-2',0,2);" +
         journal_row("ev-ren", 0xa1, 1, "cfapi", "renamed", "pending") +
         journal_row("ev-new-1", 0xb1, 1, "watcher_scan", "created", "pending") +
         journal_row("ev-new-2", 0xb1, 2, "watcher_scan", "content_modified", "coalesced") + proposal("accepted"));
  }

  static std::string proposal(const std::string& decision) {
    return "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,"
           "local_object_id,sequence,proposal_kind,source_placement,destination_placement,decision_state,"
           "completion_state,created_unix_ms,deadline_unix_ms) VALUES ('root-a','prop-1',zeroblob(32),'ev-ren'," +
           blob(32, 0xa1) + ",1,'rename','" + object_placement(false) + "','" + renamed_placement + "','" + decision +
           "','pending',0,1000);";
  }

  static core::ReplacementProposalFacts facts() {
    return core::ReplacementProposalFacts{.old_local_object_id = core::LocalObjectId(filled<32>(0xa1)),
                                  .linked_item_id = "item-1",
                                  .linked_scope_id = "scope-1",
                                  .base_fingerprint = "fp-8",
                                  .event_id = "ev-ren",
                                  .proposal_id = "prop-1",
                                  .base_remote_revision = 8,
                                  .base_content_size = 5,
                                  .base_content_version = 2};
  }

  std::expected<void, core::StoreError> apply(const core::ReplacementProposalFacts& f) {
    return core::apply_replacement_proposal(store(), as_root("root-a"), core::LocalObjectId(filled<32>(0xb1)), f);
  }

  std::string one(const std::string& sql) {
    auto r = conn().query_single_row(sql, {}, [](const core::sql::Row& row) { return row.text(0); },
                                     core::sql::Caching::uncached);
    EXPECT_TRUE(r) << sql;
    return r.value_or("");
  }
};

TEST_F(ReplacementApplyTest, the_new_file_takes_over_the_link_and_the_lane_is_recorded) {
  auto tx = conn().begin();
  ASSERT_TRUE(tx);
  auto r = apply(facts());
  ASSERT_TRUE(r) << r.error().describe();
  ASSERT_TRUE(tx->commit());

  EXPECT_EQ(one("SELECT lifecycle FROM local_objects WHERE local_object_id=" + blob(32, 0xa1)), "replaced");
  EXPECT_EQ(one("SELECT linked_item_id||'/'||linked_scope_id||'/'||base_remote_revision||'/'||base_content_size||'/'"
                "||base_fingerprint||'/'||base_content_version FROM local_objects WHERE local_object_id=" +
                blob(32, 0xb1)),
            "item-1/scope-1/8/5/fp-8/2");
  EXPECT_EQ(one("SELECT group_concat(event_id||':'||status,' ') FROM (SELECT * FROM local_observation_journal "
                "ORDER BY event_id)"),
            "ev-new-1:settled ev-new-2:settled ev-ren:settled");
  EXPECT_EQ(one("SELECT completion_state FROM preoperation_proposals"), "completed");
  EXPECT_EQ(one("SELECT (old_local_object_id=" + blob(32, 0xa1) + " AND new_local_object_id=" + blob(32, 0xb1) +
                " AND terminal_scan_id IS NULL)||'' FROM local_replacement_lanes"),
            "1");
}

TEST_F(ReplacementApplyTest, any_unmet_step_is_invalid_input_and_the_abandoned_transaction_leaves_no_trace) {
  struct Case {
    const char* name;
    std::function<void()> change;
    core::ReplacementProposalFacts facts = ReplacementApplyTest::facts();
  };
  auto without_event = facts();
  without_event.event_id.reset();
  auto without_proposal = facts();
  without_proposal.proposal_id.reset();
  auto other_scope = facts();
  other_scope.linked_scope_id = "scope-2";
  const std::vector<Case> cases = {
      {"no event id", [] {}, without_event},
      {"no proposal id", [] {}, without_proposal},
      {"old object linked elsewhere", [] {}, other_scope},
      {"rename event no longer pending",
       [&] { exec("UPDATE local_observation_journal SET status='coalesced' WHERE event_id='ev-ren'"); }},
      {"new file without open scan events",
       [&] { exec("UPDATE local_observation_journal SET status='blocked' WHERE event_id LIKE 'ev-new-%'"); }},
      {"old object dirty", [&] { exec("UPDATE local_objects SET dirty_state='dirty' WHERE last_order=1"); }},
      {"old object moved since the proposal",
       [&] { exec("UPDATE local_objects SET current_placement='" + renamed_placement + "' WHERE last_order=1"); }},
      {"new object already has a base",
       [&] {
         exec("UPDATE local_objects SET base_remote_revision=1,base_content_size=0,base_fingerprint='x' "
              "WHERE last_order=2");
       }},
      {"proposal not accepted",
       [&] { exec("DELETE FROM preoperation_proposals;" + proposal("pending")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.change();
    const std::string before = tables();
    {
      auto tx = conn().begin();
      ASSERT_TRUE(tx);
      auto r = apply(c.facts);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().category, core::StoreErrorCategory::invalid_input) << r.error().describe();
      tx->abandon();
    }
    EXPECT_EQ(tables(), before);
  }
}

// The lineage of object 1 runs back through `length` replaced files.
class PlanMembershipTest : public FreshStoreTest {
 protected:
  void lineage(int length) {
    std::string rows = "BEGIN;INSERT INTO sync_roots(root_key) VALUES ('root-a');";
    for (int i = 1; i <= length + 1; ++i) {
      rows += "INSERT INTO local_objects VALUES ('root-a'," + blob(32, static_cast<std::uint8_t>(i)) + "," +
              blob(32, static_cast<std::uint8_t>(100 + i)) + ",1,0,NULL,NULL,'file','" +
              (i == 1 ? "present" : "replaced") + "','dirty',NULL,NULL,'" + object_placement(false) +
              "',0,0,1,NULL,NULL,NULL,NULL,'ev',0," + std::to_string(i) + ");";
      if (i > 1) {
        rows += "INSERT INTO local_replacement_lanes VALUES ('root-a'," + blob(32, static_cast<std::uint8_t>(i)) +
                "," + blob(32, static_cast<std::uint8_t>(i - 1)) + ",NULL);";
      }
    }
    exec(rows + "COMMIT;");
  }
  std::expected<bool, core::StoreError> member() {
    return core::check_local_plan_membership(store(), as_root("root-a"), core::LocalObjectId(filled<32>(1)),
                                             std::nullopt);
  }
};

TEST_F(PlanMembershipTest, a_lineage_longer_than_16_or_without_a_settled_anchor_is_not_a_member) {
  for (int length : {0, 3, 16, 17}) {
    SCOPED_TRACE(length);
    SetUp();
    lineage(length);
    auto r = member();
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_FALSE(*r);
  }
}

// The fixture's file, replaced at USN 500, whose placeholder the tombstone
// "remove-op-1" (revision 8) removed and whose link it unbound.
class TombstoneSettledTest : public LocalObjectStoreTest {
 protected:
  void SetUp() override {
    LocalObjectStoreTest::SetUp();
    seed();
    run("PRAGMA foreign_keys=OFF;"
        "DELETE FROM operation_tasks WHERE operation_id='remove-op-1';" +
        tombstone_task("remove-op-1") +
        "PRAGMA foreign_keys=ON;"
        "UPDATE operation_attempts SET state='succeeded',finished_unix_ms=2000;"
        "UPDATE remote_apply_checkpoints SET phase='writer_committed';"
        "UPDATE item_runtime_states SET remote_lifecycle='tombstoned',placeholder_presence='missing',"
        "pending_remote_action='none',pending_revision=NULL,applied_revision=8 WHERE item_id='item-1';"
        "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='item-1';"
        "UPDATE platform_item_links SET link_state='unbound' WHERE item_id='item-1';"
        "UPDATE local_objects SET lifecycle='replaced',base_remote_revision=7,base_content_size=5,"
        "base_fingerprint='fp',base_content_version=1 WHERE local_object_id=" + x(object_id_hex) + ";");
  }
  static std::string tombstone_task(const std::string& id) {
    return "INSERT INTO operation_tasks VALUES ('root-a','" + id + "','plan',1,'apply_remote_tombstone',"
           "'remote_apply','p2_safety','[]','[\"item-1\"]',8,'[]',"
           "'{\"payload\":{\"Metadata\":{\"RemoteApply\":{\"effect\":\"RemoveSameLink\"}}}}','idem-" + id + "',0);";
  }
  bool settled(std::int64_t lowest = 1) {
    auto r = core::replaced_source_tombstone_settled(store(), as_root("root-a"),
                                                     core::LocalObjectId(filled<32>(0x0a)), "item-1", lowest);
    EXPECT_TRUE(r) << r.error().describe();
    return r.value_or(false);
  }
};

TEST_F(TombstoneSettledTest, one_finished_tombstone_settles_the_replaced_source) {
  EXPECT_TRUE(settled(7));
  EXPECT_FALSE(settled(8));  // the base is below the lowest revision asked for
}

TEST_F(TombstoneSettledTest, a_second_matching_tombstone_is_no_proof) {
  run(tombstone_task("remove-op-2") +
      "INSERT INTO operation_attempts VALUES ('root-a','remove-op-2',1,'succeeded',4,NULL,1000,2000,0,NULL,0);"
      "INSERT INTO remote_apply_checkpoints VALUES ('root-a','remove-op-2','idem-remove-op-2',1,'item-1',8," +
      x(token_hex) + ",3,'remove_same_link','online_only','writer_committed',NULL,NULL);"
      "INSERT INTO remote_apply_lease_facts SELECT root_key,'remove-op-2',attempt_number,source_local_identity,"
      "prior_identity_generation,target_identity_generation,target_root_tag,target_file_identity,parent_form,"
      "parent_relative_path,parent_local_identity,parent_expected_identity,protected_component,item_kind,"
      "logical_size,modified_unix_ms,expected_usn,content_version,content_fingerprint FROM remote_apply_lease_facts;");
  EXPECT_FALSE(settled());
}

TEST_F(TombstoneSettledTest, platform_work_still_open_on_the_item_is_no_proof) {
  run("INSERT INTO operation_tasks VALUES ('root-a','hydrate-1','plan',1,'hydrate_range','platform','p1_interactive',"
      "'[]','[\"item-1\"]',8,'[]','{}','idem-hydrate-1',0);"
      "INSERT INTO operation_attempts VALUES ('root-a','hydrate-1',0,'pending',NULL,NULL,NULL,NULL,0,NULL,0);");
  EXPECT_FALSE(settled());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
