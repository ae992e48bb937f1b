#include "store/echo/record_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// Three live files: item-1 "a.txt" under the scope root, item-2 "a.txt" in
// docs (folder-1, linked to its present local folder), item-3 "b.txt" under
// the scope root.
std::string candidate_tree() {
  return root_authority_rows() + scope_folder_rows() + linked_folder_rows() +
         "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','scope-root');"
         "INSERT INTO sync_tree_items VALUES ('root-a','item-1','scope-root','scope-1','file','a.txt',4,40,0,7,10,'h1'),"
         "('root-a','item-2','folder-1','scope-1','file','a.txt',5,50,0,7,NULL,NULL),"
         "('root-a','item-3','scope-root','scope-1','file','b.txt',6,60,0,7,12,'h3');";
}

// A targeted witness of object `object` at `placement` under `collision_key`.
std::string witness(std::uint8_t object, const std::string& collision_key, const std::string& placement) {
  return "INSERT INTO temp.local_conflict_targeted_witnesses VALUES ('root-a'," + blob(32, object) + ",'local'," +
         "'rel','" + collision_key + "','ev',1," + blob(32, 0x4b) + ",1,1,0,0,X'0102030405060708',1,'" + placement +
         "',1,1,1,1,1);";
}

class TreeNameCandidates : public FreshStoreTest {
 protected:
  std::string items(std::string_view name, std::string_view collision_key) {
    auto rows = core::list_tree_name_candidates(conn(), as_root("root-a"), name, collision_key);
    EXPECT_TRUE(rows) << rows.error().describe();
    std::string out;
    if (rows) {
      for (const auto& r : *rows) out += r.item_id + " ";
    }
    return out;
  }
};

TEST_F(TreeNameCandidates, a_witness_names_the_files_under_its_stable_parent) {
  exec(candidate_tree());
  EXPECT_EQ(items("a.txt", "a.txt"), "") << "no witness yet";

  exec(witness(0x61, "a.txt", placement_json("a.txt", "a.txt", "root_anchor", root_dir_hex)));
  EXPECT_EQ(items("a.txt", "a.txt"), "item-1 ");
  EXPECT_EQ(items("b.txt", "a.txt"), "item-3 ") << "the witness places the parent, the name picks the file";
  EXPECT_EQ(items("c.txt", "a.txt"), "");
  EXPECT_EQ(items("a.txt", "docs/a.txt"), "") << "the witness's collision key must match";
  auto rows = core::list_tree_name_candidates(conn(), as_root("root-a"), "a.txt", "a.txt");
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(rows->front(), (core::TreeNameCandidate{"item-1", "scope-1", "scope-root", "a.txt", 4, 40, 7, 10, "h1"}));

  exec(witness(0x62, "docs/a.txt", placement_json("docs/a.txt", "a.txt", "platform_directory", folder_key_hex, 555)));
  EXPECT_EQ(items("a.txt", "docs/a.txt"), "item-2 ");
  rows = core::list_tree_name_candidates(conn(), as_root("root-a"), "a.txt", "docs/a.txt");
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_FALSE(rows->front().size) << "a NULL size reads as absent";
  EXPECT_FALSE(rows->front().content_hash);

  // A folder under another creation time, or another root directory, names nothing.
  exec(witness(0x63, "x/a.txt", placement_json("x/a.txt", "a.txt", "platform_directory", folder_key_hex, 556)) +
       witness(0x64, "y/a.txt", placement_json("y/a.txt", "a.txt", "root_anchor", folder_key_hex)));
  EXPECT_EQ(items("a.txt", "x/a.txt"), "");
  EXPECT_EQ(items("a.txt", "y/a.txt"), "");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
