#include "store/roots/item_ancestry.h"

#include <gtest/gtest.h>

#include <string>

#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

// The runtime state, link and clean local folder that settle item `id`
// (named `name`, applied at `revision`); `fill` keeps its keys apart.
std::string settled_link_rows(const std::string& id, const std::string& name, int fill, int revision) {
  const auto f = static_cast<std::uint8_t>(fill);
  const std::string key = key_hex(PlatformKeyKind::folder, f);
  return "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
         "pending_revision,platform_identity_generation) VALUES ('root-a','" + id + "','scope-1'," +
         std::to_string(revision) + ",'active','present','online_only','clean','none','none','unspecified',NULL,1);"
         "INSERT INTO platform_item_links VALUES ('root-a','" + id + "','scope-1'," + x(hex(32, f)) + ",1," + x(key) +
         ",300,'present');"
         "INSERT INTO local_objects VALUES ('root-a'," + x(hex(32, f)) + "," + x(key) +
         ",1,555,X'0102030405060708',300,'folder','present','clean','" + id + "','scope-1','" +
         placement_json(name, name, "root_anchor", root_dir_hex) + "',0,0,1,NULL,NULL,NULL,NULL,'ev-" + id +
         "',0,2);";
}

// A settled folder under `parent`, its name reserved there.
std::string settled_folder(const std::string& id, const std::string& parent, const std::string& name, int fill) {
  return "INSERT INTO sync_tree_items VALUES ('root-a','" + id + "','" + parent + "','scope-1','folder','" + name +
         "',2,0,0,1,NULL,NULL);" + settled_link_rows(id, name, fill, 2) +
         "INSERT INTO namespace_reservations VALUES ('root-a','scope-1','" + parent + "','" + name + "','item','" + id +
         "',NULL,'" + name + "');";
}

// "docs" (folder-1, settled) under the still unlinked scope root, and the
// file item-1 in it.
class ItemAncestry : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(root_authority_rows() + scope_folder_rows() + linked_folder_rows() +
         "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','scope-root');"
         "INSERT INTO namespace_reservations VALUES ('root-a','scope-1','scope-root','docs','item','folder-1',NULL,"
         "'docs');"
         "INSERT INTO sync_tree_items VALUES ('root-a','item-1','folder-1','scope-1','file','a.txt',3,0,0,1,5,'h');");
  }
  std::expected<bool, StoreError> check(std::string_view item, bool allow_latest = false) {
    return check_item_ancestry_to_root(store(), as_root("root-a"), "scope-1", item, allow_latest);
  }
};

TEST_F(ItemAncestry, answers_by_the_state_of_each_folder_up_to_the_scope_root) {
  struct Case {
    const char* name;
    std::string change;  // run loose, then undone
    const char* item;
    bool allow_latest;
    bool settled;
  };
  const std::string file_key_root = key_hex(PlatformKeyKind::file, 0x5a);
  const Case cases[] = {
      {"settled folder under an unlinked root", "", "item-1", false, true},
      {"the folder itself", "", "folder-1", false, true},
      {"an item without a parent", "", "scope-root", false, false},
      {"folder dirty", "UPDATE local_objects SET dirty_state='dirty';", "item-1", false, false},
      {"folder with a pending remote change", "UPDATE item_runtime_states SET pending_remote_action='metadata';",
       "item-1", false, false},
      {"folder applied at an older revision", "UPDATE item_runtime_states SET applied_revision=1;", "item-1", false,
       false},
      {"folder removed remotely", "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='folder-1';", "item-1",
       false, false},
      {"folder renamed remotely, not yet locally", "UPDATE sync_tree_items SET name='Docs' WHERE item_id='folder-1';",
       "item-1", false, false},
      {"folder without its name reserved", "DELETE FROM namespace_reservations;", "item-1", false, false},
      {"link validated at another USN", "UPDATE platform_item_links SET last_validated_usn=299;", "item-1", false,
       false},
      {"root of a scope that is not the owner's \"/\"", "UPDATE sync_scopes SET virtual_path='/shared';", "item-1",
       false, false},
      {"root directory identity not a folder key",
       "UPDATE root_authority_generations SET root_directory_identity=" + x(file_key_root) + ";", "item-1", false,
       false},
      {"root registered under another tag", "UPDATE sync_root_platforms SET registration_tag=" + x(hex(16, 9)) + ";",
       "item-1", false, false},
      {"no active generation", "UPDATE root_authority_state SET active_authority_generation=NULL;", "item-1", false,
       false},
      {"no active generation, latest allowed", "UPDATE root_authority_state SET active_authority_generation=NULL;",
       "item-1", true, true},
      {"root already has runtime state",
       "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
       "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
       "pending_revision,platform_identity_generation) VALUES ('root-a','scope-root','scope-1',0,'active','missing',"
       "'online_only','clean','none','none','unspecified',NULL,NULL);",
       "item-1", false, false},
      {"root settled: its identity is not read",
       "UPDATE root_authority_generations SET root_directory_identity=" + x(file_key_root) + ";" +
           settled_link_rows("scope-root", "", 0x61, 1),
       "item-1", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("SAVEPOINT change;" + loose(c.change));
    auto settled = check(c.item, c.allow_latest);
    exec("ROLLBACK TO change;RELEASE change;");
    ASSERT_TRUE(settled) << settled.error().describe();
    EXPECT_EQ(*settled, c.settled);
  }
}

TEST_F(ItemAncestry, a_missing_item_is_a_load_failure) {
  auto missing = check("no-such-item");
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().is_database());
  EXPECT_EQ(missing.error().database.operation, StoreOperation::load);
}

TEST_F(ItemAncestry, a_walk_examines_at_most_128_ancestors) {
  // folder-1 is the first settled folder below the root; stack more on it.
  std::string chain;
  std::string parent = "folder-1";
  for (int i = 0; i < 127; ++i) {
    const std::string id = "deep-" + std::to_string(i);
    chain += settled_folder(id, parent, "d" + std::to_string(i), 0x60 + i);
    parent = id;
  }
  exec(loose(chain + "INSERT INTO sync_tree_items VALUES ('root-a','leaf','deep-125','scope-1','file','x',1,0,0,1,"
                     "NULL,NULL);"
                     "INSERT INTO sync_tree_items VALUES ('root-a','deeper','deep-126','scope-1','file','y',1,0,0,1,"
                     "NULL,NULL);"));
  // 127 settled folders, then the root: 128 examined.
  auto within = check("leaf");
  ASSERT_TRUE(within) << within.error().describe();
  EXPECT_TRUE(*within);
  // 128 settled folders: the root is never reached.
  auto beyond = check("deeper");
  ASSERT_TRUE(beyond) << beyond.error().describe();
  EXPECT_FALSE(*beyond);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
