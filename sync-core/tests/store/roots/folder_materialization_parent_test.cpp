// The placeholder creation that materialised a final-plan folder is found
// only while it succeeded as planned and one operation waits on it alone.

#include <gtest/gtest.h>

#include <string>

#include "store/roots/folder_materialization_parent.h"
#include "support/schema_db.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

// The creation "create-docs" of folder-1 ("docs", revision 2, link
// generation 3), succeeded, and "child-op" waiting on it.
std::string creation_rows(const std::string& parent_operation = "null") {
  const std::string payload =
      "{\"payload\":{\"PlaceholderMaterialization\":{\"binding\":{\"identity_generation\":3},\"task\":"
      "{\"CreatePlaceholder\":{\"item_kind\":\"Folder\",\"modified_unix_ms\":1700,\"logical_size\":0,"
      "\"placement\":{\"relative_path\":\"docs\",\"collision_key\":\"docs\"},\"parent_operation_id\":" +
      parent_operation + "}}}},\"guards\":[]}";
  return std::string(test::root_a_at_authority_1) +
         "INSERT INTO sync_tree_items VALUES ('root-a','folder-1','scope-root','scope-1','folder','docs',2,1700,0,"
         "7,NULL,NULL);"
         "INSERT INTO final_plan_remote_placements VALUES ('root-a','folder-1','docs','docs',1,1,'task-1');"
         "INSERT INTO platform_item_links VALUES ('root-a','folder-1','scope-1'," + "X'" + test::hex(32, 0x22) + "'" +
         ",3," + "X'" + test::hex(32, 0x50) + "'" + ",300,'present');"
         "INSERT INTO operation_tasks VALUES ('root-a','create-docs','plan',1,'create_placeholder','placeholder',"
         "'p2_safety','[\"remote-change:1\"]','[\"folder-1\"]',2,'[]','" + payload + "','idem-docs',1);"
         "INSERT INTO operation_attempts VALUES ('root-a','create-docs',0,'succeeded',1,NULL,10,20,0,NULL,0);"
         "INSERT INTO operation_dependencies VALUES ('root-a','child-op','create-docs');";
}

class FolderMaterializationParents : public test::StoreFileTest {
 protected:
  sql::Result<FolderMaterializationParent> find(const char* dependent = "child-op") {
    return find_folder_materialization_parent(conn(), RootKey::from("root-a").value(), "create-docs", "folder-1",
                                              "scope-1", dependent);
  }
};

TEST_F(FolderMaterializationParents, the_succeeded_creation_is_read_with_its_folder_and_task_columns) {
  seed_unchecked(creation_rows());
  auto r = find();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->folder.owner_id, 7u);
  EXPECT_EQ(r->folder.item_id, "folder-1");
  EXPECT_EQ(r->folder.parent_item_id, "scope-root");
  EXPECT_EQ(r->folder.name, "docs");
  EXPECT_EQ(r->folder.revision, 2u);
  EXPECT_EQ(r->folder.modified_unix_ms, 1700u);
  EXPECT_FALSE(r->folder.size);
  EXPECT_EQ(r->folder.relative_path, "docs");
  EXPECT_EQ(r->folder.collision_key, "docs");
  EXPECT_EQ(r->task.task_id, "create-docs");
  EXPECT_EQ(r->task.causes, "[\"remote-change:1\"]");
  EXPECT_EQ(r->task.affected, "[\"folder-1\"]");
  EXPECT_EQ(r->task.expected_revision, 2u);
  EXPECT_EQ(r->task.intent, "create_placeholder");
  EXPECT_EQ(r->task.idempotency_key, "idem-docs");
  ASSERT_TRUE(r->task.payload);
  EXPECT_EQ(r->task.payload->substr(0, 20), "{\"CreatePlaceholder\"");
  EXPECT_EQ(r->task.guards, "[]");
}

TEST_F(FolderMaterializationParents, nothing_is_found_unless_the_creation_and_its_waiter_stand_alone) {
  struct Case {
    const char* name;
    std::string rows;
    bool found;
  };
  const Case cases[] = {
      {"creation retried and running",
       creation_rows() + "INSERT INTO operation_attempts VALUES ('root-a','create-docs',1,'running',2,NULL,30,NULL,0,"
                         "NULL,0);",
       false},
      {"the waiter waits on a second operation",
       creation_rows() + "INSERT INTO operation_dependencies VALUES ('root-a','child-op','other-op');", false},
      {"no parent named, yet the creation waits on one",
       creation_rows() + "INSERT INTO operation_dependencies VALUES ('root-a','create-docs','grand-op');", false},
      {"the named parent creation is its only dependency",
       creation_rows("\"grand-op\"") +
           "INSERT INTO operation_dependencies VALUES ('root-a','create-docs','grand-op');",
       true},
      {"the named parent creation missing from its dependencies", creation_rows("\"grand-op\""), false},
      {"waiting on an operation other than the named parent",
       creation_rows("\"grand-op\"") +
           "INSERT INTO operation_dependencies VALUES ('root-a','create-docs','other-op');",
       false},
      {"link raised past the creation's generation",
       creation_rows() + "UPDATE platform_item_links SET identity_generation=4;", false},
      {"folder removed", creation_rows() + "UPDATE sync_tree_items SET tombstone=1;", false},
      {"folder moved on to another revision", creation_rows() + "UPDATE sync_tree_items SET revision=3;", false},
      {"placement not resolvable below", creation_rows() + "UPDATE final_plan_remote_placements "
                                                           "SET descendants_resolvable=0;",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_store_file();
    StoreFileTest::SetUp();
    seed_unchecked(c.rows);
    auto r = find();
    EXPECT_EQ(r.has_value(), c.found);
    if (!r) {
      EXPECT_TRUE(r.error().is_no_rows()) << r.error().describe();
    }
  }
  remove_store_file();
  StoreFileTest::SetUp();
  seed_unchecked(creation_rows());
  EXPECT_FALSE(find("another-waiter"));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
