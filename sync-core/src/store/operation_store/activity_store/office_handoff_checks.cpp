#include "store/operation_store/activity_store/office_handoff_checks.h"

#include <utility>
#include <vector>

#include "model/change/content_binding.h"
#include "model/json/codec.h"
#include "store/operation_store/activity_store/office_source_usn.h"
#include "store/operation_store/remote_apply_task_reads.h"
#include "store/db/row_columns.h"
#include "store/item_runtime/prepared_context.h"
#include "store/local_objects/remote_apply_claim_reads.h"

namespace velmora::core {
namespace {

constexpr std::string_view lease_parent_sql =
    "SELECT EXISTS(SELECT 1 FROM remote_apply_lease_facts AS lease"
    " JOIN sync_tree_items AS tree ON tree.root_key=lease.root_key AND tree.item_id=?4"
    " JOIN scope_root_identities AS anchor ON anchor.root_key=tree.root_key AND anchor.scope_id=tree.scope_id"
    "  AND anchor.item_id=tree.parent_item_id"
    " JOIN root_authority_state AS auth ON auth.root_key=lease.root_key"
    " JOIN root_authority_generations AS generation ON generation.root_key=auth.root_key"
    "  AND generation.authority_generation=auth.active_authority_generation"
    " WHERE lease.root_key=?1 AND lease.operation_id=?2 AND lease.attempt_number=?3 AND tree.scope_id=?5"
    " AND tree.tombstone=0 AND lease.parent_form='scope_root_relative' AND lease.parent_relative_path=''"
    " AND json_valid(?6) AND json_extract(?6, '$.stable_parent.kind')='root_anchor'"
    " AND json_extract(?6, '$.stable_parent.platform_key')=lower(hex(generation.root_directory_identity)))";

constexpr std::string_view busy_item_sql =
    "SELECT EXISTS(SELECT 1 FROM local_replacement_bind_obligations WHERE root_key=?1 AND item_id=?2"
    "  AND state NOT IN ('completed', 'superseded'))"
    " OR EXISTS(SELECT 1 FROM local_replacement_lanes WHERE root_key=?1 AND old_local_object_id=?3)"
    " OR EXISTS(SELECT 1 FROM operation_tasks AS task JOIN operation_attempts AS attempt"
    "  ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id"
    "  WHERE task.root_key=?1 AND task.executor_family<>'platform'"
    "  AND EXISTS(SELECT 1 FROM json_each(task.affected_identities) AS named WHERE named.value=?2)"
    "  AND attempt.state IN ('running', 'waiting_retry', 'blocked'))";

// ?2 local object, ?3 proposal, ?4 event, ?5 the proposal's completion state.
constexpr auto handoff_basis_text =
    "SELECT checkpoint.operation_id, checkpoint.revision, tree.size, tree.content_hash,"
    " checkpoint.prepared_context_json, office_lease.content_version, office_lease.content_fingerprint,"
    " office_old.observed_usn>office_lease.expected_usn"
    " FROM preoperation_proposals AS office_origin"
    " JOIN local_objects AS office_old ON office_old.root_key=office_origin.root_key"
    "  AND office_old.local_object_id=office_origin.local_object_id"
    " JOIN local_observation_journal AS office_origin_journal ON office_origin_journal.root_key=office_origin.root_key"
    "  AND office_origin_journal.event_id=office_origin.event_id"
    " JOIN remote_apply_checkpoints AS checkpoint ON checkpoint.root_key=office_origin.root_key"
    "  AND checkpoint.operation_id=office_origin.office_handoff_operation_id"
    "  AND checkpoint.attempt_number=office_origin.office_handoff_attempt_number"
    " JOIN remote_apply_lease_facts AS office_lease ON office_lease.root_key=checkpoint.root_key"
    "  AND office_lease.operation_id=checkpoint.operation_id AND office_lease.attempt_number=checkpoint.attempt_number"
    " JOIN platform_item_links AS link ON link.root_key=office_old.root_key AND link.item_id=office_old.linked_item_id"
    " JOIN item_runtime_states AS state ON state.root_key=link.root_key AND state.item_id=link.item_id"
    " JOIN sync_tree_items AS tree ON tree.root_key=link.root_key AND tree.item_id=link.item_id"
    " JOIN root_authority_state AS auth ON auth.root_key=office_origin.root_key"
    " JOIN root_authority_generations AS active ON active.root_key=auth.root_key"
    "  AND active.authority_generation=auth.active_authority_generation"
    " WHERE office_origin.root_key=?1 AND office_origin.local_object_id=?2 AND office_origin.proposal_id=?3"
    " AND office_origin.event_id=?4 AND office_origin.completion_state=?5"
    " AND office_origin.decision_state='accepted' AND office_origin.proposal_kind='rename'"
    " AND office_origin.source_placement=office_old.current_placement"
    " AND checkpoint.effect='refresh_resident' AND checkpoint.terminal_disposition='pre_effect_local_editor_handoff'"
    " AND checkpoint.phase IN ('running_lease', 'cache_committed', 'handle_inspected')"
    " AND checkpoint.item_id=link.item_id AND checkpoint.link_token=link.link_token"
    " AND office_lease.source_local_identity=office_old.platform_key"
    " AND office_lease.prior_identity_generation=office_old.platform_identity_generation"
    " AND office_lease.prior_identity_generation=link.identity_generation"
    " AND office_lease.target_identity_generation=checkpoint.identity_generation"
    " AND office_lease.target_identity_generation=office_lease.prior_identity_generation+1"
    " AND office_lease.target_root_tag=active.root_tag"
    " AND link.link_state='present' AND link.platform_local_identity=office_old.platform_key"
    " AND link.last_validated_usn=office_lease.expected_usn AND" +
    office_source_usn_clause +
    " AND office_old.lifecycle='present' AND office_old.kind='file' AND office_old.linked_scope_id=link.scope_id"
    " AND office_old.base_remote_revision=state.applied_revision AND office_old.base_content_version>0"
    " AND office_old.base_content_version=state.base_content_version"
    " AND office_old.base_fingerprint=state.base_content_fingerprint"
    " AND state.platform_identity_generation=office_lease.prior_identity_generation"
    " AND state.pending_remote_action='content' AND state.pending_revision=checkpoint.revision"
    " AND state.conflict_state='none' AND state.remote_lifecycle='active'"
    " AND state.pending_content_fingerprint=tree.content_hash"
    " AND state.pending_content_version=office_lease.content_version"
    " AND tree.revision=checkpoint.revision AND tree.tombstone=0 AND tree.kind='file' AND tree.scope_id=link.scope_id"
    " AND tree.size=office_lease.logical_size AND tree.modified_unix_ms=office_lease.modified_unix_ms"
    " AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints AS other WHERE other.root_key=checkpoint.root_key"
    "  AND other.item_id=checkpoint.item_id AND other.operation_id<>checkpoint.operation_id"
    "  AND other.phase<>'writer_committed' AND other.terminal_disposition IS NULL)"
    " LIMIT 2";
constexpr std::string_view handoff_basis_sql = handoff_basis_text;

struct HandoffBasisRow {
  std::string operation_id;
  std::int64_t revision = 0;
  std::int64_t size = 0;
  std::string content_hash;
  std::string prepared_context;
  std::optional<std::int64_t> content_version;
  std::optional<sql::Bytes> content_fingerprint;
  bool changed_after_lease = false;
};

sql::Result<HandoffBasisRow> read_handoff_basis_row(const sql::Row& row) {
  HandoffBasisRow r;
  return sql::RowColumns(row)(r.operation_id)(r.revision)(r.size)(r.content_hash)(r.prepared_context)(
             r.content_version)(r.content_fingerprint)(r.changed_after_lease)
      .finish(std::move(r));
}

// The content the refresh's prepared binding vouches for, once the binding
// agrees with the lease's content version and the tree's size; the lease
// must carry its fingerprint of that binding.
std::expected<ContentFingerprint, StoreError> bound_content(const StoredPreparedRemoteApplyContext& context,
                                                            const HandoffBasisRow& row) {
  if (!context.exact_content_binding) return broken_stored_data("office hand-off: refresh without a content binding");
  auto binding = exact_remote_content_binding_from_stored(*context.exact_content_binding);
  if (!binding) return broken_stored_data("office hand-off: unreadable content binding");
  if (!row.content_version || *row.content_version < 0 || !row.content_fingerprint ||
      row.content_fingerprint->size() != 32 ||
      binding->content_version != static_cast<std::uint64_t>(*row.content_version) ||
      binding->logical_size != static_cast<std::uint64_t>(row.size))
    return broken_stored_data("office hand-off: content binding disagrees with the lease");
  return binding->fingerprint;
}

}  // namespace

std::expected<bool, StoreError> check_handoff_lease_parent(StateStore& store, const RootKey& root_key,
                                                           std::string_view operation_id, std::int64_t attempt_number,
                                                           std::string_view item_id, std::string_view scope_id,
                                                           std::string_view placement) {
  auto matches = store.connection().query_i64(
      lease_parent_sql, {root_key.view(), operation_id, attempt_number, item_id, scope_id, placement});
  if (!matches) return std::unexpected(store_db_failure(StoreOperation::load, matches.error()));
  return *matches != 0;
}

std::expected<bool, StoreError> item_quiet_for_handoff(StateStore& store, const RootKey& root_key,
                                                       std::string_view item_id, const LocalObjectId& local_object) {
  auto acknowledging = find_eligible_native_echo_ack_for_item(store, root_key, item_id);
  if (!acknowledging) return std::unexpected(std::move(acknowledging.error()));
  if (*acknowledging) return false;
  auto busy = store.connection().query_i64(busy_item_sql, {root_key.view(), item_id, local_object.bytes()});
  if (!busy) return std::unexpected(store_db_failure(StoreOperation::load, busy.error()));
  return *busy == 0;
}

std::expected<std::optional<OfficeHandoffBasis>, StoreError> load_office_handoff_basis(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object, std::string_view proposal_id,
    std::string_view event_id, std::string_view completion_state) {
  auto rows = store.connection().query_rows(
      handoff_basis_sql, {root_key.view(), local_object.bytes(), proposal_id, event_id, completion_state},
      read_handoff_basis_row);
  if (!rows) return std::unexpected(store_row_failure(StoreOperation::load, rows.error(), "office hand-off basis"));
  if (rows->size() != 1) return std::nullopt;
  const HandoffBasisRow& row = rows->front();
  auto relocated = load_remote_relocation_rename(store, root_key, row.operation_id);
  if (!relocated) return std::unexpected(std::move(relocated.error()));
  if (!*relocated) return std::nullopt;
  auto context = json::read<StoredPreparedRemoteApplyContext>(row.prepared_context);
  if (!context) return broken_stored_data("office hand-off: prepared context: " + context.error().describe());
  if (row.size < 0) return broken_stored_data("office hand-off: negative size");
  auto bound = bound_content(*context, row);
  if (!bound) return std::unexpected(std::move(bound.error()));
  const std::optional<ContentFingerprint> tree_content = parse_content_hash_hex(row.content_hash);
  if (!tree_content || *tree_content != *bound) return std::nullopt;
  return OfficeHandoffBasis{row.content_hash, row.revision, row.size, row.changed_after_lease};
}

}  // namespace velmora::core
