#include "store/local_objects/folder_creation_evidence.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "support/checked_keys.h"
#include "support/schema_db.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_root;
using test::blob;

// Folder "Docs" (item folder-1, revision 4) at rest: linked object 0xa1,
// clean at USN 30, on a present link of epoch 2 in an owner scope.
class FolderCreationEvidenceTest : public test::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    seed_unchecked(
        std::string(test::root_a_at_authority_1) +
        "INSERT INTO sync_scopes(root_key, scope_id, virtual_path, role) VALUES ('root-a', 's1', '/', 'owner');"
        "INSERT INTO sync_tree_items(root_key, item_id, scope_id, kind, name, revision, modified_unix_ms, tombstone,"
        " owner_id) VALUES ('root-a', 'folder-1', 's1', 'folder', 'Docs', 4, 0, 0, 1);" +
        test::item_runtime_row("root-a", "folder-1") +
        "; UPDATE item_runtime_states SET applied_revision=4;"
        "INSERT INTO platform_item_links(root_key, item_id, scope_id, link_token, identity_generation,"
        " platform_local_identity, last_validated_usn, link_state) VALUES ('root-a', 'folder-1', 's1', " +
        blob(32, 0x7e) + ", 2, " + blob(32, 0x42) + ", 30, 'present');"
        "INSERT INTO local_objects(root_key, local_object_id, platform_key, platform_identity_generation,"
        " creation_evidence, journal_id, observed_usn, kind, lifecycle, dirty_state, linked_item_id, linked_scope_id,"
        " current_placement, current_size, current_modified_100ns, local_change_sequence, last_event_id,"
        " last_event_unix_ms, last_order) VALUES ('root-a', " + blob(32, 0xa1) + ", " + blob(32, 0x42) +
        ", 2, 77, " + blob(8, 1) + ", 30, 'folder', 'present', 'clean', 'folder-1', 's1', " +
        test::placement("Docs") + ", 0, 0, 5, 'ev', 0, 1);");
  }
  static FolderReference folder() {
    std::array<std::uint8_t, 32> id{};
    id.fill(0xa1);
    std::array<std::uint8_t, 32> key{};
    key.fill(0x42);
    return FolderReference{LocalObjectId(id), PlatformKey(key), "folder-1", 5, 2, 2, 1};
  }
  bool found() {
    auto r = read_clean_folder_creation_evidence(store(), as_root("root-a"), folder());
    EXPECT_TRUE(r) << r.error().describe();
    return r && *r;
  }
};

TEST_F(FolderCreationEvidenceTest, a_folder_at_rest_gives_its_creation_evidence) {
  auto r = read_clean_folder_creation_evidence(store(), as_root("root-a"), folder());
  ASSERT_TRUE(r) << r.error().describe();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->creation_evidence, 77);
  EXPECT_EQ((*r)->reference.linked_item_id, "folder-1");
}

TEST_F(FolderCreationEvidenceTest, a_folder_not_at_rest_gives_none) {
  const char* changes[] = {
      "UPDATE local_objects SET dirty_state='dirty'",
      "UPDATE platform_item_links SET last_validated_usn=29",
      "UPDATE sync_scopes SET role='reader'",
      "UPDATE item_runtime_states SET pending_remote_action='metadata'",
      "UPDATE root_authority_state SET active_authority_generation=2",
  };
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    seed_unchecked(std::string("SAVEPOINT c;") + change);
    EXPECT_FALSE(found());
    exec("ROLLBACK TO c; RELEASE c;");
  }
  FolderReference negative = folder();
  negative.local_change_sequence = -1;
  auto refused = read_clean_folder_creation_evidence(store(), as_root("root-a"), negative);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().category, StoreErrorCategory::invalid_input);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
