#include "store/observations/native_ack_proof.h"

#include <algorithm>
#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {
namespace {

// The proof accepts only what it can show: responded echoes of file objects,
// renamed or moved, or updated to the expected size, whose journal event was
// planned and settled. Echoes it cannot prove this way (folders, unresponded
// namespace changes, unplanned watcher updates) are never candidates, so they
// are left pending rather than acknowledged on weaker evidence.
constexpr std::string_view proof_sql =
    "SELECT ack.operation_id, echo.expected_item_id, object.local_object_id, object.platform_key,"
    " object.observed_usn, object.current_placement, link.link_token, link.identity_generation,"
    " platform.registration_tag, echo.authority_generation, object.kind, object.current_size,"
    " echo.expected_mutation_kind, link.last_validated_usn, object.local_change_sequence,"
    " echo.expected_fingerprint, parent.link_token, parent.identity_generation"
    " FROM native_echo_acknowledgements AS ack"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=ack.root_key AND echo.operation_id=ack.operation_id"
    " JOIN root_authority_state AS auth ON auth.root_key=ack.root_key"
    " JOIN sync_root_platforms AS platform ON platform.root_key=ack.root_key AND platform.platform='windows'"
    " JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id"
    " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id"
    " JOIN item_runtime_states AS state ON state.root_key=link.root_key AND state.item_id=link.item_id"
    " JOIN local_observation_journal AS event ON event.root_key=echo.root_key"
    "  AND event.local_object_id=echo.local_object_id AND event.sequence=echo.sequence"
    " LEFT JOIN platform_item_links AS parent ON parent.root_key=echo.root_key"
    "  AND parent.item_id=echo.expected_parent_item_id"
    " WHERE ack.root_key=?1 AND ack.ack_state='pending' AND (?2 IS NULL OR ack.operation_id>?2)"
    " AND (?4 IS NULL OR (ack.operation_id=?4 AND link.scope_id=object.linked_scope_id))"
    " AND echo.response_state='responded'"
    " AND (echo.expected_mutation_kind IN ('rename', 'move')"
    "  OR (echo.expected_mutation_kind='file_update' AND object.current_size=echo.expected_size))"
    " AND echo.echo_state='echoed' AND echo.authoritative_echo_revision>0"
    " AND echo.authority_generation=auth.active_authority_generation"
    " AND object.kind='file' AND object.lifecycle='present' AND object.dirty_state='clean'"
    " AND object.linked_item_id=echo.expected_item_id AND object.current_placement=echo.expected_placement"
    " AND object.observed_usn>0"
    " AND link.link_state='present' AND link.platform_local_identity=object.platform_key"
    " AND link.identity_generation=object.platform_identity_generation AND link.last_validated_usn>0"
    " AND CASE echo.expected_mutation_kind WHEN 'file_update' THEN link.last_validated_usn<=object.observed_usn"
    "  ELSE link.last_validated_usn=object.observed_usn END"
    " AND state.local_mutation_state='clean' AND state.applied_revision=echo.authoritative_echo_revision"
    " AND event.status='settled'"
    " AND CASE echo.expected_mutation_kind WHEN 'file_update' THEN event.planned_operation_id IS NOT NULL"
    "  ELSE event.planned_operation_id=echo.operation_id END"
    " AND event.observed_platform_key=object.platform_key AND event.observed_generation=object.platform_identity_generation"
    " AND event.observed_usn>0 AND event.observed_usn<=object.observed_usn"
    " AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS newer WHERE newer.root_key=event.root_key"
    "  AND newer.local_object_id=event.local_object_id AND newer.sequence>event.sequence"
    "  AND newer.status NOT IN ('settled', 'suppressed'))"
    " ORDER BY ack.operation_id LIMIT ?3";

constexpr std::string_view untouched_ack_sql =
    "SELECT EXISTS(SELECT 1 FROM native_echo_acknowledgements AS ack WHERE ack.root_key=?1 AND ack.operation_id=?2"
    " AND ack.ack_state='pending' AND ack.native_effects_uncertain=0 AND ack.ack_usn IS NULL"
    " AND ack.attempt_count=0 AND NOT EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS bind"
    "  WHERE bind.root_key=ack.root_key AND bind.file_update_operation_id=ack.operation_id))";

sql::Result<NativeEchoAckCandidate> read_candidate(const sql::Row& row) {
  NativeEchoAckCandidate c;
  return sql::RowColumns(row)(c.operation_id)(c.item_id)(c.local_object_id)(c.platform_key)(c.observed_usn)(
             c.placement)(c.link_token)(c.link_identity_generation)(c.registration_tag)(c.authority_generation)(
             c.object_kind)(c.object_size)(c.mutation_kind)(c.link_validated_usn)(c.local_change_sequence)(
             c.fingerprint)(c.parent_link_token)(c.parent_link_identity_generation)
      .finish(std::move(c));
}

}  // namespace

std::expected<std::vector<NativeEchoAckCandidate>, StoreError> query_echo_proof_for_object(
    StateStore& store, const RootKey& root_key, const std::optional<std::string>& after_operation_id,
    std::size_t limit, const std::optional<std::string>& acknowledgement_operation_id) {
  if (limit == 0) return refuse_input("acknowledgement proof page of 0");
  const auto page = static_cast<std::int64_t>(std::min(limit, max_native_ack_proof_page));
  auto rows = store.connection().query_rows(
      proof_sql, {root_key.view(), after_operation_id, page, acknowledgement_operation_id}, &read_candidate);
  if (!rows) return std::unexpected(store_row_failure(StoreOperation::load, rows.error(), "acknowledgement proof"));
  return std::move(*rows);
}

std::expected<std::vector<NativeEchoAckCandidate>, StoreError> list_native_echo_ack_candidates(
    StateStore& store, const RootKey& root_key, const std::optional<std::string>& after_operation_id,
    std::size_t page_size) {
  return query_echo_proof_for_object(store, root_key, after_operation_id, page_size, std::nullopt);
}

std::expected<std::optional<NativeEchoAckCandidate>, StoreError> load_native_echo_ack_candidate(
    StateStore& store, const RootKey& root_key, const std::string& operation_id) {
  auto untouched = store.connection().query_i64(untouched_ack_sql, {root_key.view(), operation_id});
  if (!untouched) return std::unexpected(store_db_failure(StoreOperation::load, untouched.error()));
  if (*untouched == 0) return std::nullopt;
  auto proof = query_echo_proof_for_object(store, root_key, std::nullopt, 1, operation_id);
  if (!proof) return std::unexpected(std::move(proof.error()));
  if (proof->empty()) return std::nullopt;
  return std::move(proof->front());
}

}  // namespace velmora::core
