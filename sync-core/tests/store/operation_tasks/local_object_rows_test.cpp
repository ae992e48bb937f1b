#include "store/operation_tasks/local_object_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "store/operation_tasks/linked_item_rows.h"
#include "support/checked_keys.h"
#include "support/filled_identity.h"
#include "support/fresh_store.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

core::LocalObjectId object_of(std::uint8_t byte) { return filled<core::LocalObjectId>(byte); }

// The linked folder "docs" (folder-1) and the linked file "a.txt" (item-1,
// revision 8, link generation 3) with their present, clean objects; the
// file's object is at sequence 1 with journal id ..09 and USN 500 unless
// `journal_and_usn` says otherwise.
std::string linked_rows(const std::string& journal_and_usn = "X'0102030405060709',500") {
  return root_authority_rows() + scope_folder_rows() + linked_folder_rows() +
         "INSERT INTO sync_tree_items VALUES ('root-a','item-1','scope-root','scope-1','file','a.txt',8,0,0,1,5,"
         "'fp');"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,"
         "pin_intent,pending_revision,platform_identity_generation,base_revision,base_content_version,"
         "base_content_fingerprint) VALUES ('root-a','item-1','scope-1',7,'active','present','online_only','clean',"
         "'none','none','unspecified',NULL,2,7,4,'fp7');"
         "INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + x(token_hex) + ",3," +
         x(file_key_hex) + ",500,'present');"
         "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) + ",2,100," +
         journal_and_usn + ",'file','present','clean','item-1','scope-1','" + object_placement(false) +
         "',5,0,1,7,5,'fp7',4,'ev-1',0,1);";
}

// A pending deleted observation at sequence 2 that describes the object
// exactly, and the accepted delete proposal made from it.
std::string accepted_delete(const std::string& object_hex, const std::string& key_hex_text, int generation,
                            int creation, const std::string& journal_and_usn, const std::string& placement) {
  return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
         "observed_size,observed_modified_100ns,before_placement,after_placement,planned_operation_id,status,"
         "observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','ev-del'," + x(object_hex) +
         ",2,'cfapi','deleted'," + x(key_hex_text) + "," + std::to_string(generation) + "," +
         std::to_string(creation) + "," + journal_and_usn + "," + (object_hex == object_id_hex ? "5" : "0") +
         ",0,'" + placement + "',NULL,NULL,'pending',0,5,zeroblob(32));"
         "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,"
         "local_object_id,sequence,proposal_kind,source_placement,decision_state,completion_state,created_unix_ms,"
         "deadline_unix_ms) VALUES ('root-a','prop-1',zeroblob(32),'ev-del'," + x(object_hex) + ",2,'delete','" +
         placement + "','accepted','pending',0,1000);";
}

std::string file_delete() {
  return accepted_delete(object_id_hex, file_key_hex, 2, 100, "X'0102030405060709',500", object_placement(false));
}
std::string folder_delete() {
  return accepted_delete(folder_object_hex, folder_key_hex, 1, 555, "X'0102030405060708',300",
                         placement_json("docs", "docs", "root_anchor", root_dir_hex));
}
std::string seal() {
  return "INSERT INTO directory_delete_seals VALUES ('root-a','prop-1',1,1,1,1,1," + x(root_dir_hex) +
         ",'{}',0,zeroblob(32),'accepted');";
}

class LocalObjectRows : public FreshStoreTest {
 protected:
  const core::RootKey root_ = as_root("root-a");
};

TEST_F(LocalObjectRows, the_linked_file_baseline_needs_the_clean_file_under_its_exact_link) {
  exec(linked_rows());
  const auto file_key = key_of(core::PlatformKeyKind::file, 0x4b);
  auto row = core::find_clean_linked_file_for_link(conn(), root_, "item-1", 3, file_key);
  ASSERT_TRUE(row) << row.error().describe();
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->local_object_id, core::sql::Bytes(32, 0x0a));
  EXPECT_EQ((*row)->observed_usn, 500);
  EXPECT_EQ((*row)->last_validated_usn, 500);
  EXPECT_EQ((*row)->base_remote_revision, 7);
  EXPECT_EQ((*row)->base_content_size, 5);
  EXPECT_EQ((*row)->base_fingerprint, "fp7");
  EXPECT_EQ((*row)->base_content_version, 4);
  EXPECT_EQ((*row)->runtime_base_revision, 7);
  EXPECT_EQ((*row)->runtime_base_content_version, 4);
  EXPECT_EQ((*row)->runtime_base_content_fingerprint, "fp7");

  struct Case {
    const char* name;
    std::string change;
    std::string item;
    std::int64_t generation;
    core::PlatformKey key;
  };
  const auto folder_key = key_of(core::PlatformKeyKind::folder, 0x50);
  const std::vector<Case> cases = {
      {"dirty file", "UPDATE local_objects SET dirty_state='dirty' WHERE linked_item_id='item-1';", "item-1", 3,
       file_key},
      {"missing file", "UPDATE local_objects SET lifecycle='missing' WHERE linked_item_id='item-1';", "item-1", 3,
       file_key},
      {"folder", "", "folder-1", 1, folder_key},
      {"link of another generation", "", "item-1", 2, file_key},
      {"another key", "", "item-1", 3, key_of(core::PlatformKeyKind::file, 0x4c)},
      {"link to another identity",
       "UPDATE platform_item_links SET platform_local_identity=" + x(key_hex(core::PlatformKeyKind::file, 0x4c)) +
           " WHERE item_id='item-1';",
       "item-1", 3, file_key},
      {"link not present", "UPDATE platform_item_links SET link_state='unbound' WHERE item_id='item-1';", "item-1",
       3, file_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(linked_rows() + c.change);
    auto none = core::find_clean_linked_file_for_link(conn(), root_, c.item, c.generation, c.key);
    ASSERT_TRUE(none) << none.error().describe();
    EXPECT_FALSE(none->has_value());
  }
}

TEST_F(LocalObjectRows, the_linked_object_state_is_read_only_at_the_live_tree_revision) {
  exec(linked_rows());
  auto row = core::load_linked_object_with_item_state(conn(), root_, object_of(0x0a), 8);
  ASSERT_TRUE(row) << row.error().describe();
  ASSERT_TRUE(row->has_value());
  const core::LinkedObjectStateRow& r = **row;
  EXPECT_EQ(r.platform_identity_generation, 2);
  EXPECT_EQ(r.current_placement, object_placement(false));
  EXPECT_EQ(r.current_size, 5);
  EXPECT_EQ(r.kind, "file");
  EXPECT_EQ(r.linked_item_id, "item-1");
  EXPECT_EQ(r.scope_id, "scope-1");
  EXPECT_EQ(r.name, "a.txt");
  EXPECT_EQ(r.link_token, core::sql::Bytes(32, 0x11));
  EXPECT_EQ(r.identity_generation, 3);
  EXPECT_EQ(r.link_state, "present");
  EXPECT_EQ(r.placeholder_presence, "present");
  EXPECT_EQ(r.applied_revision, 7);
  EXPECT_EQ(r.local_mutation_state, "clean");
  EXPECT_EQ(r.conflict_state, "none");

  auto other_revision = core::load_linked_object_with_item_state(conn(), root_, object_of(0x0a), 7);
  ASSERT_TRUE(other_revision) << other_revision.error().describe();
  EXPECT_FALSE(other_revision->has_value());
  exec("UPDATE sync_tree_items SET tombstone=1 WHERE item_id='item-1';");
  auto tombstoned = core::load_linked_object_with_item_state(conn(), root_, object_of(0x0a), 8);
  ASSERT_TRUE(tombstoned) << tombstoned.error().describe();
  EXPECT_FALSE(tombstoned->has_value());
}

TEST_F(LocalObjectRows, pre_deletion_facts_and_tree_entries_map_their_columns) {
  exec(linked_rows() +
       "INSERT INTO local_tree_entries VALUES ('root-a','a.txt','id-a','file',5,7,1,'scan-1'),"
       "('root-a','bad.txt','id-b','file',-1,7,0,'scan-1');");
  auto facts = core::load_pre_deletion_facts_row(conn(), root_, object_of(0x0a));
  ASSERT_TRUE(facts) << facts.error().describe();
  ASSERT_TRUE(facts->has_value());
  EXPECT_EQ((*facts)->lifecycle, "present");
  EXPECT_EQ((*facts)->dirty_state, "clean");
  EXPECT_EQ((*facts)->platform_identity_generation, 2);
  EXPECT_EQ((*facts)->linked_scope_id, "scope-1");
  EXPECT_EQ((*facts)->base_content_version, 4);
  EXPECT_EQ((*facts)->current_placement, object_placement(false));
  auto no_object = core::load_pre_deletion_facts_row(conn(), root_, object_of(0x0b));
  ASSERT_TRUE(no_object) << no_object.error().describe();
  EXPECT_FALSE(no_object->has_value());

  auto entry = core::load_local_tree_entry_row(conn(), root_, "a.txt");
  ASSERT_TRUE(entry) << entry.error().describe();
  ASSERT_TRUE(entry->has_value());
  EXPECT_EQ((*entry)->local_identity, "id-a");
  EXPECT_EQ((*entry)->size, 5u);
  EXPECT_EQ((*entry)->modified_unix_ms, 7u);
  EXPECT_TRUE((*entry)->missing);
  EXPECT_EQ((*entry)->last_scan_id, "scan-1");
  // A negative size is a value the row cannot hold, not an absent row.
  EXPECT_FALSE(core::load_local_tree_entry_row(conn(), root_, "bad.txt"));
}

TEST_F(LocalObjectRows, an_accepted_delete_proposal_is_read_until_anything_acts_on_it) {
  exec(linked_rows() + file_delete());
  auto row = core::load_accepted_delete_proposal_row(conn(), root_, object_of(0x0a));
  ASSERT_TRUE(row) << row.error().describe();
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->proposal_id, "prop-1");
  EXPECT_EQ((*row)->event_id, "ev-del");
  EXPECT_EQ((*row)->local_change_sequence, 1);
  EXPECT_EQ((*row)->sequence, 2);
  EXPECT_FALSE((*row)->is_folder);

  const std::string upload_task =
      "INSERT INTO operation_tasks VALUES ('root-a','up-1','p',1,'upload_content','transfer','p3_user_mutation',"
      "'[]','[]',NULL,'[]','{}','idem-up-1',1);";
  struct Case {
    const char* name;
    std::string rows;
  };
  const std::vector<Case> cases = {
      {"a task lists the observation",
       linked_rows() + file_delete() +
           "INSERT INTO operation_tasks VALUES ('root-a','plan-1','p',1,'reconcile_local_observation','metadata',"
           "'p4_background','[\"ev-0\",\"ev-del\"]','[]',NULL,'[]','{}','idem-1',1);"},
      {"a snapshot at the proposal's sequence",
       linked_rows() + file_delete() +
           "INSERT INTO stable_content_snapshots VALUES ('root-a'," + x(object_id_hex) + ",2," + x(file_key_hex) +
           ",2,5,'md5',zeroblob(16),100,0,X'0102030405060709',500,'stable',NULL,NULL,0);"},
      {"an echo expectation at the proposal's sequence",
       linked_rows() + file_delete() + upload_task +
           "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
           "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
           "expected_fingerprint,expected_size,response_state,scan_state,echo_state,authoritative_echo_revision,"
           "created_unix_ms) VALUES ('root-a',1,'up-1'," + x(hex(32, 0xe1)) + "," + x(object_id_hex) +
           ",2,'file_update','file','item-1',8,'fp9',5,'responded',"
           "'observed','echoed',9,0);"},
      {"a file's proposal under a directory delete seal", linked_rows() + file_delete() + seal()},
      {"the object no longer clean",
       linked_rows() + file_delete() + "UPDATE local_objects SET dirty_state='dirty' WHERE linked_item_id='item-1';"},
      {"an object without journal id or USN",
       linked_rows("NULL,NULL") +
           accepted_delete(object_id_hex, file_key_hex, 2, 100, "NULL,NULL", object_placement(false))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(c.rows);
    auto none = core::load_accepted_delete_proposal_row(conn(), root_, object_of(0x0a));
    ASSERT_TRUE(none) << none.error().describe();
    EXPECT_FALSE(none->has_value());
  }
}

TEST_F(LocalObjectRows, a_folder_delete_proposal_is_read_with_its_seal) {
  exec(linked_rows() + folder_delete() + seal());
  auto row = core::load_accepted_delete_proposal_row(conn(), root_, object_of(0x0f));
  ASSERT_TRUE(row) << row.error().describe();
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->proposal_id, "prop-1");
  EXPECT_TRUE((*row)->is_folder);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
