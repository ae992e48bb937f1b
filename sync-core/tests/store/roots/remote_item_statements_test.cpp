// The remaining single-row reads of one remote item compile to the
// parameters and columns their readers take, and the tree-and-runtime read
// takes the runtime state of the tree row's own scope only.

#include <gtest/gtest.h>

#include <string>

#include "store/db/sql.h"
#include "store/local_objects/local_object_fixture.h"
#include "store/roots/remote_item_statements.h"
#include "support/statement_shapes.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using RemoteItemStatements = test::StoreFileTest;

TEST_F(RemoteItemStatements, compile_to_their_parameter_and_column_counts_with_nothing_after) {
  namespace r = remote_item_sql;
  const test::StatementShape cases[] = {
      {"tree scope", r::tree_scope, 2, 1},
      {"tree item row", r::tree_item_row, 2, 6},
      {"tree item scope facts", r::tree_item_scope_facts, 2, 5},
      {"tree item scope role", r::tree_item_scope_role, 2, 5},
      {"item tree and runtime", r::item_tree_and_runtime, 2, 12},
      {"live tree item runtime", r::live_tree_item_runtime, 2, 9},
      {"item base in scope", r::item_base_in_scope, 3, 3},
      {"item revision base", r::item_revision_base, 2, 4},
      {"link scope", r::link_scope, 2, 1},
  };
  test::expect_statement_shapes(conn(), cases);
}

TEST_F(RemoteItemStatements, the_tree_and_runtime_read_pairs_the_runtime_state_of_the_trees_scope) {
  exec(test::root_authority_rows() + test::scope_folder_rows() +
       "INSERT INTO sync_scopes VALUES ('root-a','scope-2','/shared','collaborator');"
       "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
       "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
       "pending_revision,platform_identity_generation) VALUES ('root-a','folder-1','scope-1',2,'active','present',"
       "'online_only','clean','none','none','unspecified',NULL,1);");
  const auto read = [&] {
    return conn().query_single_row(
        remote_item_sql::item_tree_and_runtime, {"root-a", "folder-1"},
        [](const sql::Row& row) { return row.text(0); }, sql::Caching::uncached);
  };
  auto same_scope = read();
  ASSERT_TRUE(same_scope) << same_scope.error().describe();
  EXPECT_EQ(*same_scope, "scope-1");

  exec("UPDATE item_runtime_states SET scope_id='scope-2' WHERE item_id='folder-1';");
  auto other_scope = read();
  ASSERT_FALSE(other_scope);
  EXPECT_TRUE(other_scope.error().is_no_rows());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
