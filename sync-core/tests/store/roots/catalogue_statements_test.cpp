// Every catalogue statement text compiles on a fresh schema to the number of
// parameters its callers bind and of columns its reader takes, and holds one
// statement only: the runners compile the first statement of a text and
// would silently drop anything after it.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "store/observed_delete_store/proposal_seal_checks.h"
#include "store/echo/observation_sequence_reservation.h"
#include "store/local_objects/scope_root_anchor.h"
#include "store/observations/cancelled_delete_gap.h"
#include "store/reservations/destination_occupancy.h"
#include "store/roots/collision_plan.h"
#include "store/roots/echo_lineage_checks.h"
#include "store/roots/observation_order.h"
#include "store/roots/final_plan_child_placement.h"
#include "store/roots/folder_certification_reads.h"
#include "store/roots/item_ancestry.h"
#include "store/roots/listing_rows.h"
#include "store/roots/observation_sequence.h"
#include "store/roots/operation_reads.h"
#include "store/roots/parent_folder_certification.h"
#include "store/roots/remote_item_reads.h"
#include "store/roots/root_reads.h"
#include "store/roots/transaction_rows.h"
#include "support/fresh_store.h"
#include "support/statement_shapes.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

using Case = StatementShape;

using CatalogueStatements = FreshStoreTest;

TEST_F(CatalogueStatements, compile_to_their_parameter_and_column_counts_with_nothing_after) {
  using M = MetadataCommitStatement;
  const Case cases[] = {
      {"active collision scan id", root_read_sql::active_collision_scan_id, 1, 1},
      {"collision scan ids", root_read_sql::collision_scan_ids, 1, 2},
      {"staging collision summary", root_read_sql::staging_collision_summary, 2, 2},
      {"scope virtual path", root_read_sql::scope_virtual_path, 2, 1},
      {"scope of root item", root_read_sql::scope_of_root_item, 2, 1},
      {"scope root item", root_read_sql::scope_root_item, 2, 1},
      {"root platform", root_read_sql::root_platform, 1, 3},
      {"platform tag and link token", root_read_sql::platform_tag_and_link_token, 3, 2},
      {"planned placeholder link", root_read_sql::planned_placeholder_link, 5, 3},
      {"active authority generation", root_read_sql::active_authority_generation, 1, 1},
      {"authority state", root_read_sql::authority_state, 1, 2},
      {"authority generation bindings", root_read_sql::authority_generation_bindings, 2, 5},
      {"pending collision plan", pending_collision_plan_sql, 1, 14},
      {"suppress pending metadata entries", metadata_commit_sql(M::suppress_pending_metadata_entries), 2, 0},
      {"settle object metadata", metadata_commit_sql(M::settle_object_metadata), 6, 0},
      {"revalidate link usn", metadata_commit_sql(M::revalidate_link_usn), 7, 0},
      {"insert metadata entry", metadata_commit_sql(M::insert_metadata_entry), 15, 0},
      {"mark object dirty", metadata_commit_sql(M::mark_object_dirty), 7, 0},
      {"item link authority facts", item_link_authority_sql::facts, 2, 12},
      {"item link authority facts in scope", item_link_authority_sql::facts_in_scope, 2, 12},
      {"unstarted remote apply task", folder_certification_sql::unstarted_remote_apply_task, 4, 1},
      {"present folder link", folder_certification_sql::present_folder_link, 4, 2},
      {"generation matches scope anchor", folder_certification_sql::generation_matches_scope_anchor, 5, 1},
      {"local conflict source", folder_certification_sql::local_conflict_source, 4, 13},
      {"operation payload", operation_read_sql::payload, 2, 1},
      {"attempt state", operation_read_sql::attempt_state, 3, 1},
      {"operation dependencies", operation_read_sql::dependencies, 3, 1},
      {"all operation dependencies", operation_read_sql::all_dependencies, 2, 1},
      {"store clock", operation_read_sql::store_clock, 0, 1},
      {"child item names", listing_sql::child_item_names, 3, 2},
      {"other root keys", listing_sql::other_root_keys, 1, 1},
      {"linked local object ids", listing_sql::linked_local_object_ids, 2, 1},
      {"missing object absences", listing_sql::missing_object_absences, 3, 10},
      {"scope root candidates", listing_sql::scope_root_candidates, 2, 2},
      {"linked local object facts", listing_sql::linked_local_object_facts, 3, 23},
      {"pending conflict copy upload", operation_read_sql::pending_conflict_copy_upload, 2, 2},
      {"max observation sequence", observation_sequence_sql::max_observation_sequence, 3, 1},
      {"pending delete proposal at sequence", observation_sequence_sql::pending_delete_proposal_at_sequence, 3, 1},
      {"cancelled deletes in a gap", cancelled_delete_gap_sql::count_cancelled_deletes, 4, 1},
      {"delete gap census", observation_sequence_reservation_sql::gap_census, 4, 5},
      {"local object kind", observation_sequence_reservation_sql::object_kind, 2, 1},
      {"proposal correlation", destination_occupancy_sql::proposal_correlation, 2, 1},
      {"local object collision", destination_occupancy_sql::local_object_collision, 6, 1},
      {"reservation collision", destination_occupancy_sql::reservation_collision, 5, 1},
      {"replayed cancelled member", proposal_seal_sql::replayed_cancelled_member, 6, 1},
      {"scope root anchor", scope_root_anchor_sql::anchor, 2, 2},
      {"scope folder by name", scope_root_anchor_sql::folder, 5, 2},
      {"echo source object", echo_lineage_sql::echo_source_object, 2, 3},
      {"echo local object id", echo_lineage_sql::echo_local_object_id, 2, 1},
      {"live parent folder", final_plan_placement_sql::live_parent_folder, 3, 1},
      {"parent final plan placement", final_plan_placement_sql::parent_placement, 2, 2},
      {"certified parent item", parent_folder_sql::certified_parent_item, 4, 1},
      {"certified parent link", parent_folder_sql::certified_parent_link, 4, 3},
      {"plannable parent folder", parent_folder_sql::plannable_parent_folder, 3, 2},
      {"linked clean folder placement", parent_folder_sql::linked_clean_folder_placement, 7, 1},
      {"lease parent collision key", parent_folder_sql::lease_parent_collision_key, 8, 2},
      {"live tree parent in scope", remote_item_sql::live_tree_parent_in_scope, 3, 1},
      {"tree parent", remote_item_sql::tree_parent, 2, 1},
      {"tree content at revision", remote_item_sql::tree_content_at_revision, 3, 2},
      {"live tree folder name", remote_item_sql::live_tree_folder_name, 3, 2},
      {"next unplaced tree item", remote_item_sql::next_unplaced_tree_item, 1, 11},
      {"inspected folder placement", remote_item_sql::inspected_folder_placement, 5, 10},
      {"placeholder presence", remote_item_sql::placeholder_presence, 3, 1},
      {"item base", remote_item_sql::item_base, 2, 3},
      {"item revision base pending", remote_item_sql::item_revision_base_pending, 2, 6},
      {"clean linked item apply facts", remote_item_sql::clean_linked_item_apply_facts, 3, 15},
      {"item link", remote_item_sql::item_link, 3, 3},
      {"link and runtime state", remote_item_sql::link_and_runtime_state, 3, 9},
      {"resident ranges match", remote_item_sql::resident_ranges_match, 4, 2},
      {"tree parent in scope", item_ancestry_sql::tree_parent_in_scope, 3, 1},
      {"settled ancestor", item_ancestry_sql::settled_ancestor, 3, 3},
      {"unlinked scope root identity", item_ancestry_sql::unlinked_scope_root_identity, 4, 1},
  };
  expect_statement_shapes(conn(), cases);
}

TEST_F(CatalogueStatements, text_after_the_first_statement_is_reported) {
  auto two = conn().describe_statement("SELECT root_key FROM sync_roots WHERE root_key=?1; DELETE FROM sync_roots");
  ASSERT_TRUE(two) << two.error().describe();
  EXPECT_EQ(two->parameter_count, 1);
  EXPECT_EQ(two->column_count, 1);
  EXPECT_EQ(two->trailing_text, " DELETE FROM sync_roots");

  // Nothing runs: the table still answers.
  auto count = conn().query_i64("SELECT COUNT(*) FROM sync_roots");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);

  auto broken = conn().describe_statement("SELECT no_such_column FROM sync_roots");
  EXPECT_FALSE(broken);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
