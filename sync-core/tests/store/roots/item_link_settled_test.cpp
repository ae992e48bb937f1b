#include "store/roots/item_link_settled.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/operation/samples.h"
#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

class ItemLinkSettledTest : public LocalObjectStoreTest {};

TEST_F(ItemLinkSettledTest, the_link_state_decides_for_the_plan) {
  seed();  // item-1's link is present
  const core::NamespaceAfterCreateV1 after_create{"create-op", "item-1", "echo-op", 3};
  struct Case {
    const char* name;
    core::LocalMutationLaneV1 lane;
    bool after_a_create;
    std::string setup;
    bool settled;
  };
  const std::vector<Case> cases = {
      {"unlinked", core::UnlinkedLane{op::object_id(1)}, false, "", true},
      {"unlinked after a create", core::UnlinkedLane{op::object_id(1)}, true, "", false},
      {"linked, present link", core::LinkedLane{"item-1"}, false, "", true},
      {"linked, no link row", core::LinkedLane{"item-9"}, false, "", true},
      {"linked, planned link", core::LinkedLane{"item-1"}, false,
       "UPDATE platform_item_links SET link_state='planned' WHERE item_id='item-1';", false},
      {"linked after a create, present link", core::LinkedLane{"item-1"}, true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT changed;" + c.setup);
    auto plan = op::linked_plan();
    plan.lane = c.lane;
    if (c.after_a_create) plan.namespace_after_create = after_create;
    auto r = core::check_item_link_settled(store(), as_root("root-a"), plan);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(*r, c.settled);
    run("ROLLBACK TO changed; RELEASE changed;");
  }
}

// item-1 as a local create left it once its echo came back at revision 8:
// the link planned under generation 3, the placeholder not yet made, the
// tree holding the item where the echo of "echo-op" expected it, and local
// object 0x0a linked to it. The plan renames that object after the create.
class PlannedLinkAfterCreateTest : public ItemLinkSettledTest {
 protected:
  void SetUp() override {
    ItemLinkSettledTest::SetUp();
    seed();
    run("UPDATE platform_item_links SET link_state='planned',platform_local_identity=NULL,last_validated_usn=NULL "
        "WHERE item_id='item-1';"
        "UPDATE item_runtime_states SET applied_revision=8,placeholder_presence='missing',"
        "pending_remote_action='none',pending_revision=NULL,platform_identity_generation=3 "
        "WHERE item_id='item-1';"
        "INSERT INTO operation_tasks VALUES ('root-a','echo-op','plan-x',1,'upsert_metadata','metadata',"
        "'p4_background','[]','[]',NULL,'[]','{}','idem-echo-op',90);"
        "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
        "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
        "observed_size,observed_modified_100ns,after_placement,status,observed_unix_ms,durable_order,"
        "replay_facts_digest) VALUES ('root-a','ev-1'," + x(object_id_hex) + ",1,'watcher_scan','created'," +
        x(file_key_hex) + ",2,100,X'0102030405060709',500,5,0,'" + object_placement(false) +
        "','settled',0,1,zeroblob(32));"
        "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
        "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,"
        "expected_parent_item_id,expected_revision,expected_fingerprint,expected_size,expected_placement,"
        "response_state,scan_state,echo_state,authoritative_echo_revision,request_content_version,created_unix_ms)"
        " VALUES ('root-a',1,'echo-op'," + x(hex(32, 0x31)) + "," + x(object_id_hex) +
        ",1,'file_create','file',NULL,'scope-root',NULL,'fp',5,'" + object_placement(false) +
        "','responded','observed','echoed',8,NULL,0);");
  }

  static core::EncodedPayload plan(std::uint64_t revision = 8, std::string echo = "echo-op") {
    auto p = op::linked_plan();
    p.draft_intent = core::LocalMutationKind::namespace_change;
    p.lane = core::LinkedLane{"item-1"};
    core::LocalObjectId::Bytes id{};
    id.fill(0x0a);
    p.local_object_id = core::LocalObjectId(id);
    p.namespace_after_create = core::NamespaceAfterCreateV1{"create-op", "item-1", std::move(echo), revision};
    return p;
  }
};

TEST_F(PlannedLinkAfterCreateTest, the_planned_link_must_still_be_the_created_items) {
  struct Case {
    const char* name;
    std::string change;
    core::EncodedPayload plan;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"as the create left it", "", plan(), true},
      {"the link validated since", "UPDATE platform_item_links SET last_validated_usn=500 WHERE item_id='item-1';",
       plan(), false},
      {"the link bound to a local identity",
       "UPDATE platform_item_links SET platform_local_identity=" + x(file_key_hex) + " WHERE item_id='item-1';",
       plan(), false},
      {"the state of another link generation",
       "UPDATE item_runtime_states SET platform_identity_generation=2 WHERE item_id='item-1';", plan(), false},
      {"the placeholder already made",
       "UPDATE item_runtime_states SET placeholder_presence='present' WHERE item_id='item-1';", plan(), false},
      {"a local change on the item",
       "UPDATE item_runtime_states SET local_mutation_state='dirty',base_revision=8,base_content_version=1,"
       "base_content_fingerprint='fp',local_change_sequence=1 WHERE item_id='item-1';", plan(), false},
      {"a remote change pending",
       "UPDATE item_runtime_states SET pending_remote_action='metadata',pending_revision=9 WHERE item_id='item-1';",
       plan(), false},
      {"another echo revision", "", plan(7), false},
      {"the tree moved past the echo", "UPDATE sync_tree_items SET revision=9 WHERE item_id='item-1';", plan(),
       false},
      {"applied at another revision", "UPDATE item_runtime_states SET applied_revision=7 WHERE item_id='item-1';",
       plan(), false},
      {"under another parent", "UPDATE sync_tree_items SET parent_item_id='folder-1' WHERE item_id='item-1';",
       plan(), false},
      {"under another name", "UPDATE sync_tree_items SET name='b.txt' WHERE item_id='item-1';", plan(), false},
      {"the item removed", "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='item-1';", plan(), false},
      {"the object linked elsewhere", "UPDATE local_objects SET linked_item_id=NULL WHERE local_object_id=" +
       x(object_id_hex) + ";", plan(), false},
      {"another echo named", "", plan(8, "other-op"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT changed;" + c.change);
    const std::string before = snapshot();
    auto r = core::planned_link_matches_plan_item(store(), as_root("root-a"), c.plan);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(*r, c.matches);
    EXPECT_EQ(snapshot(), before);
    run("ROLLBACK TO changed; RELEASE changed;");
  }
  // A revision no stored integer holds is a plan the store never wrote.
  auto beyond = core::planned_link_matches_plan_item(store(), as_root("root-a"), plan(1ull << 63));
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().database.kind, core::StoreErrorKind::invalid_stored_data);
  EXPECT_EQ(beyond.error().database.operation, core::StoreOperation::load);
}

TEST_F(PlannedLinkAfterCreateTest, after_a_create_the_link_must_be_planned_and_the_create_chain_confirmed) {
  struct Case {
    const char* name;
    std::string change;
    bool settled;
  };
  // Even with the planned link matching the created item, a plan whose
  // create chain the store cannot confirm (here: no plan of the echo's
  // operation at all) is not settled; a link no longer planned never is.
  const std::vector<Case> cases = {
      {"planned, chain unconfirmed", "", false},
      {"present", "UPDATE platform_item_links SET link_state='present',last_validated_usn=500 "
                  "WHERE item_id='item-1';", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT changed;" + c.change);
    auto matches = core::planned_link_matches_plan_item(store(), as_root("root-a"), plan());
    ASSERT_TRUE(matches.has_value()) << matches.error().describe();
    auto r = core::check_item_link_settled(store(), as_root("root-a"), plan());
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(*r, c.settled);
    run("ROLLBACK TO changed; RELEASE changed;");
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
