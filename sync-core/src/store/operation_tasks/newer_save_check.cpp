#include "store/operation_tasks/newer_save_check.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "model/json/codec.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/db/sql.h"
#include "store/operation_tasks/upload_source_plan.h"
#include "store/roots/operation_reads.h"

namespace velmora::core {
namespace {

// ?1 root key, ?2 the earlier upload. Echoed by the service at a newer
// revision, and its latest attempt parked for reconciliation with the whole
// snapshot committed as transferred.
constexpr std::string_view parked_echo_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo "
    "JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=echo.root_key "
    "AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence "
    "JOIN operation_attempts AS latest ON latest.root_key=echo.root_key AND latest.operation_id=echo.operation_id "
    "AND latest.attempt_number=(SELECT MAX(newest.attempt_number) FROM operation_attempts AS newest "
    "WHERE newest.root_key=echo.root_key AND newest.operation_id=echo.operation_id) "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update' "
    "AND echo.echo_state='echoed' AND echo.authoritative_echo_revision>echo.expected_revision "
    "AND latest.state='blocked' AND latest.failure_category='reconcile_mutation' "
    "AND latest.checkpoint_revision=1 "
    "AND EXISTS(SELECT 1 FROM transfer_checkpoints AS transfer WHERE transfer.root_key=echo.root_key "
    "AND transfer.operation_id=echo.operation_id AND transfer.committed=1 "
    "AND transfer.logical_bytes=snapshot.size))";

std::unexpected<StoreError> unprovable(std::string detail) {
  auto e = StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data);
  e.detail = std::move(detail);
  return std::unexpected(std::move(e));
}

}  // namespace

std::expected<bool, StoreError> newer_save_predecessors_pending(StateStore& store, const RootKey& root_key,
                                                                const OperationId& upload_operation_id,
                                                                std::span<const OperationId> in_flight) {
  auto& conn = store.connection();
  auto text = load_operation_payload(conn, root_key, upload_operation_id.view());
  if (!text) return std::unexpected(store_db_failure(StoreOperation::load, text.error()));
  auto envelope = json::read<StoredOperationPayloadEnvelope>(*text);
  if (!envelope) return unprovable("newer-save upload payload: " + envelope.error().describe());
  const auto* upload = std::get_if<UploadContentPayloadV1>(&envelope->payload);
  if (upload == nullptr || !upload->newer_save_predecessor) return false;
  const std::uint64_t sequence = upload->snapshot_provenance.sequence;
  if (!sql::fits_integer(sequence)) return unprovable("newer-save upload sequence");

  auto lineage = list_newer_save_lineage(store, root_key, upload->snapshot_provenance.local_object_id,
                                         upload_operation_id, static_cast<std::int64_t>(sequence));
  if (!lineage) return unprovable("newer-save lineage: " + lineage.error().describe());
  bool pending = false;
  for (const NewerSaveCandidate& earlier : *lineage) {
    const bool listed = std::find(in_flight.begin(), in_flight.end(), earlier.operation_id) != in_flight.end();
    if (!listed) continue;
    auto parked = conn.query_i64(parked_echo_sql, {root_key.view(), earlier.operation_id.view()});
    if (!parked) return unprovable("newer-save parked echo proof");
    if (*parked == 0) pending = true;
  }
  if (lineage->empty() || lineage->back().operation_id.view() != *upload->newer_save_predecessor) {
    return unprovable("newer-save lineage does not end at the named earlier upload");
  }
  return pending;
}

}  // namespace velmora::core
