#include <gtest/gtest.h>

#include <string>

#include "store/local_conflict_store/source_counts.h"
#include "store/observed_delete_store/single_row_lookups.h"
#include "store/operation_store/platform_link_runtime_row.h"
#include "store/local_objects/local_object_fixture.h"
#include "store/remote_tree/subtree_stage_rows.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// Rows are laid down with the foreign keys off: each read looks at one table
// or two, and the tests only need the rows it reads.
class FamilyRowReadsTest : public FreshStoreTest {
 protected:
  void seed(const std::string& rows) { exec("PRAGMA foreign_keys=OFF;" + rows + "PRAGMA foreign_keys=ON;"); }
};

std::string tree_row(const std::string& item, const std::string& revision) {
  return "INSERT INTO sync_tree_items VALUES ('root-a','" + item + "',NULL,'scope-1','file','n'," + revision +
         ",0,0,1,1,NULL);";
}

TEST_F(FamilyRowReadsTest, tree_items_read_with_their_causes_and_lazy_revisions) {
  seed(tree_row("bare", "4") + tree_row("caused", "5") + tree_row("lazy", "6") + tree_row("negative", "-1") +
       "INSERT INTO remote_item_causes(root_key,item_id,position,tombstone_ancestor,lazy_revision) VALUES "
       "('root-a','caused',12,'gone-folder',NULL),('root-a','lazy',13,NULL,7),('root-a','negative',14,NULL,2);");
  auto bare = core::load_tree_item_cause_row(conn(), as_root("root-a"), "bare");
  ASSERT_TRUE(bare && bare->has_value());
  EXPECT_EQ((*bare)->revision, 4u);
  EXPECT_FALSE((*bare)->position.has_value());
  EXPECT_FALSE((*bare)->tombstone_ancestor.has_value());
  auto caused = core::load_tree_item_cause_row(conn(), as_root("root-a"), "caused");
  ASSERT_TRUE(caused && caused->has_value());
  EXPECT_EQ((*caused)->position, std::optional<std::uint64_t>(12));
  EXPECT_EQ((*caused)->tombstone_ancestor, std::optional<std::string>("gone-folder"));

  auto no_lazy = core::load_lazy_revision_row(conn(), as_root("root-a"), "bare");
  ASSERT_TRUE(no_lazy);
  EXPECT_FALSE(no_lazy->has_value());
  auto lazy = core::load_lazy_revision_row(conn(), as_root("root-a"), "lazy");
  ASSERT_TRUE(lazy && lazy->has_value());
  EXPECT_EQ((*lazy)->revision, 6u);
  EXPECT_EQ((*lazy)->lazy_revision, 7u);

  // Tree revisions are unsigned here: a negative one is out of range, not
  // a row.
  EXPECT_FALSE(core::load_tree_item_cause_row(conn(), as_root("root-a"), "negative"));
  EXPECT_FALSE(core::load_lazy_revision_row(conn(), as_root("root-a"), "negative"));
  auto missing = core::load_tree_item_cause_row(conn(), as_root("root-a"), "missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

std::string stage_row(const std::string& stage, const std::string& sealed, const std::string& accepted,
                      const std::string& canonical_scope, const std::string& authority) {
  return "INSERT INTO subtree_stage_headers(root_key,stage_id,owner,generations,platform,authority_generation,"
         "checkpoint_generation,position,cause_revision,root_item_id,manifest_id,mutation_id,namespace_generation,"
         "declared_scope,role,expected_count,row_count,sealed,accepted,canonical_scope) VALUES ('root-a','" + stage +
         "',zeroblob(32),'[]','windows'," + authority + ",1,30,4,'sub-root','manifest-1','mutation-1','ns-1',"
         "'scope-1','owner',3,3," + sealed + "," + accepted + "," + canonical_scope + ");";
}

TEST_F(FamilyRowReadsTest, stage_headers_read_only_as_far_as_their_state_allows) {
  seed(stage_row("open", "0", "0", "NULL", "NULL") + stage_row("accepted", "1", "1", "'scope-1'", "NULL") +
       stage_row("unscoped", "1", "1", "NULL", "2"));
  auto header = core::load_subtree_stage_header_row(conn(), as_root("root-a"), "open");
  ASSERT_TRUE(header) << header.error().describe();
  EXPECT_EQ(header->position, 30u);
  EXPECT_EQ(header->manifest_id, "manifest-1");
  EXPECT_FALSE(header->sealed);

  auto accepted = core::load_accepted_subtree_stage_row(conn(), as_root("root-a"), "accepted");
  ASSERT_TRUE(accepted) << accepted.error().describe();
  EXPECT_EQ(accepted->canonical_scope, "scope-1");
  EXPECT_FALSE(accepted->authority_generation.has_value());

  auto not_accepted = core::load_accepted_subtree_stage_row(conn(), as_root("root-a"), "open");
  ASSERT_FALSE(not_accepted);
  EXPECT_TRUE(not_accepted.error().is_no_rows());
  // An accepted stage must name its canonical scope.
  auto unscoped = core::load_accepted_subtree_stage_row(conn(), as_root("root-a"), "unscoped");
  ASSERT_FALSE(unscoped);
  EXPECT_FALSE(unscoped.error().is_no_rows());
}

TEST_F(FamilyRowReadsTest, a_delete_seal_summary_reads_while_accepted_or_absent) {
  const auto seal = [](const std::string& proposal, const std::string& phase) {
    return "INSERT INTO directory_delete_seals VALUES ('root-a','" + proposal + "',1,1,1,1,1," +
           x(hex(32, 0x21)) + ",'{}',2," + x(hex(32, 0x22)) + ",'" + phase + "');";
  };
  seed(seal("p-accepted", "accepted") + seal("p-absent", "absent") + seal("p-echoed", "echoed"));
  for (const char* proposal : {"p-accepted", "p-absent"}) {
    SCOPED_TRACE(proposal);
    auto row = core::load_directory_delete_seal_summary_row(store(), as_root("root-a"), proposal);
    ASSERT_TRUE(row && row->has_value());
    EXPECT_EQ((*row)->member_count, 2u);
    EXPECT_EQ((*row)->members_digest, core::sql::Bytes(32, 0x22));
    EXPECT_EQ((*row)->parent_facts_json, "{}");
  }
  auto echoed = core::load_directory_delete_seal_summary_row(store(), as_root("root-a"), "p-echoed");
  ASSERT_TRUE(echoed);
  EXPECT_FALSE(echoed->has_value());
}

TEST_F(FamilyRowReadsTest, a_link_reads_with_its_runtime_state_in_the_same_scope) {
  seed("INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
       "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
       "pending_revision,platform_identity_generation) VALUES ('root-a','item-1','scope-1',7,'active','present',"
       "'online_only','clean','tombstone','none','unspecified',9,2);"
       "INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + x(hex(32, 0x11)) +
       ",2,NULL,NULL,'planned');"
       "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
       "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent)"
       " VALUES ('root-a','item-2','scope-2',1,'active','present','online_only','clean','none','none',"
       "'unspecified');"
       "INSERT INTO platform_item_links VALUES ('root-a','item-2','scope-1'," + x(hex(32, 0x12)) +
       ",1,NULL,NULL,'planned');");
  auto row = core::load_platform_link_runtime_row(conn(), as_root("root-a"), "item-1");
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ((*row)->applied_revision, 7);
  EXPECT_EQ((*row)->link_identity_generation, 2);
  EXPECT_EQ((*row)->pending_revision, std::optional<std::int64_t>(9));
  EXPECT_EQ((*row)->pending_remote_action, "tombstone");
  EXPECT_EQ((*row)->link_state, "planned");
  auto other_scope = core::load_platform_link_runtime_row(conn(), as_root("root-a"), "item-2");
  ASSERT_TRUE(other_scope);
  EXPECT_FALSE(other_scope->has_value());
}

TEST_F(FamilyRowReadsTest, source_counts_read_as_one_row_even_for_an_unknown_conflict) {
  auto counts = core::load_local_conflict_source_counts(conn(), as_root("root-a"), "conflict-none");
  ASSERT_TRUE(counts) << counts.error().describe();
  EXPECT_EQ(counts->sources, 0u);
  EXPECT_EQ(counts->local_only_generations, 0u);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
