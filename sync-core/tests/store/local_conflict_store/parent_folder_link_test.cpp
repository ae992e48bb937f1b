#include "store/local_conflict_store/parent_folder_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

class ParentFolderLinkTest : public LocalObjectStoreTest {
 protected:
  static std::string blob_hex(const core::PlaceholderIdentityBlob& b) { return core::hex_lower(b); }

  // A journal entry of the folder object "folder-1".
  static std::string folder_event(const char* id, int sequence, const char* kind, const char* status,
                                  const char* planned) {
    return std::string("INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
                       "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,"
                       "observed_modified_100ns,planned_operation_id,status,observed_unix_ms,durable_order,"
                       "replay_facts_digest) VALUES ('root-a','") +
           id + "'," + x(folder_object_hex) + "," + std::to_string(sequence) + ",'watcher_scan','" + kind + "'," +
           x(folder_key_hex) + ",1,555,0,0," + planned + ",'" + status + "',0," + std::to_string(10 + sequence) +
           ",zeroblob(32));";
  }
};

// "folder-1" is a clean, present folder at USN 300 linked (token 0x22…,
// generation 1, validated at 300) under registration tag 0x77….
TEST_F(ParentFolderLinkTest, answers_the_folders_placeholder_identity_only_while_it_is_settled) {
  struct Case {
    const char* name;
    std::string setup;
    bool found;
  };
  const std::string folder = " WHERE local_object_id=" + x(folder_object_hex);
  const std::string dirty_latest_metadata = "UPDATE local_objects SET dirty_state='dirty',last_event_id='ev-m'" +
                                            folder + ";" + folder_event("ev-m", 2, "metadata_modified", "pending",
                                                                        "NULL");
  const std::string planned_task =
      "INSERT INTO operation_tasks VALUES ('root-a','meta-op','plan',1,'reconcile_local_observation','metadata',"
      "'p3_user_mutation','[]','[]',NULL,'[]','{}','idem-meta-op',1);";
  const std::vector<Case> cases = {
      {"clean", "", true},
      {"dirty only by its latest unplanned metadata change", dirty_latest_metadata, true},
      {"observed USN above the link's", "UPDATE local_objects SET observed_usn=301" + folder, true},
      {"dirty with a second unsettled change of another kind",
       dirty_latest_metadata + folder_event("ev-r", 1, "renamed", "pending", "NULL"), false},
      {"dirty with its metadata change planned",
       planned_task + "UPDATE local_objects SET dirty_state='dirty',last_event_id='ev-m'" + folder + ";" +
           folder_event("ev-m", 2, "metadata_modified", "pending", "'meta-op'"),
       false},
      {"dirty with its metadata change blocked",
       "UPDATE local_objects SET dirty_state='dirty',last_event_id='ev-m'" + folder + ";" +
           folder_event("ev-m", 2, "metadata_modified", "blocked", "NULL"),
       false},
      {"dirty by a change that is not its latest",
       "UPDATE local_objects SET dirty_state='dirty'" + folder + ";" +
           folder_event("ev-m", 2, "metadata_modified", "pending", "NULL"),
       false},
      {"link validated above the folder's USN",
       "UPDATE platform_item_links SET last_validated_usn=301 WHERE item_id='folder-1'", false},
      {"link of another generation", "UPDATE platform_item_links SET identity_generation=2 WHERE item_id='folder-1'",
       false},
      {"link not present", "UPDATE platform_item_links SET link_state='planned' WHERE item_id='folder-1'", false},
      {"folder missing", "UPDATE local_objects SET lifecycle='missing'" + folder, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT fresh");
    seed();
    if (!c.setup.empty()) run(c.setup);
    auto r = core::load_parent_folder_link(store(), as_root("root-a"), key_of(core::PlatformKeyKind::folder, 0x50));
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    ASSERT_EQ(r->has_value(), c.found);
    if (c.found) EXPECT_EQ(blob_hex(**r), folder_identity_hex);
    run("ROLLBACK TO fresh; RELEASE fresh");
  }
}

TEST_F(ParentFolderLinkTest, a_file_key_names_no_parent_folder) {
  seed();
  auto r = core::load_parent_folder_link(store(), as_root("root-a"), key_of(core::PlatformKeyKind::file, 0x4b));
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_FALSE(r->has_value());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
