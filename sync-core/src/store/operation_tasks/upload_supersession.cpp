#include "store/operation_tasks/upload_supersession.h"

#include <string>

#include "store/local_conflict_store/replacement_predecessor.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/db/store_predicate.h"
#include "store/observations/echo_proof.h"

namespace velmora::core {

namespace {

constexpr std::string_view followup_upload_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks WHERE root_key=?1 AND operation_id=?2 AND intent='upload_content' "
    "AND json_type(payload,'$.payload.UploadContent.namespace_content_followup')='object')";

// The replaced file the upload's object took over from, with the same item,
// place and base, whose link still carries the old identity.
constexpr std::string_view replaced_predecessor_sql =
    "SELECT old.platform_key,old.creation_evidence FROM mutation_echo_expectations AS e "
    "JOIN local_objects AS current ON current.root_key=e.root_key AND current.local_object_id=e.local_object_id "
    "JOIN local_replacement_lanes AS lane ON lane.root_key=e.root_key "
    "AND lane.new_local_object_id=current.local_object_id "
    "JOIN local_objects AS old ON old.root_key=e.root_key AND old.local_object_id=lane.old_local_object_id "
    "JOIN platform_item_links AS link ON link.root_key=e.root_key AND link.item_id=old.linked_item_id "
    "AND link.scope_id=old.linked_scope_id "
    "WHERE e.root_key=?1 AND e.operation_id=?2 AND current.lifecycle='present' "
    "AND old.lifecycle='replaced' AND old.dirty_state='dirty' AND old.platform_key<>current.platform_key "
    "AND old.linked_item_id IS current.linked_item_id AND old.linked_scope_id IS current.linked_scope_id "
    "AND old.current_placement=current.current_placement AND old.base_remote_revision IS current.base_remote_revision "
    "AND old.base_content_version IS current.base_content_version "
    "AND old.base_content_size IS current.base_content_size AND old.base_fingerprint IS current.base_fingerprint "
    "AND old.journal_id IS current.journal_id "
    "AND old.observed_usn>0 AND current.observed_usn>=old.observed_usn "
    "AND link.link_state='present' AND link.platform_local_identity=old.platform_key "
    "AND link.identity_generation=old.platform_identity_generation AND link.last_validated_usn>0 "
    "AND old.observed_usn>=link.last_validated_usn LIMIT 1";

// The echo, its object, the entry it was built from, the item's link, tree
// entry and runtime state, and the root's authority. ?1 root key, ?2 upload.
constexpr sql::ConstText echo_joins =
    "FROM mutation_echo_expectations AS echo "
    "JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id "
    "JOIN local_observation_journal AS original ON original.root_key=echo.root_key "
    "AND original.local_object_id=echo.local_object_id AND original.sequence=echo.sequence "
    "JOIN platform_item_links AS link ON link.root_key=echo.root_key AND link.item_id=echo.expected_item_id "
    "JOIN sync_tree_items AS tree ON tree.root_key=echo.root_key AND tree.item_id=echo.expected_item_id "
    "JOIN item_runtime_states AS runtime ON runtime.root_key=echo.root_key AND runtime.item_id=echo.expected_item_id "
    "JOIN root_authority_state AS authority ON authority.root_key=echo.root_key ";

// Edited again 1 to 16 times, by the identity the upload observed, with
// the item and place unchanged.
constexpr sql::ConstText same_identity_and_place =
    "AND object.local_change_sequence>echo.sequence AND object.local_change_sequence-echo.sequence<=16 "
    "AND object.platform_key=original.observed_platform_key "
    "AND object.platform_identity_generation=original.observed_generation "
    "AND object.creation_evidence=original.observed_creation_evidence "
    "AND object.journal_id=original.observed_journal_id "
    "AND object.observed_usn>original.observed_usn AND original.observed_usn>0 "
    "AND object.linked_item_id=echo.expected_item_id AND object.current_placement=echo.expected_placement ";

// A newer entry of the same identity whose USN rises over the entry before
// it; the newest is the object's last event with its size and time.
constexpr sql::ConstText newer_edit =
    "newer.root_key=echo.root_key AND newer.local_object_id=echo.local_object_id "
    "AND newer.sequence>echo.sequence AND newer.sequence<=object.local_change_sequence "
    "AND newer.kind='content_modified' AND newer.source='watcher_scan' "
    "AND newer.suppression_key IS NULL AND newer.suppression_operation_id IS NULL "
    "AND newer.observed_platform_key=original.observed_platform_key "
    "AND newer.observed_generation=original.observed_generation "
    "AND newer.observed_creation_evidence=original.observed_creation_evidence "
    "AND newer.observed_journal_id=original.observed_journal_id "
    "AND newer.observed_usn>0 AND newer.observed_usn<=object.observed_usn "
    "AND newer.observed_usn>(SELECT prev.observed_usn FROM local_observation_journal AS prev "
    "WHERE prev.root_key=newer.root_key AND prev.local_object_id=newer.local_object_id "
    "AND prev.sequence=newer.sequence-1) "
    "AND newer.after_placement=echo.expected_placement "
    "AND (newer.sequence<>object.local_change_sequence OR (object.last_event_id=newer.event_id "
    "AND newer.observed_size=object.current_size AND newer.observed_modified_100ns=object.current_modified_100ns "
    "AND (?3 OR newer.observed_usn=object.observed_usn))) ";

constexpr sql::ConstText no_open_bind_obligation =
    "AND NOT EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS bind WHERE bind.root_key=echo.root_key "
    "AND bind.item_id=echo.expected_item_id AND bind.state IN ('pending','blocked')) ";

constexpr sql::ConstText plan_base = "json_extract(source.payload,'$.payload.LocalMutationPlanV1.base";

// ?3 relaxed, ?4 the link may still carry a replaced predecessor's identity.
constexpr auto main_sql =
    "SELECT EXISTS(SELECT 1 " + echo_joins +
    "JOIN local_observation_journal AS source_entry ON source_entry.root_key=echo.root_key "
    "AND source_entry.local_object_id=echo.local_object_id AND source_entry.sequence=echo.sequence "
    "JOIN operation_tasks AS source ON source.root_key=echo.root_key "
    "AND source.operation_id=source_entry.planned_operation_id "
    "JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update' "
    "AND object.kind='file' AND object.lifecycle='present' " + same_identity_and_place +
    "AND length(object.journal_id)=8 "
    "AND tree.kind='file' AND tree.tombstone=0 AND tree.parent_item_id=echo.expected_parent_item_id "
    "AND tree.name=json_extract(object.current_placement,'$.component') "
    "AND scope.role IN ('owner','collaborator') "
    "AND runtime.pending_remote_action='none' AND runtime.conflict_state='none' "
    "AND link.link_state='present' AND (?4 OR (link.platform_local_identity=object.platform_key "
    "AND link.identity_generation=object.platform_identity_generation)) "
    "AND link.last_validated_usn>0 AND link.last_validated_usn<=object.observed_usn "
    "AND (?3 OR (echo.authority_generation=authority.active_authority_generation AND object.dirty_state='dirty' "
    "AND object.base_remote_revision=echo.expected_revision AND tree.revision=object.base_remote_revision "
    "AND tree.size=object.base_content_size AND tree.content_hash=object.base_fingerprint "
    "AND runtime.applied_revision=tree.revision AND runtime.base_revision=object.base_remote_revision "
    "AND runtime.base_content_version=object.base_content_version "
    "AND runtime.base_content_fingerprint=object.base_fingerprint)) "
    "AND " + plan_base + ".revision')=echo.expected_revision AND " + plan_base + ".content_version')>0 "
    "AND length(" + plan_base + ".fingerprint'))>0 "
    "AND (?3 OR (" + plan_base + ".content_version')=object.base_content_version AND " + plan_base +
    ".fingerprint')=object.base_fingerprint)) "
    "AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS proposal WHERE proposal.root_key=echo.root_key "
    "AND proposal.local_object_id=echo.local_object_id) " + no_open_bind_obligation +
    "AND (SELECT COUNT(*) FROM local_observation_journal AS newer WHERE " + newer_edit +
    "AND newer.status IN ('pending','coalesced','planned','settled') AND (?3 OR newer.status<>'settled') "
    "AND (newer.before_placement IS NULL OR newer.before_placement=echo.expected_placement) "
    "AND (newer.planned_operation_id IS NULL OR EXISTS(SELECT 1 FROM operation_tasks AS later "
    "JOIN operation_attempts AS first ON first.root_key=later.root_key AND first.operation_id=later.operation_id "
    "AND first.attempt_number=0 "
    "WHERE later.root_key=echo.root_key AND later.operation_id=newer.planned_operation_id "
    "AND later.intent='reconcile_local_observation' "
    "AND json_extract(later.payload,'$.payload.LocalMutationPlanV1.draft_intent')='update_content' "
    "AND json_extract(later.payload,'$.payload.LocalMutationPlanV1.object_kind')='file' "
    "AND json_extract(later.payload,'$.payload.LocalMutationPlanV1.lane.stable_item_id')=echo.expected_item_id "
    "AND json_extract(later.payload,'$.payload.LocalMutationPlanV1.identity_generation')=original.observed_generation "
    "AND json_extract(later.payload,'$.payload.LocalMutationPlanV1.base') IS " + plan_base + "') "
    "AND json_extract(later.payload,'$.payload.LocalMutationPlanV1.source_authority_generation')"
    "=echo.authority_generation "
    "AND EXISTS(SELECT 1 FROM json_each(later.source_event_ids) AS listed WHERE listed.value=newer.event_id) "
    "AND first.lease_generation IS NULL AND first.checkpoint_revision=0 "
    "AND NOT EXISTS(SELECT 1 FROM operation_attempts AS beyond WHERE beyond.root_key=later.root_key "
    "AND beyond.operation_id=later.operation_id AND beyond.attempt_number>0) "
    "AND (?3 OR (first.started_unix_ms IS NULL AND first.finished_unix_ms IS NULL AND first.retry_count=0 "
    "AND ((first.state IN ('pending','runnable') AND first.failure_category IS NULL) "
    "OR (first.state='blocked' AND first.failure_category='reconcile_mutation')))))) "
    "AND (?3 OR (NOT EXISTS(SELECT 1 FROM stable_content_snapshots AS snapshot "
    "WHERE snapshot.root_key=newer.root_key AND snapshot.local_object_id=newer.local_object_id "
    "AND snapshot.sequence=newer.sequence) "
    "AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS other WHERE other.root_key=newer.root_key "
    "AND other.local_object_id=newer.local_object_id AND other.sequence=newer.sequence) "
    "AND (newer.planned_operation_id IS NULL OR NOT EXISTS(SELECT 1 FROM operation_dependencies AS dependency "
    "WHERE dependency.root_key=newer.root_key AND dependency.depends_on_operation_id=newer.planned_operation_id)))))"
    "=object.local_change_sequence-echo.sequence)";

constexpr sql::ConstText followup = "json_extract(upload.payload,'$.payload.UploadContent.namespace_content_followup";

// A content upload that follows a rename or move: its base is the one the
// follow-up recorded. ?3 relaxed.
constexpr auto supersession_followup_sql =
    "SELECT EXISTS(SELECT 1 " + echo_joins +
    "JOIN operation_tasks AS upload ON upload.root_key=echo.root_key AND upload.operation_id=echo.operation_id "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND object.kind='file' "
    "AND (object.lifecycle='present' OR (?3 AND object.lifecycle='replaced')) " + same_identity_and_place +
    "AND link.link_state='present' AND (?3 OR (link.platform_local_identity=object.platform_key "
    "AND link.identity_generation=object.platform_identity_generation)) "
    "AND (?3 OR (echo.authority_generation=authority.active_authority_generation AND object.dirty_state='dirty' "
    "AND tree.tombstone=0 AND tree.revision=echo.expected_revision AND runtime.applied_revision=tree.revision "
    "AND tree.parent_item_id=echo.expected_parent_item_id "
    "AND tree.name=json_extract(object.current_placement,'$.component') "
    "AND runtime.pending_remote_action='none' AND runtime.conflict_state='none' "
    "AND object.base_remote_revision=" + followup + ".base_revision') "
    "AND object.base_content_version=" + followup + ".base_content_version') "
    "AND object.base_fingerprint=" + followup + ".base_fingerprint') "
    "AND object.base_content_size=" + followup + ".base_size') "
    "AND runtime.base_revision=object.base_remote_revision "
    "AND runtime.base_content_version=object.base_content_version "
    "AND runtime.base_content_fingerprint=object.base_fingerprint "
    "AND tree.size=object.base_content_size AND tree.content_hash=object.base_fingerprint)) "
    "AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS proposal WHERE proposal.root_key=echo.root_key "
    "AND proposal.local_object_id=echo.local_object_id AND (proposal.decision_state='pending' "
    "OR (proposal.decision_state='accepted' AND proposal.completion_state='pending'))) " + no_open_bind_obligation +
    "AND (SELECT COUNT(*) FROM local_observation_journal AS newer WHERE " + newer_edit +
    "AND (newer.status IN ('pending','coalesced') OR (?3 AND newer.status='settled')) "
    "AND newer.planned_operation_id IS NULL "
    "AND (newer.before_placement IS NULL OR newer.before_placement=newer.after_placement))"
    "=object.local_change_sequence-echo.sequence)";

struct Predecessor {
  sql::Bytes platform_key;
  std::int64_t creation_evidence = 0;
};

sql::Result<Predecessor> read_predecessor(const sql::Row& row) {
  Predecessor p;
  return sql::RowColumns(row)(p.platform_key)(p.creation_evidence).finish(std::move(p));
}

}  // namespace

std::expected<bool, StoreError> upload_echo_matches_link(StateStore& store, const RootKey& root_key,
                                                         const OperationId& operation_id, bool relaxed) {
  auto is_followup = ask_store_predicate(store, followup_upload_sql, {root_key.view(), operation_id.view()});
  if (!is_followup) return std::unexpected(std::move(is_followup.error()));
  if (*is_followup) {
    return ask_store_predicate(store, supersession_followup_sql.view(), {root_key.view(), operation_id.view(), relaxed});
  }

  auto predecessors = store.connection().query_rows(replaced_predecessor_sql, {root_key.view(), operation_id.view()},
                                                    read_predecessor, sql::Caching::uncached);
  if (!predecessors) return std::unexpected(store_db_failure(StoreOperation::load, predecessors.error()));
  bool predecessor_linked = false;
  if (!predecessors->empty()) {
    const Predecessor& p = predecessors->front();
    auto key = PlatformKey::from_bytes(p.platform_key);
    if (key) {
      auto found = find_replacement_predecessor(store, root_key, *key, p.creation_evidence);
      if (!found) return std::unexpected(std::move(found.error()));
      predecessor_linked = *found;
    }
  }
  return ask_store_predicate(store, main_sql.view(),
                             {root_key.view(), operation_id.view(), relaxed, predecessor_linked});
}

std::expected<bool, StoreError> namespace_echo_handoff_proven(StateStore& store, const RootKey& root_key,
                                                              const OperationId& operation_id, bool target_succeeded) {
  const std::string statement =
      "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations echo WHERE echo.root_key=?1 AND echo.operation_id=?2 "
      "AND " +
      echo_proof_predicate_sql("echo", target_succeeded, false) + ")";
  return ask_store_predicate(store, statement, {root_key.view(), operation_id.view()});
}

}  // namespace velmora::core
