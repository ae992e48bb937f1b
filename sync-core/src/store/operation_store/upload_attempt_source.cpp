#include "store/operation_store/upload_attempt_source.h"

#include <optional>
#include <string>
#include <variant>

#include "model/operation/upload_segments.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/local_objects/upload_lineage.h"

namespace velmora::core {

namespace {

// ?1 root, ?2 operation, ?3 attempt number, ?4 lease generation.
constexpr std::string_view leased_upload_payload_sql =
    "SELECT task.payload FROM operation_tasks AS task JOIN operation_attempts AS attempt "
    "ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id "
    "WHERE task.root_key=?1 AND task.operation_id=?2 AND task.intent='upload_content' "
    "AND task.executor_family='transfer' AND attempt.attempt_number=?3 AND attempt.lease_generation=?4";

}  // namespace

std::expected<bool, StoreError> upload_attempt_source_matches(StateStore& store, const RootKey& root_key,
                                                              const LeasedUploadAttempt& attempt,
                                                              const UploadContentPayloadV1& reported,
                                                              const Digest32& source_digest) {
  // A number no stored integer holds names no attempt.
  if (!sql::fits_integer(attempt.attempt_number) || !sql::fits_integer(attempt.lease_generation)) return false;
  auto& conn = store.connection();
  auto payload = sql::optional_row(conn.query_single_row(
      leased_upload_payload_sql,
      {root_key.view(), attempt.operation_id.view(), attempt.attempt_number, attempt.lease_generation},
      [](const sql::Row& row) { return row.text(0); }, sql::Caching::uncached));
  if (!payload) return std::unexpected(store_db_failure(StoreOperation::load, payload.error()));
  if (!*payload) return false;

  auto decoded = read_payload_envelope_json(**payload, PayloadEnvelopeName::stored_operation_payload_envelope);
  if (!decoded) return std::unexpected(StoreError::invalid_stored_data("upload task document does not read"));
  const auto* upload = std::get_if<UploadContentPayloadV1>(&*decoded);
  if (upload == nullptr || !(*upload == reported)) return false;
  if (!is_single_request_upload(*upload)) return false;
  if (upload->snapshot_provenance.observation_commitment != source_digest) return false;
  if (!upload->namespace_content_followup) return true;
  return check_namespace_content_followup_upload(conn, root_key.view(), attempt.operation_id.view());
}

}  // namespace velmora::core
