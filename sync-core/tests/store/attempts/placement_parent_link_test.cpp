#include "store/attempts/placement_parent_link.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// The fixture's linked folder "docs" (folder-1) as the expected parent.
core::ExpectedPlacementParent docs_folder(std::uint64_t generation = 1) {
  core::ExpectedPlacementParent p{"folder-1", "scope-1", {}, generation};
  p.registration_tag.fill(0x77);
  return p;
}

class PlacementParentLinkTest : public LocalObjectStoreTest {
 protected:
  void SetUp() override {
    LocalObjectStoreTest::SetUp();
    seed(true);
  }

  std::expected<bool, core::StoreError> resolve(const std::string& stable, const std::string& child,
                                                const core::ExpectedPlacementParent& expected = docs_folder()) {
    const std::string before = snapshot();
    auto r = core::resolve_placement_parent_link(store(), as_root("root-a"), stable, child, expected);
    EXPECT_EQ(snapshot(), before);
    return r;
  }
};

TEST_F(PlacementParentLinkTest, only_the_settled_folder_the_placement_names_is_its_parent) {
  const std::string child = object_placement(true);
  std::string upper_key = folder_key_hex;
  for (char& c : upper_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string folder = " WHERE local_object_id=" + x(folder_object_hex) + ";";
  struct Case {
    const char* name;
    std::string change;
    std::string stable;
    std::string child;
    core::ExpectedPlacementParent expected;
    bool linked;
  };
  const std::vector<Case> cases = {
      {"the file in docs", "", child, child, docs_folder(), true},
      {"the parent key in upper-case hex", "", child,
       placement_json("docs/a.txt", "a.txt", "platform_directory", upper_key, 555), docs_folder(), false},
      {"a key of no folder", "", child,
       placement_json("docs/a.txt", "a.txt", "platform_directory", key_hex(core::PlatformKeyKind::folder, 0x51),
                      555),
       docs_folder(), false},
      {"another registration",
       "", child, child,
       [] {
         auto p = docs_folder();
         p.registration_tag[0] = 0x78;
         return p;
       }(),
       false},
      {"another parent item", "", child, child, {"folder-2", "scope-1", docs_folder().registration_tag, 1}, false},
      {"an authority generation that is not the active one", "", child, child, docs_folder(2), false},
      {"a collision key that does not continue the folder's", "", child,
       placement_json("other/a.txt", "a.txt", "platform_directory", folder_key_hex, 555), docs_folder(), false},
      {"a stable placement under another creation time", "",
       placement_json("docs/a.txt", "a.txt", "platform_directory", folder_key_hex, 556), child, docs_folder(),
       false},
      {"a stable placement under the root anchor", "", object_placement(false), child, docs_folder(), false},
      {"the folder dirty", "UPDATE local_objects SET dirty_state='dirty'" + folder, child, child, docs_folder(),
       false},
      {"an open journal entry of the folder",
       "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
       "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
       "status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','ev-f2'," + x(folder_object_hex) +
           ",2,'watcher_scan','metadata_modified'," + x(folder_key_hex) + ",1,555,0,0,'pending',0,9,zeroblob(32));",
       child, child, docs_folder(), false},
      {"the folder's tree item ahead of what was applied",
       "UPDATE sync_tree_items SET revision=3 WHERE item_id='folder-1';", child, child, docs_folder(), false},
      {"a remote change pending on the folder",
       "UPDATE item_runtime_states SET pending_remote_action='metadata',pending_revision=3 "
       "WHERE item_id='folder-1';",
       child, child, docs_folder(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT c;" + c.change);
    auto r = resolve(c.stable, c.child, c.expected);
    run("ROLLBACK TO c; RELEASE c;");
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(*r, c.linked);
  }
}

TEST_F(PlacementParentLinkTest, a_name_windows_refuses_or_a_generation_beyond_the_store_never_reaches_the_folder) {
  // A placement that does not read is a plain no.
  auto unreadable = resolve(object_placement(true), "{\"collision_key\":\"docs/con\"}");
  ASSERT_TRUE(unreadable.has_value());
  EXPECT_FALSE(*unreadable);

  auto beyond = resolve(object_placement(true), object_placement(true),
                        docs_folder(std::numeric_limits<std::uint64_t>::max()));
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().database.operation, core::StoreOperation::load);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
