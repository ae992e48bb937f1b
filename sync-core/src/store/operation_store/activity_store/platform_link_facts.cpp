#include "store/operation_store/activity_store/platform_link_facts.h"

#include <algorithm>
#include <utility>

#include "model/item_state/platform_key_hex.h"
#include "store/db/row_columns.h"

namespace velmora::core {
namespace {

// The refresh that may hold the link one generation ahead of the file: it
// must still be running on its latest attempt, before its writer committed.
constexpr std::string_view link_facts_sql =
    "SELECT link.link_token, object.platform_identity_generation, object.platform_key, object.creation_evidence,"
    " object.journal_id, object.observed_usn,"
    " json_extract(object.current_placement, '$.stable_parent.platform_key'),"
    " json_extract(object.current_placement, '$.stable_parent.creation_100ns'),"
    " json_extract(object.current_placement, '$.component')"
    " FROM platform_item_links AS link"
    " JOIN local_objects AS object ON object.root_key=link.root_key AND object.platform_key=link.platform_local_identity"
    "  AND object.linked_item_id=link.item_id"
    " JOIN item_runtime_states AS state ON state.root_key=link.root_key AND state.item_id=link.item_id"
    " JOIN sync_tree_items AS tree ON tree.root_key=link.root_key AND tree.item_id=link.item_id"
    " JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id"
    " JOIN root_authority_state AS auth ON auth.root_key=link.root_key"
    " JOIN root_authority_generations AS generation ON generation.root_key=auth.root_key"
    "  AND generation.authority_generation=auth.active_authority_generation"
    " WHERE link.root_key=?1 AND link.item_id=?2 AND link.link_state='present'"
    " AND object.lifecycle='present' AND object.kind='file'"
    " AND object.dirty_state IN ('clean', 'dirty', 'awaiting_remote_echo')"
    " AND object.platform_identity_generation>0 AND object.creation_evidence>0 AND length(object.journal_id)=8"
    " AND object.observed_usn>0"
    " AND state.scope_id=tree.scope_id AND state.platform_identity_generation=object.platform_identity_generation"
    " AND state.remote_lifecycle='active' AND state.placeholder_presence='present'"
    " AND tree.tombstone=0 AND tree.kind='file' AND tree.scope_id=link.scope_id"
    " AND scope.role IN ('owner', 'collaborator', 'reader') AND length(generation.root_tag)=16"
    " AND (link.identity_generation=object.platform_identity_generation"
    "  OR EXISTS(SELECT 1 FROM remote_apply_checkpoints AS checkpoint"
    "   JOIN remote_apply_lease_facts AS lease ON lease.root_key=checkpoint.root_key"
    "    AND lease.operation_id=checkpoint.operation_id AND lease.attempt_number=checkpoint.attempt_number"
    "   JOIN operation_tasks AS task ON task.root_key=checkpoint.root_key AND task.operation_id=checkpoint.operation_id"
    "   JOIN operation_attempts AS attempt ON attempt.root_key=checkpoint.root_key"
    "    AND attempt.operation_id=checkpoint.operation_id AND attempt.attempt_number=checkpoint.attempt_number"
    "   WHERE checkpoint.root_key=link.root_key AND checkpoint.item_id=link.item_id"
    "   AND checkpoint.link_token=link.link_token AND checkpoint.identity_generation=link.identity_generation"
    "   AND checkpoint.terminal_disposition IS NULL AND checkpoint.effect='refresh_resident'"
    "   AND checkpoint.phase IN ('running_lease', 'cache_committed', 'handle_inspected', 'effect_started',"
    "    'platform_acknowledged')"
    "   AND lease.source_local_identity=object.platform_key"
    "   AND lease.prior_identity_generation=object.platform_identity_generation"
    "   AND lease.target_identity_generation=link.identity_generation"
    "   AND lease.target_identity_generation>lease.prior_identity_generation AND lease.item_kind='file'"
    "   AND task.intent='refresh_resident_content' AND task.executor_family='transfer'"
    "   AND task.affected_identities=json_array(link.item_id) AND task.expected_revision=checkpoint.revision"
    "   AND json_extract(task.payload, '$.payload.Metadata.RemoteApply.effect')='RefreshResident'"
    "   AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    "    WHERE latest.root_key=attempt.root_key AND latest.operation_id=attempt.operation_id)"
    "   AND attempt.state IN ('running', 'waiting_retry')"
    "   AND (attempt.failure_category IS NULL OR attempt.failure_category='download_traffic_blocked')"
    "   AND attempt.lease_generation>0 AND attempt.started_unix_ms IS NOT NULL AND attempt.finished_unix_ms IS NULL))";

std::optional<LinkedFileFacts> typed(ResidentFileLinkFacts raw) {
  auto token = LinkToken::from_bytes(raw.link_token);
  auto key = PlatformKey::from_bytes(raw.platform_key);
  auto parent =
      raw.stable_parent_platform_key ? parse_platform_key_hex(*raw.stable_parent_platform_key) : std::nullopt;
  if (!token || !key || !parent || raw.journal_id.size() != 8 || !raw.stable_parent_creation_100ns ||
      *raw.stable_parent_creation_100ns < 0 || !raw.component)
    return std::nullopt;
  LinkedFileFacts f{*token, raw.platform_identity_generation, *key, raw.creation_evidence, {}, raw.observed_usn,
                    *parent, static_cast<std::uint64_t>(*raw.stable_parent_creation_100ns), std::move(*raw.component)};
  std::copy(raw.journal_id.begin(), raw.journal_id.end(), f.journal_id.begin());
  return f;
}

}  // namespace

sql::Result<ResidentFileLinkFacts> map_resident_file_link_facts(const sql::Row& row) {
  ResidentFileLinkFacts r;
  return sql::RowColumns(row)(r.link_token)(r.platform_identity_generation)(r.platform_key)(r.creation_evidence)(
             r.journal_id)(r.observed_usn)(r.stable_parent_platform_key)(r.stable_parent_creation_100ns)(r.component)
      .finish(std::move(r));
}

std::expected<std::optional<LinkedFileFacts>, StoreError> read_platform_link_facts_query(
    StateStore& store, const RootKey& root_key, std::string_view item_id) {
  auto row = sql::optional_row(
      store.connection().query_single_row(link_facts_sql, {root_key.view(), item_id}, &map_resident_file_link_facts));
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  if (!*row) return std::nullopt;
  auto facts = typed(std::move(**row));
  if (!facts) return std::unexpected(invalid_stored_data_at_load("platform link facts that do not read back"));
  return facts;
}

}  // namespace velmora::core
