#include "store/echo/echo_bind_followups.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/item_state/identity.h"
#include "store/operation_store/journal_upload_binding.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/local_objects/dirty_object_bind.h"
#include "store/local_objects/echo_replacement_followups.h"
#include "store/local_objects/replacement_guard_inputs.h"
#include "store/observations/echo_bind_obligation.h"
#include "store/observations/replacement_chain_tail.h"
#include "store/observations/replacement_echo_followups.h"
#include "store/operation_tasks/replacement_bind_checks.h"
#include "store/reservations/echo_followup_checks.h"

namespace velmora::core {

namespace {

using Answer = std::expected<bool, StoreError>;

// ?1 root, ?2 the update.
constexpr std::string_view dirty_candidates_sql =
    "SELECT object.local_object_id FROM mutation_echo_expectations AS echo "
    "JOIN local_objects AS object ON object.root_key=echo.root_key AND object.linked_item_id=echo.expected_item_id "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update' "
    "AND object.lifecycle='present' AND object.kind='file' AND object.dirty_state='dirty'";

// The uploads planned from the current scan change of the item's file that
// waits for its echo: one source event, that change.
constexpr std::string_view followup_uploads_sql =
    "SELECT DISTINCT upload.operation_id FROM mutation_echo_expectations AS echo "
    "JOIN local_objects AS tail ON tail.root_key=echo.root_key AND tail.linked_item_id=echo.expected_item_id "
    "AND tail.dirty_state='awaiting_remote_echo' "
    "JOIN local_observation_journal AS source ON source.root_key=tail.root_key "
    "AND source.local_object_id=tail.local_object_id AND source.event_id=tail.last_event_id "
    "AND source.sequence=tail.local_change_sequence "
    "JOIN operation_tasks AS plan ON plan.root_key=source.root_key AND plan.operation_id=source.planned_operation_id "
    "JOIN operation_dependencies AS dependency ON dependency.root_key=plan.root_key "
    "AND dependency.depends_on_operation_id=plan.operation_id "
    "JOIN operation_tasks AS upload ON upload.root_key=dependency.root_key "
    "AND upload.operation_id=dependency.operation_id "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update' "
    "AND source.source='initial_scan' AND source.kind='content_modified' AND source.status='planned' "
    "AND upload.intent='upload_content' AND upload.executor_family='transfer' "
    "AND COALESCE(json_extract(upload.payload,'$.payload.UploadContent.unlinked_file_create'),0)=0 "
    "AND json_array_length(upload.source_event_ids)=1 "
    "AND json_extract(upload.source_event_ids,'$[0]')=source.event_id";

// ?1 root, ?2 the echo. A completed bind of the echoed item whose new file
// was since relocated (committed), or is being relocated by the latest,
// still running attempt of an apply leased on exactly that file; the
// second column says which.
constexpr std::string_view confirmed_bind_sql =
    "SELECT DISTINCT bind.file_update_operation_id, checkpoint.phase<>'writer_committed', object.platform_key "
    "FROM mutation_echo_expectations AS origin "
    "JOIN local_replacement_bind_obligations AS bind ON bind.root_key=origin.root_key "
    "AND bind.item_id=origin.expected_item_id "
    "JOIN local_objects AS object ON object.root_key=bind.root_key "
    "AND object.local_object_id=bind.new_local_object_id "
    "JOIN platform_item_links AS link ON link.root_key=bind.root_key AND link.item_id=bind.item_id "
    "AND link.scope_id=bind.scope_id "
    "JOIN item_runtime_states AS state ON state.root_key=bind.root_key AND state.item_id=bind.item_id "
    "AND state.scope_id=bind.scope_id "
    "JOIN sync_tree_items AS tree ON tree.root_key=bind.root_key AND tree.item_id=bind.item_id "
    "AND tree.scope_id=bind.scope_id "
    "JOIN root_authority_state AS authority ON authority.root_key=bind.root_key "
    "JOIN root_authority_generations AS current_root ON current_root.root_key=bind.root_key "
    "AND current_root.authority_generation=authority.active_authority_generation "
    "JOIN sync_root_platforms AS platform ON platform.root_key=bind.root_key "
    "JOIN remote_apply_lease_facts AS lease ON lease.root_key=bind.root_key "
    "AND lease.source_local_identity=bind.new_platform_key "
    "AND lease.prior_identity_generation=bind.new_identity_generation "
    "JOIN remote_apply_checkpoints AS checkpoint ON checkpoint.root_key=lease.root_key "
    "AND checkpoint.operation_id=lease.operation_id AND checkpoint.attempt_number=lease.attempt_number "
    "JOIN operation_attempts AS attempt ON attempt.root_key=lease.root_key "
    "AND attempt.operation_id=lease.operation_id AND attempt.attempt_number=lease.attempt_number "
    "WHERE origin.root_key=?1 AND origin.operation_id=?2 AND bind.state='completed' "
    "AND checkpoint.item_id=bind.item_id AND checkpoint.terminal_disposition IS NULL "
    "AND ((checkpoint.phase='writer_committed' "
    "AND checkpoint.effect IN ('relocate_same_link','refresh_resident','remove_same_link')) OR ("
    "lease.source_local_identity=object.platform_key "
    "AND lease.prior_identity_generation=object.platform_identity_generation "
    "AND lease.target_identity_generation=link.identity_generation "
    "AND state.platform_identity_generation=lease.prior_identity_generation "
    "AND lease.expected_usn>0 AND lease.expected_usn=link.last_validated_usn "
    "AND lease.expected_usn<=object.observed_usn "
    "AND checkpoint.item_id=tree.item_id AND checkpoint.effect='relocate_same_link' "
    "AND checkpoint.phase IN ('effect_started','platform_acknowledged') "
    "AND checkpoint.revision=tree.revision "
    "AND checkpoint.identity_generation=lease.target_identity_generation "
    "AND checkpoint.link_token=link.link_token "
    "AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=attempt.root_key AND latest.operation_id=attempt.operation_id) "
    "AND (attempt.state='running' OR (attempt.state='waiting_retry' AND attempt.failure_category='interrupted')) "
    "AND object.lifecycle='present' AND object.dirty_state='clean' AND object.observed_usn=lease.expected_usn "
    "AND state.applied_revision=bind.echo_revision AND state.pending_revision=tree.revision "
    "AND state.pending_remote_action<>'none' AND state.local_mutation_state='clean' "
    "AND state.conflict_state='none' AND tree.tombstone=0 "
    "AND lease.target_root_tag=current_root.root_tag AND lease.target_root_tag=platform.registration_tag "
    "AND lease.item_kind='file' AND lease.logical_size=object.current_size "
    "AND lease.protected_component=tree.name AND lease.modified_unix_ms=tree.modified_unix_ms)) "
    "LIMIT 2";

// ?1 root, ?2 the echo, ?3 the confirmed bind or NULL. The obligation of
// the echoed item with the highest echo revision that follows the echo: a
// later one, or the echo's own; a completed one only when confirmed or
// settled on its new file.
constexpr std::string_view latest_obligation_sql =
    "SELECT current.file_update_operation_id, current.state FROM mutation_echo_expectations AS origin "
    "JOIN local_replacement_bind_obligations AS current ON current.root_key=origin.root_key "
    "AND current.item_id=origin.expected_item_id "
    "WHERE origin.root_key=?1 AND origin.operation_id=?2 AND origin.expected_mutation_kind='file_update' "
    "AND origin.echo_state='echoed' AND origin.response_state='responded' "
    "AND current.state IN ('pending','blocked','completed','superseded') "
    "AND (current.state<>'completed' OR current.file_update_operation_id=?3 OR EXISTS(SELECT 1 "
    "FROM local_objects AS object "
    "JOIN sync_tree_items AS tree ON tree.root_key=object.root_key AND tree.item_id=current.item_id "
    "JOIN item_runtime_states AS state ON state.root_key=object.root_key AND state.item_id=current.item_id "
    "JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=current.item_id "
    "WHERE object.root_key=current.root_key AND object.local_object_id=current.new_local_object_id "
    "AND object.lifecycle='present' AND object.dirty_state='clean' AND object.linked_item_id=current.item_id "
    "AND object.base_remote_revision=current.echo_revision "
    "AND tree.revision=current.echo_revision AND tree.tombstone=0 "
    "AND state.applied_revision=tree.revision AND state.local_mutation_state='clean' "
    "AND link.link_state='present' AND link.platform_local_identity=current.new_platform_key "
    "AND link.identity_generation=current.new_identity_generation "
    "AND link.last_validated_usn=object.observed_usn)) "
    "AND ((current.state IN ('pending','blocked','superseded') "
    "AND origin.operation_id<>current.file_update_operation_id "
    "AND origin.authoritative_echo_revision<current.echo_revision) "
    "OR (current.state IN ('pending','blocked','superseded') "
    "AND origin.operation_id=current.file_update_operation_id "
    "AND origin.authoritative_echo_revision=current.echo_revision "
    "AND origin.local_object_id=current.new_local_object_id) "
    "OR (current.state='completed' AND origin.operation_id<>current.file_update_operation_id "
    "AND origin.authoritative_echo_revision<current.echo_revision) "
    "OR (current.state='completed' AND origin.operation_id=current.file_update_operation_id "
    "AND current.file_update_operation_id=?3 AND origin.authoritative_echo_revision=current.echo_revision "
    "AND origin.local_object_id=current.new_local_object_id)) "
    "ORDER BY current.echo_revision DESC LIMIT 1";

StoreError unreadable_id() { return StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data); }

// The one dirty file of the echoed item that a completed bind carries, if
// exactly one does.
std::expected<std::optional<LocalObjectId>, StoreError> carried_dirty_candidate(StateStore& store, const RootKey& root_key,
                                                                        const OperationId& operation_id) {
  auto candidates = store.connection().query_rows(dirty_candidates_sql, {root_key.view(), operation_id.view()},
                                                  [](const sql::Row& r) { return r.blob(0); }, sql::Caching::uncached);
  if (!candidates) return std::unexpected(store_db_failure(StoreOperation::load, candidates.error()));
  std::optional<LocalObjectId> kept;
  int count = 0;
  for (const sql::Bytes& bytes : *candidates) {
    auto id = LocalObjectId::from_bytes(bytes);
    if (!id) return std::unexpected(StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data));
    auto settled = dirty_object_bind_settled(store, root_key, *id);
    if (!settled) return std::unexpected(std::move(settled.error()));
    if (*settled) {
      ++count;
      kept = *id;
    }
  }
  if (count != 1) return std::nullopt;
  return kept;
}

struct BindRow {
  std::string operation_id;
  bool in_flight = false;
  sql::Bytes new_platform_key;
};

sql::Result<BindRow> read_bind_row(const sql::Row& row) {
  BindRow r;
  return sql::RowColumns(row)(r.operation_id)(r.in_flight)(r.new_platform_key).finish(std::move(r));
}

// The completed bind that a relocation of its new file confirms, if the
// item has exactly one such bind and its proof holds.
std::expected<std::optional<OperationId>, StoreError> confirmed_bind(StateStore& store, const RootKey& root_key,
                                                                     const OperationId& operation_id) {
  auto rows = store.connection().query_rows(confirmed_bind_sql, {root_key.view(), operation_id.view()}, read_bind_row,
                                            sql::Caching::uncached);
  if (!rows) return std::unexpected(store_db_failure(StoreOperation::load, rows.error()));
  if (rows->size() != 1) return std::nullopt;
  const BindRow& row = rows->front();
  auto bind = OperationId::from(row.operation_id);
  if (!bind) return std::unexpected(unreadable_id());
  Answer confirmed = false;
  if (row.in_flight) {
    confirmed = check_upload_replacement_bind(store, root_key, *bind, true, false);
    if (confirmed && *confirmed) {
      auto key = PlatformKey::from_bytes(row.new_platform_key);
      if (!key) return std::unexpected(unreadable_id());
      confirmed = list_resident_echo_candidates(store, root_key, *key);
    }
  } else {
    confirmed = relocated_successor_followup(store, root_key, *bind);
  }
  if (!confirmed) return std::unexpected(std::move(confirmed.error()));
  if (!*confirmed) return std::nullopt;
  return std::move(*bind);
}

struct ObligationRow {
  std::string operation_id;
  std::string state;
};

sql::Result<ObligationRow> read_obligation_row(const sql::Row& row) {
  ObligationRow r;
  return sql::RowColumns(row)(r.operation_id)(r.state).finish(std::move(r));
}

// The follow-up the latest obligation's state calls for: an open one is
// looked at through the echo's own operation, the others through theirs.
Answer obligation_followup(StateStore& store, const RootKey& root_key, const OperationId& operation_id,
                           const ObligationRow& latest, const OperationId& bind,
                           const std::optional<OperationId>& confirmed) {
  if (latest.state == "completed") {
    if (confirmed && confirmed->view() == bind.view()) return true;
    return file_update_followup_uploads(store, root_key, bind);
  }
  if (latest.state == "superseded") return find_replacement_chain_tail(store, root_key, bind.view());
  return load_bind_obligation_for_echo(store, root_key, operation_id);
}

}  // namespace

Answer file_update_followup_uploads(StateStore& store, const RootKey& root_key, const OperationId& operation_id) {
  auto own_bind = check_echo_replacement_bind(store, root_key, operation_id);
  if (!own_bind || *own_bind) return own_bind;
  auto candidate = carried_dirty_candidate(store, root_key, operation_id);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  auto lanes = replacement_lane_walk_settled(store, root_key, operation_id, *candidate);
  if (!lanes || !*lanes) return lanes;

  auto uploads = store.connection().query_rows(followup_uploads_sql, {root_key.view(), operation_id.view()},
                                               [](const sql::Row& r) { return r.text(0); }, sql::Caching::uncached);
  if (!uploads) return std::unexpected(store_db_failure(StoreOperation::load, uploads.error()));
  auto tail = awaiting_echo_tail_exists(store, root_key, operation_id);
  if (!tail) return std::unexpected(std::move(tail.error()));
  if (uploads->size() > 1) return false;
  if (uploads->empty()) return !*tail;
  if (!*tail) return false;
  auto upload = OperationId::from(uploads->front());
  if (!upload) return std::unexpected(unreadable_id());
  auto bound = upload_mutation_binding_matches(store, root_key, *upload, false);
  if (!bound) return std::unexpected(StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data));
  return *bound;
}

Answer check_echo_bind_obligations(StateStore& store, const RootKey& root_key, const OperationId& operation_id) {
  auto open_chain = find_replacement_chain_tail(store, root_key, operation_id.view());
  if (!open_chain || *open_chain) return open_chain;
  auto confirmed = confirmed_bind(store, root_key, operation_id);
  if (!confirmed) return std::unexpected(std::move(confirmed.error()));

  const std::optional<std::string_view> confirmed_id =
      *confirmed ? std::optional<std::string_view>((*confirmed)->view()) : std::nullopt;
  auto latest = sql::optional_row(store.connection().query_single_row(
      latest_obligation_sql, {root_key.view(), operation_id.view(), confirmed_id}, read_obligation_row,
      sql::Caching::uncached));
  if (!latest) return std::unexpected(store_db_failure(StoreOperation::migration, latest.error()));
  if (!*latest) return false;
  auto bind = OperationId::from((*latest)->operation_id);
  if (!bind) return std::unexpected(unreadable_id());
  auto followed = obligation_followup(store, root_key, operation_id, **latest, *bind, *confirmed);
  if (!followed || !*followed) return followed;
  return next_bind_after_echo_tail(store, root_key, operation_id, *bind);
}

}  // namespace velmora::core
