#include "store/roots/listing_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

// Root "root-a" with the owner scope "/" rooted at scope-root and the
// settled linked folder "docs" (folder-1).
class ListingRows : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(root_authority_rows() + scope_folder_rows() + linked_folder_rows() +
         "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','scope-root');");
  }
};

TEST_F(ListingRows, missing_object_gives_one_row_per_absence_in_scan_order) {
  exec(loose("UPDATE local_objects SET lifecycle='missing',dirty_state='delete_pending';"
             "INSERT INTO local_terminal_absences(root_key,scan_id,local_object_id,deletion_sequence,"
             "preterminal_clean,preterminal_facts_digest) VALUES ('root-a','scan-2'," + x(folder_object_hex) +
             ",3,1," + x(hex(32, 1)) + "),('root-a','scan-1'," + x(folder_object_hex) + ",3,0," + x(hex(32, 1)) +
             ");"));
  const std::string placement = placement_json("docs", "docs", "root_anchor", root_dir_hex);
  auto rows = conn().query_rows(listing_sql::missing_object_absences, {"root-a", placement, "folder"},
                                &read_missing_object_absence_row);
  ASSERT_TRUE(rows) << rows.error().describe();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].scan_id, "scan-1");
  EXPECT_EQ((*rows)[0].preterminal_clean, 0);
  EXPECT_EQ((*rows)[1].scan_id, "scan-2");
  EXPECT_EQ((*rows)[0].local_object_id, (*rows)[1].local_object_id);
  EXPECT_EQ((*rows)[0].linked_item_id, std::optional<std::string>("folder-1"));

  auto files = conn().query_rows(listing_sql::missing_object_absences, {"root-a", placement, "file"},
                                 &read_missing_object_absence_row);
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
}

TEST_F(ListingRows, children_stop_one_past_a_walk_and_skip_tombstones) {
  std::string rows;
  for (int i = 0; i < 260; ++i) {
    rows += "INSERT INTO sync_tree_items VALUES ('root-a','child-" + std::to_string(1000 + i) +
            "','folder-1','scope-1','file','c" + std::to_string(i) + "',1,0," + (i == 0 ? "1" : "0") +
            ",1,NULL,NULL);";
  }
  exec(loose(rows));
  auto children = conn().query_rows(listing_sql::child_item_names, {"root-a", "scope-1", "folder-1"},
                                    &read_child_item_name_row);
  ASSERT_TRUE(children) << children.error().describe();
  ASSERT_EQ(children->size(), 257u);
  EXPECT_EQ(children->front().item_id, "child-1001");  // child-1000 is a tombstone
  EXPECT_EQ(children->front().name, "c1");
}

TEST_F(ListingRows, scope_root_candidate_needs_a_settled_or_untouched_root_folder) {
  const std::string settled =
      "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
      "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
      "pending_revision,platform_identity_generation) VALUES ('root-a','scope-root','scope-1',1,'active','present',"
      "'online_only','clean','none','none','unspecified',NULL,1);";
  struct Case {
    const char* name;
    std::string change;
    std::string identity;
    std::size_t rows;
  };
  const Case cases[] = {
      {"settled root folder", settled, root_dir_hex, 1},
      {"another root directory", settled, folder_key_hex, 0},
      {"revision 1 without runtime state", "", root_dir_hex, 0},
      {"revision 0 without runtime state", "UPDATE sync_tree_items SET revision=0 WHERE item_id='scope-root';",
       root_dir_hex, 1},
      {"dirty root folder", settled + "UPDATE item_runtime_states SET local_mutation_state='dirty'"
                                      " WHERE item_id='scope-root';", root_dir_hex, 0},
      {"no active generation", settled + "UPDATE root_authority_state SET active_authority_generation=NULL;",
       root_dir_hex, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.change.empty()) exec(loose(c.change));
    auto rows = conn().query_rows(listing_sql::scope_root_candidates, {"root-a", c.identity},
                                  &read_scope_root_candidate_row);
    ASSERT_TRUE(rows) << rows.error().describe();
    ASSERT_EQ(rows->size(), c.rows);
    if (c.rows == 1) {
      EXPECT_EQ(rows->front().scope_id, "scope-1");
      EXPECT_EQ(rows->front().item_id, "scope-root");
    }
  }
}

TEST_F(ListingRows, linked_objects_page_after_the_cursor) {
  auto first = conn().query_rows(listing_sql::linked_local_object_ids, {"root-a", std::nullopt},
                                 &read_linked_local_object_id);
  ASSERT_TRUE(first) << first.error().describe();
  ASSERT_EQ(first->size(), 1u);
  auto after = conn().query_rows(listing_sql::linked_local_object_ids, {"root-a", first->front()},
                                 &read_linked_local_object_id);
  ASSERT_TRUE(after) << after.error().describe();
  EXPECT_TRUE(after->empty());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
