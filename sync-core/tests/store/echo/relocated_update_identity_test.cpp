#include "store/echo/relocated_update_identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"
#include "support/filled_identity.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// The file "a.txt" directly under the scope root, saved locally (object
// 0x0a, generation 2, dirty at USN 60) while its upload "up-1" waits, after
// the service moved the item: the same-link relocation "relocate-1" replaced
// generation 1 (object 0x0b, clean at USN 40) and stamped the placeholder
// with the root's tag, the link's token and generation 2. Only the rows the
// check reads are seeded.
const std::string relocated_placement = placement_json("a.txt", "a.txt", "root_anchor", root_dir_hex);

// The identity blob the relocation wrote: the root tag (0x77...), the link
// token (0x7e...) and `generation`.
std::string written_identity(std::uint8_t tag = 0x77, std::uint8_t token = 0x7e, std::uint64_t generation = 2) {
  core::PlaceholderIdentity identity;
  identity.root_tag.fill(tag);
  identity.link_token = filled<core::LinkToken>(token);
  identity.identity_generation = generation;
  const auto blob = core::write_placeholder_identity_blob(identity);
  return x(core::hex_lower(blob));
}

// The same blob with byte `at` set to `value`.
std::string altered_identity(std::size_t at, std::uint8_t value) {
  core::PlaceholderIdentity identity;
  identity.root_tag.fill(0x77);
  identity.link_token = filled<core::LinkToken>(0x7e);
  identity.identity_generation = 2;
  auto blob = core::write_placeholder_identity_blob(identity);
  blob[at] = value;
  return x(core::hex_lower(blob));
}

std::string object_row(std::uint8_t id, int generation, int usn, const std::string& lifecycle,
                       const std::string& dirty, int size, int sequence, int base_revision) {
  return "INSERT INTO local_objects VALUES ('root-a'," + blob(32, id) + "," + x(file_key_hex) + "," +
         std::to_string(generation) + ",100," + blob(8, 1) + "," + std::to_string(usn) + ",'file','" + lifecycle +
         "','" + dirty + "','item-1','scope-1','" + relocated_placement + "'," + std::to_string(size) + ",0," +
         std::to_string(sequence) + "," + std::to_string(base_revision) + ",12,'fp-8',3,'ev-" + std::to_string(id) +
         "',0," + std::to_string(id) + ");";
}

std::string relocated_file_rows() {
  return root_authority_rows() +
         "INSERT INTO sync_scopes VALUES ('root-a','scope-1','/','owner');"
         "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','scope-root');"
         "INSERT INTO sync_tree_items VALUES ('root-a','scope-root',NULL,'scope-1','folder','',1,0,0,1,NULL,NULL),"
         "('root-a','item-1','scope-root','scope-1','file','a.txt',9,0,0,1,12,'FP-8');"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,content_version,"
         "content_bound_revision,content_fingerprint,remote_lifecycle,placeholder_presence,content_presence,"
         "local_mutation_state,pending_remote_action,conflict_state,pin_intent,base_revision,base_content_version,"
         "base_content_fingerprint,local_change_sequence,platform_identity_generation) VALUES ('root-a','item-1',"
         "'scope-1',9,3,9,'fp-8','active','present','resident','dirty','none','none','unspecified',9,3,'fp-8',6,2);"
         "INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + blob(32, 0x7e) + ",2," +
         x(file_key_hex) + ",50,'present');" +
         object_row(0x0a, 2, 60, "present", "dirty", 13, 6, 9) +
         object_row(0x0b, 1, 40, "replaced", "clean", 12, 3, 8) +
         "INSERT INTO operation_tasks VALUES ('root-a','relocate-1','plan-r',1,'apply_remote_placement',"
         "'remote_apply','p2_safety','[]','[\"item-1\"]',9,'[]','{\"payload\":{\"Metadata\":{\"RemoteApply\":"
         "{\"effect\":\"RelocateSameLink\",\"logical_size\":12,\"modified_unix_ms\":0}}}}','idem-relocate-1',1);"
         "INSERT INTO operation_attempts VALUES ('root-a','relocate-1',1,'succeeded',3,NULL,10,20,0,NULL,0);"
         "INSERT INTO remote_apply_checkpoints VALUES ('root-a','relocate-1','idem-relocate-1',1,'item-1',9," +
         blob(32, 0x7e) + ",2,'relocate_same_link','resident','writer_committed',NULL,NULL);"
         "INSERT INTO remote_apply_lease_facts VALUES ('root-a','relocate-1',1," + x(file_key_hex) + ",1,2," +
         x(tag_hex) + "," + written_identity() + ",'scope_root_relative','',NULL,NULL,'a.txt','file',12,0,40,NULL,"
         "NULL);"
         "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,"
         "expected_parent_item_id,expected_revision,expected_fingerprint,expected_size,expected_placement,"
         "response_state,scan_state,echo_state,authoritative_echo_revision,request_content_version,created_unix_ms)"
         " VALUES ('root-a',1,'up-1'," + blob(32, 0x31) + "," + blob(32, 0x0a) + ",6,'file_update','file','item-1',"
         "'scope-root',9,'fp-new',13,'" + relocated_placement + "','pending','pending','pending',NULL,NULL,0);";
}

class RelocatedUpdateIdentityTest : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(loose(relocated_file_rows() + recorded_facts_unlocked));
  }
  std::expected<bool, core::StoreError> settled() {
    return core::relocated_update_identity_settled(store(), as_root("root-a"), as_operation("up-1"));
  }
};

TEST_F(RelocatedUpdateIdentityTest, a_relocation_stamped_for_the_link_and_root_keeps_the_update) {
  const std::string before = tables();
  auto answer = settled();
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_TRUE(*answer);
  EXPECT_EQ(tables(), before);
}

TEST_F(RelocatedUpdateIdentityTest, an_identity_that_is_not_the_links_or_a_relocation_not_exact_answers_no) {
  struct Case {
    const char* name;
    std::string changes;
  };
  const std::string lease = "UPDATE remote_apply_lease_facts SET ";
  const std::vector<Case> cases = {
      {"identity of another root", lease + "target_file_identity=" + written_identity(0x78) + ";"},
      {"identity of another link", lease + "target_file_identity=" + written_identity(0x77, 0x7f) + ";"},
      {"identity of another generation", lease + "target_file_identity=" + written_identity(0x77, 0x7e, 3) + ";"},
      {"identity of version 2", lease + "target_file_identity=" + altered_identity(4, 2) + ";"},
      {"identity with generation 0", lease + "target_file_identity=" + altered_identity(63, 0) + ";"},
      {"identity with a reserved byte set", lease + "target_file_identity=" + altered_identity(5, 1) + ";"},
      {"identity cut short", lease + "target_file_identity=substr(target_file_identity,1,63);"},
      {"a parent expected under the root", lease + "parent_form='platform_local_identity',"
                                                   "parent_relative_path=NULL,parent_local_identity=" +
                                               x(root_dir_hex) + ",parent_expected_identity=" +
                                               written_identity() + ";"},
      {"placement of another collision key",
       "UPDATE local_objects SET current_placement='" + placement_json("b.txt", "a.txt", "root_anchor", root_dir_hex) +
           "';UPDATE mutation_echo_expectations SET expected_placement='" +
           placement_json("b.txt", "a.txt", "root_anchor", root_dir_hex) + "';"},
      {"a content refresh", lease + "content_version=4,content_fingerprint=" + blob(32, 0x99) + ";"},
      {"relocation not committed", "UPDATE remote_apply_checkpoints SET phase='effect_started';"},
      {"relocation tried again", "INSERT INTO operation_attempts VALUES ('root-a','relocate-1',2,'running',4,NULL,"
                                 "30,NULL,0,NULL,0);"},
      {"a refresh of the same change", "INSERT INTO operation_tasks VALUES ('root-a','refresh-1','plan-r',1,"
                                       "'refresh_resident_content','remote_apply','p2_safety','[]','[\"item-1\"]',9,"
                                       "'[]','{}','idem-refresh-1',2);"},
      {"source seen after the lease", "UPDATE local_objects SET observed_usn=41 WHERE local_object_id=" +
                                          blob(32, 0x0b) + ";"},
      {"echo off the item's revision", "UPDATE mutation_echo_expectations SET expected_revision=8;"},
      {"item not resident", "UPDATE item_runtime_states SET content_presence='partially_resident';"},
      {"a pending bind on the item", "INSERT INTO local_replacement_lanes VALUES ('root-a'," + blob(32, 0x0b) + "," +
                                         blob(32, 0x0a) + ",NULL);"
                                     "INSERT INTO local_replacement_bind_obligations(root_key,item_id,scope_id,"
                                     "file_update_operation_id,echo_revision,authority_generation,"
                                     "old_local_object_id,old_platform_key,old_identity_generation,"
                                     "old_validated_usn,new_local_object_id,new_platform_key,"
                                     "new_identity_generation,creation_evidence,local_sequence,journal_id,"
                                     "expected_usn,logical_size,fingerprint,state) VALUES ('root-a','item-1',"
                                     "'scope-1','up-1',10,1," + blob(32, 0x0b) + "," + x(file_key_hex) + ",1,40," +
                                         blob(32, 0x0a) + "," + blob(32, 0x4c) + ",2,100,6," + blob(8, 1) +
                                         ",60,13," + blob(16, 1) + ",'pending');"},
      {"an acknowledgement still owed", "INSERT INTO native_echo_acknowledgements VALUES ('root-a','up-1',"
                                        "'pending',NULL,0,0);"},
      {"root registered anew", "UPDATE sync_root_platforms SET provider_registration_version=2;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("SAVEPOINT one_case;PRAGMA ignore_check_constraints=ON;" + c.changes +
         "PRAGMA ignore_check_constraints=OFF;");
    auto answer = settled();
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_FALSE(*answer);
    exec("ROLLBACK TO one_case;RELEASE one_case;");
  }
}

TEST_F(RelocatedUpdateIdentityTest, under_a_linked_folder_the_parent_identity_must_be_that_folders_link) {
  const std::string placed = placement_json("docs/a.txt", "a.txt", "platform_directory", folder_key_hex, 555);
  exec(loose("INSERT INTO sync_tree_items VALUES ('root-a','folder-1','scope-root','scope-1','folder','docs',2,0,"
             "0,1,NULL,NULL);UPDATE sync_tree_items SET parent_item_id='folder-1' WHERE item_id='item-1';"
       "INSERT INTO platform_item_links VALUES ('root-a','folder-1','scope-1'," + blob(32, 0x6e) + ",4," +
       x(folder_key_hex) + ",30,'present');"
       "UPDATE local_objects SET current_placement='" + placed + "' WHERE local_object_id=" + blob(32, 0x0a) +
       ";UPDATE mutation_echo_expectations SET expected_placement='" + placed + "',expected_parent_item_id='folder-1';"
       "UPDATE remote_apply_lease_facts SET parent_form='platform_local_identity',parent_relative_path=NULL,"
       "parent_local_identity=" + x(folder_key_hex) + ",parent_expected_identity=" + written_identity(0x77, 0x6e, 4) +
       ";"));
  auto answer = settled();
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_TRUE(*answer);
  for (const std::string& other : {written_identity(0x77, 0x6e, 5), written_identity(0x77, 0x6f, 4),
                                   written_identity(0x78, 0x6e, 4)}) {
    exec("SAVEPOINT other;UPDATE remote_apply_lease_facts SET parent_expected_identity=" + other + ";");
    answer = settled();
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_FALSE(*answer);
    exec("ROLLBACK TO other;RELEASE other;");
  }
}

TEST_F(RelocatedUpdateIdentityTest, another_dirty_anchor_needs_the_files_lineage_settled) {
  // The link names a replaced predecessor, dirty above the link's USN and
  // not confirmed as the file's renamed base: it cannot stand in.
  exec("UPDATE local_objects SET platform_identity_generation=3,observed_usn=70,local_change_sequence=7 "
       "WHERE local_object_id=" + blob(32, 0x0a) + ";" +
       object_row(0x0c, 2, 55, "replaced", "dirty", 13, 5, 9));
  auto answer = settled();
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_FALSE(*answer);
}

TEST_F(RelocatedUpdateIdentityTest, a_failing_read_is_a_load_failure) {
  exec("DROP TABLE remote_apply_lease_facts;");
  auto answer = settled();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().database.operation, core::StoreOperation::load);
  EXPECT_EQ(answer.error().database.kind, core::StoreErrorKind::sqlite);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
