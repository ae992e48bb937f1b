#include "store/echo/create_echo_placement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/operation/echo_placement_text.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/schema_db.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::blob;
using test::hex;

std::string placement_at(std::string_view collision_key) {
  const std::string parent = hex(32, 0x0f);
  return "'" + write_echo_placement_text({"platform_directory", parent, 0, "a.txt", collision_key}) + "'";
}

// The file a.txt (object 0x0a, item-1) was created as old/a.txt and its
// upload up-1 echoed at revision 5 and was bound by a resident placeholder
// bind; the folder above it was renamed "Docs" since and that rename was
// carried out by the committed relocation reloc-1. The file itself is
// exactly as its creation left it. Only the rows the proof reads are
// seeded.
std::string created_file_rows() {
  const std::string fp = hex(16, 0x5c);
  return "INSERT INTO sync_scopes VALUES ('root-a','scope-1','/','owner');"
         "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','scope-root');"
         "INSERT INTO sync_tree_items VALUES ('root-a','scope-root',NULL,'scope-1','folder','Shared',1,0,0,1,NULL,NULL),"
         "('root-a','folder-1','scope-root','scope-1','folder','Docs',4,0,0,1,NULL,NULL),"
         "('root-a','item-1','folder-1','scope-1','file','a.txt',5,0,0,1,10,upper('" + fp + "'));"
         "INSERT INTO namespace_reservations VALUES ('root-a','scope-1','scope-root','docs','item','folder-1',NULL,"
         "'Docs'),('root-a','scope-1','folder-1','docs/a.txt','item','item-1',NULL,'a.txt');"
         "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_parent_item_id,"
         "expected_fingerprint,expected_size,expected_placement,response_state,scan_state,echo_state,"
         "authoritative_echo_revision,created_unix_ms) VALUES ('root-a',1,'up-1'," + blob(32, 0xc1) + "," +
         blob(32, 0x0a) + ",3,'file_create','file','folder-1','" + fp + "',10," + placement_at("old/a.txt") +
         ",'responded','pending','echoed',5,0);"
         "INSERT INTO mutation_receipts VALUES ('root-a','up-1','" + hex(32, 0xc1) +
         "','rf','reconciled',NULL,NULL,2,NULL,5);"
         "INSERT INTO operation_tasks(root_key,operation_id,plan_id,generation,intent,executor_family,priority,"
         "source_event_ids,affected_identities,preconditions,payload,idempotency_key,created_order) VALUES "
         "('root-a','up-1','p',1,'upload_content','transfer','p3_user_mutation','[]','[]','[]',"
         "'{\"payload\":{\"UploadContent\":{\"unlinked_file_create\":1}}}','k-up-1',1),"
         "('root-a','bind-1','p',1,'create_placeholder','placeholder','p3_user_mutation','[]','[]','[]',"
         "'{\"payload\":{\"PlaceholderMaterialization\":{\"task\":{\"CreatePlaceholder\":{\"parent_operation_id\":"
         "\"up-1\",\"materialization_mode\":\"BindExistingResident\"}}}}}','k-bind-1',2);"
         "INSERT INTO operation_attempts VALUES ('root-a','up-1',1,'succeeded',1,NULL,10,20,0,NULL,0),"
         "('root-a','bind-1',1,'succeeded',1,NULL,30,40,0,NULL,0),"
         "('root-a','reloc-1',1,'succeeded',2,NULL,50,60,0,NULL,0);"
         "INSERT INTO local_objects VALUES ('root-a'," + blob(32, 0x0a) + "," + blob(32, 0x0b) + ",1,0," +
         blob(8, 1) + ",50,'file','present','clean','item-1','scope-1'," + placement_at("docs/a.txt") +
         ",10,0,3,5,10,'" + fp + "',2,'ev-3',0,1);"
         "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
         "status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','ev-3'," + blob(32, 0x0a) +
         ",3,'watcher_scan','created'," + blob(32, 0x0b) + ",1,0,10,0,'settled',0,3,zeroblob(32));"
         "INSERT INTO stable_content_snapshots VALUES ('root-a'," + blob(32, 0x0a) + ",3," + blob(32, 0x0b) +
         ",1,10,'md5'," + blob(16, 0x5c) + ",0,0," + blob(8, 1) + ",40,'stable',NULL,NULL,0);"
         "INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + blob(32, 0x71) + ",1," +
         blob(32, 0x0b) + ",50,'present'),('root-a','folder-1','scope-1'," + blob(32, 0x72) + ",1," +
         blob(32, 0x0f) + ",30,'present');" +
         test::insert("item_runtime_states",
                      {{"root_key", "'root-a'"},
                       {"item_id", "'item-1'"},
                       {"scope_id", "'scope-1'"},
                       {"applied_revision", "5"},
                       {"content_version", "2"},
                       {"content_bound_revision", "5"},
                       {"content_fingerprint", "'" + fp + "'"},
                       {"remote_lifecycle", "'active'"},
                       {"placeholder_presence", "'present'"},
                       {"content_presence", "'resident'"},
                       {"local_mutation_state", "'clean'"},
                       {"pending_remote_action", "'none'"},
                       {"conflict_state", "'none'"},
                       {"pin_intent", "'unspecified'"},
                       {"base_revision", "5"},
                       {"base_content_version", "2"},
                       {"base_content_fingerprint", "'" + fp + "'"},
                       {"platform_identity_generation", "1"}}) +
         ";INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
         "platform_identity_generation) VALUES ('root-a','folder-1','scope-1',4,'active','present','online_only',"
         "'clean','none','none','unspecified',1);"
         "INSERT INTO remote_apply_checkpoints VALUES ('root-a','reloc-1','idem-reloc-1',1,'folder-1',4," +
         blob(32, 0x72) + ",1,'relocate_same_link','online_only','writer_committed',NULL,NULL);"
         "INSERT INTO remote_apply_lease_facts(root_key,operation_id,attempt_number,source_local_identity,"
         "prior_identity_generation,target_identity_generation,target_root_tag,target_file_identity,parent_form,"
         "protected_component,item_kind,logical_size,modified_unix_ms,expected_usn) VALUES ('root-a','reloc-1',1," +
         blob(32, 0x0f) + ",1,1," + blob(16, 3) + ",X'00','none','Docs','folder',0,0,20);";
}

class CreateEchoPlacementTest : public test::FreshStoreTest {
 protected:
  std::expected<bool, StoreError> settled(const std::string& changes) {
    SetUp();
    exec(test::loose(created_file_rows() + test::recorded_facts_unlocked + changes));
    const std::string before = tables();
    auto answer = create_echo_placement_settled(store(), test::as_root("root-a"), test::as_operation("up-1"));
    EXPECT_EQ(tables(), before);
    return answer;
  }
};

TEST_F(CreateEchoPlacementTest, a_creation_under_a_folder_renamed_since_is_settled_as_its_rows_allow) {
  struct Case {
    const char* name;
    std::string changes;
    bool settled;
  };
  const std::vector<Case> cases = {
      {"the folder's rename relocated", "", true},
      {"the relocation not committed yet", "UPDATE remote_apply_checkpoints SET phase='platform_acknowledged';",
       false},
      {"the relocation of another name", "UPDATE remote_apply_lease_facts SET protected_component='Old';", false},
      {"the relocation's attempt failed", "UPDATE operation_attempts SET state='failed' WHERE operation_id='reloc-1';",
       false},
      {"the folder's own rename not echoed", "DELETE FROM remote_apply_checkpoints;", false},
      {"the placements differ in case only",
       "UPDATE mutation_echo_expectations SET expected_placement=" + placement_at("docs/a.txt") + ";", false},
      {"a deeper placement at creation",
       "UPDATE mutation_echo_expectations SET expected_placement=" + placement_at("x/old/a.txt") + ";", false},
      {"the folder reserved under another name",
       "UPDATE namespace_reservations SET selected_name='Other' WHERE reservation_owner_id='folder-1';", false},
      {"the folder tombstoned", "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='folder-1';", false},
      {"the file changed since", "UPDATE local_objects SET dirty_state='dirty';", false},
      {"a second snapshot of the file",
       "INSERT INTO stable_content_snapshots SELECT root_key,local_object_id,4,platform_key,"
       "platform_identity_generation,size,checksum_algorithm,checksum,creation_evidence,modified_100ns,journal_id,"
       "observed_usn,snapshot_state,multipart_part_size,multipart_part_count,captured_unix_ms"
       " FROM stable_content_snapshots;",
       false},
      {"a deduplicated creation whose ancestry is not settled",
       "UPDATE mutation_receipts SET semantic_result='deduplicated';", false},
      {"the upload's latest attempt failed",
       "UPDATE operation_attempts SET state='failed' WHERE operation_id='up-1';", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = settled(c.changes);
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_EQ(*answer, c.settled);
  }
}

TEST_F(CreateEchoPlacementTest, a_failing_read_is_a_load_failure) {
  auto answer = settled("DROP TABLE remote_apply_lease_facts;");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().database.operation, StoreOperation::load);
  EXPECT_EQ(answer.error().database.kind, StoreErrorKind::sqlite);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
