#include "store/operation_store/journal_activity_reads.h"

#include <string_view>

#include "store/operation_store/journal_error.h"

namespace velmora::core {
namespace {

// A link one generation ahead of the file: the refresh of the item that
// raises it, still under its running (or retrying) latest attempt.
constexpr std::string_view refresh_raising_link_text =
    "EXISTS(SELECT 1 FROM remote_apply_checkpoints AS c "
    "JOIN remote_apply_lease_facts AS f ON f.root_key=c.root_key AND f.operation_id=c.operation_id "
    "AND f.attempt_number=c.attempt_number "
    "JOIN operation_tasks AS k ON k.root_key=c.root_key AND k.operation_id=c.operation_id "
    "JOIN operation_attempts AS at ON at.root_key=c.root_key AND at.operation_id=c.operation_id "
    "AND at.attempt_number=c.attempt_number "
    "WHERE c.root_key=l.root_key AND c.item_id=l.item_id AND c.link_token=l.link_token "
    "AND c.identity_generation=l.identity_generation AND c.effect='refresh_resident' "
    "AND c.phase IN ('running_lease','cache_committed','handle_inspected','effect_started','platform_acknowledged') "
    "AND c.terminal_disposition IS NULL "
    "AND f.source_local_identity=o.platform_key AND f.prior_identity_generation=?3 "
    "AND f.target_identity_generation=l.identity_generation AND f.target_identity_generation>?3 "
    "AND f.item_kind='file' "
    "AND k.intent='refresh_resident_content' AND k.executor_family='transfer' "
    "AND k.affected_identities=json_array(l.item_id) AND k.expected_revision=c.revision "
    "AND json_extract(k.payload,'$.payload.Metadata.RemoteApply.effect')='RefreshResident' "
    "AND at.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=at.root_key AND latest.operation_id=at.operation_id) "
    "AND at.state IN ('running','waiting_retry') "
    "AND (at.failure_category IS NULL OR at.failure_category='download_traffic_blocked') "
    "AND at.lease_generation>0 AND at.started_unix_ms IS NOT NULL AND at.finished_unix_ms IS NULL)";

// ?1 root, ?2 link token, ?3 identity generation, ?4 file key, ?5 creation
// evidence, ?6 highest USN, ?7 parent key, ?8 parent creation time, ?9 name,
// ?10 USN journal id.
constexpr std::string_view verified_link_item_text =
    "SELECT l.item_id FROM platform_item_links AS l "
    "JOIN local_objects AS o ON o.root_key=l.root_key AND o.linked_item_id=l.item_id "
    "AND o.platform_key=l.platform_local_identity "
    "JOIN sync_tree_items AS t ON t.root_key=l.root_key AND t.item_id=l.item_id AND t.scope_id=o.linked_scope_id "
    "JOIN sync_scopes AS s ON s.root_key=t.root_key AND s.scope_id=t.scope_id "
    "JOIN item_runtime_states AS r ON r.root_key=t.root_key AND r.item_id=t.item_id AND r.scope_id=t.scope_id "
    "JOIN root_authority_state AS a ON a.root_key=l.root_key "
    "JOIN root_authority_generations AS g ON g.root_key=a.root_key "
    "AND g.authority_generation=a.active_authority_generation "
    "WHERE l.root_key=?1 AND l.link_token=?2 AND l.link_state='present' AND l.platform_local_identity=?4 "
    "AND l.last_validated_usn>0 AND l.last_validated_usn<=?6 "
    "AND o.platform_identity_generation=?3 AND o.journal_id IS NOT NULL AND o.journal_id=?10 "
    "AND o.observed_usn>0 AND o.observed_usn<=?6 AND o.creation_evidence=?5 AND o.lifecycle='present' "
    "AND o.dirty_state IN ('clean','dirty','awaiting_remote_echo') AND o.kind='file' "
    "AND json_extract(o.current_placement,'$.stable_parent.platform_key')=lower(hex(?7)) "
    "AND json_extract(o.current_placement,'$.stable_parent.creation_100ns')=?8 "
    "AND json_extract(o.current_placement,'$.component')=?9 "
    "AND t.name=?9 AND t.kind='file' AND t.tombstone=0 AND s.role IN ('owner','collaborator','reader') "
    "AND r.platform_identity_generation=?3 AND r.remote_lifecycle='active' AND r.placeholder_presence='present' "
    "AND (l.identity_generation=?3 OR ";

// The parent: the scope's root over the root directory, or a live linked
// folder of the scope whose present local folder is the one named.
constexpr std::string_view verified_parent_text =
    ") AND ((EXISTS(SELECT 1 FROM scope_root_identities AS sr WHERE sr.root_key=t.root_key "
    "AND sr.scope_id=t.scope_id AND sr.item_id=t.parent_item_id) AND g.root_directory_identity=?7) "
    "OR EXISTS(SELECT 1 FROM sync_tree_items AS pt "
    "JOIN platform_item_links AS pl ON pl.root_key=pt.root_key AND pl.item_id=pt.item_id "
    "JOIN local_objects AS po ON po.root_key=pl.root_key AND po.linked_item_id=pl.item_id "
    "AND po.platform_key=pl.platform_local_identity "
    "JOIN item_runtime_states AS pr ON pr.root_key=pt.root_key AND pr.item_id=pt.item_id "
    "WHERE pt.root_key=t.root_key AND pt.item_id=t.parent_item_id AND pt.scope_id=t.scope_id "
    "AND pt.kind='folder' AND pt.tombstone=0 AND pl.link_state='present' "
    "AND po.lifecycle='present' AND po.kind='folder' AND po.platform_key=?7 AND po.creation_evidence=?8 "
    "AND po.linked_scope_id=pt.scope_id AND json_extract(po.current_placement,'$.component')=pt.name "
    "AND pr.scope_id=pt.scope_id AND pr.remote_lifecycle='active' "
    "AND pr.platform_identity_generation=pl.identity_generation))";

}  // namespace

std::expected<std::vector<std::string>, StoreError> find_verified_link_item(StateStore& store,
                                                                           const RootKey& root_key,
                                                                           const VerifiedLinkQuery& q) {
  static const std::string statement = std::string(verified_link_item_text) +
                                       std::string(refresh_raising_link_text) + std::string(verified_parent_text);
  if (!sql::fits_integer(q.identity_generation) || !sql::fits_integer(q.creation_evidence) ||
      !sql::fits_integer(q.highest_usn)) {
    return journal_refusal(journal_invalid_operation, "number out of range");
  }
  auto items = store.connection().query_rows(
      statement,
      {root_key.view(), sql::blob(q.link_token.view()), q.identity_generation, sql::blob(q.platform_key.view()),
       q.creation_evidence, q.highest_usn, sql::blob(q.parent_platform_key.view()), q.parent_creation_100ns,
       q.component, sql::blob(q.usn_journal_id)},
      [](const sql::Row& row) { return row.text(0); });
  if (!items) return journal_failure(stage_read, items.error());
  return std::move(*items);
}

std::expected<std::vector<sql::AnyValue>, StoreError> collect_row_columns(const sql::Row& row, int begin, int end) {
  std::vector<sql::AnyValue> values;
  for (int column = begin; column < end; ++column) {
    auto value = row.value(column);
    if (!value) return journal_failure(stage_read, value.error());
    if (!std::holds_alternative<sql::Null>(*value)) values.push_back(std::move(*value));
  }
  return values;
}

}  // namespace velmora::core
