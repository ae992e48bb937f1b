#include "store/roots/bound_update_source_facts.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

constexpr std::string_view unstarted_content_update_plan_text =
    "SELECT journal.event_id,object.linked_item_id,tree.parent_item_id,tree.revision,object.creation_evidence,"
    "object.observed_usn,object.current_modified_100ns,object.current_placement,object.journal_id,plan.operation_id "
    "FROM local_objects AS object JOIN root_authority_state AS authority ON authority.root_key=object.root_key "
    "JOIN local_observation_journal AS journal ON journal.root_key=object.root_key "
    "AND journal.local_object_id=object.local_object_id AND journal.sequence=object.local_change_sequence "
    "JOIN operation_tasks AS plan ON plan.root_key=journal.root_key AND plan.operation_id=journal.planned_operation_id "
    "JOIN operation_attempts AS first ON first.root_key=plan.root_key AND first.operation_id=plan.operation_id "
    "AND first.attempt_number=0 "
    "JOIN sync_tree_items AS tree ON tree.root_key=object.root_key AND tree.item_id=object.linked_item_id "
    "JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id "
    "WHERE authority.active_authority_generation>0 AND object.root_key=?1 AND object.local_object_id=?2 "
    "AND object.platform_key=?3 AND object.platform_identity_generation=?4 AND object.local_change_sequence=?5 "
    "AND object.current_size=?6 "
    "AND object.kind='file' AND object.lifecycle='present' AND object.dirty_state='dirty' "
    "AND object.base_remote_revision>=0 AND object.base_content_version>0 AND length(object.base_fingerprint)>0 "
    "AND journal.event_id=object.last_event_id AND journal.status='planned' "
    "AND plan.intent='reconcile_local_observation' "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.draft_intent')='update_content' "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.object_kind')='file' "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.source_authority_generation')"
    "=authority.active_authority_generation "
    "AND tree.tombstone=0 AND scope.role IN ('owner','collaborator') "
    "AND first.lease_generation IS NULL AND first.started_unix_ms IS NULL AND first.retry_count=0 "
    "AND first.checkpoint_revision=0 "
    "AND ((first.state IN ('pending','runnable') AND first.finished_unix_ms IS NULL) "
    "OR (?7=1 AND first.state='succeeded' AND first.finished_unix_ms=0)) "
    "LIMIT 1";

sql::Result<BoundUpdateSourceFacts> map_source_facts(const sql::Row& row) {
  BoundUpdateSourceFacts f;
  return sql::RowColumns(row)(f.event_id)(f.item_id)(f.parent_item_id)(f.revision)(f.creation_evidence)(
             f.observed_usn)(f.current_modified_100ns)(f.current_placement)(f.journal_id)(f.source_plan_operation_id)
      .finish(std::move(f));
}

}  // namespace

namespace bound_update_source_sql {
const std::string_view unstarted_content_update_plan = unstarted_content_update_plan_text;
}  // namespace bound_update_source_sql

std::expected<BoundUpdateSourceFacts, StoreError> find_unstarted_content_update_plan(
    StateStore& store, const RootKey& root_key, const BoundUpdateSourceKey& key) {
  auto row = store.connection().query_single_row(
      bound_update_source_sql::unstarted_content_update_plan,
      {root_key.view(), key.local_object_id.bytes(), key.platform_key.bytes(), key.platform_identity_generation,
       key.sequence, key.size, key.settled_plan_accepted},
      map_source_facts, sql::Caching::uncached);
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  return std::move(*row);
}

}  // namespace velmora::core
