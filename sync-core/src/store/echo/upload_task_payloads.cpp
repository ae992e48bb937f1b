#include "store/echo/upload_task_payloads.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/json/codec.h"
#include "model/operation/upload_digests.h"
#include "store/operation_store/journal_insert.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace {

constexpr std::int64_t page_size = 128;

constexpr std::string_view upload_tasks_page_sql =
    "SELECT rowid, root_key, payload, operation_id FROM operation_tasks WHERE intent='upload_content'"
    " AND json_valid(payload) AND json_type(payload,'$.payload.UploadContent')='object'"
    " AND (?1 IS NULL OR rowid>?1) ORDER BY rowid LIMIT 128";

// The snapshot the payload froze, its journal entry and this operation's
// echo expectation at the same object and sequence all agree with it.
constexpr std::string_view provenance_sql =
    "SELECT EXISTS(SELECT 1 FROM stable_content_snapshots AS snap"
    " JOIN local_observation_journal AS entry ON entry.root_key=snap.root_key"
    " AND entry.local_object_id=snap.local_object_id AND entry.sequence=snap.sequence"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=snap.root_key"
    " AND echo.local_object_id=snap.local_object_id AND echo.sequence=snap.sequence"
    " WHERE snap.root_key=?1 AND snap.local_object_id=?2 AND snap.sequence=?3 AND snap.platform_key=?4"
    " AND snap.platform_identity_generation=?5 AND snap.size=?6 AND snap.checksum_algorithm='md5'"
    " AND snap.checksum=?7 AND snap.creation_evidence=?8 AND snap.modified_100ns=?9 AND snap.observed_usn IS ?10"
    " AND snap.journal_id IS entry.observed_journal_id AND echo.operation_id=?11"
    " AND lower(echo.expected_fingerprint)=?12)";

// A checkpoint that claims bytes past the end of the frozen snapshot cannot
// be a prefix of it.
constexpr std::string_view checkpoint_past_snapshot_sql =
    "SELECT EXISTS(SELECT 1 FROM transfer_checkpoints WHERE root_key=?1 AND operation_id=?2"
    " AND (logical_bytes>?3 OR range_start>?3 OR range_end_exclusive>?3))";

struct UploadTaskPayloadRow {
  std::int64_t rowid = 0;
  std::string root_key;
  std::string payload;
  std::string operation_id;
};

sql::Result<UploadTaskPayloadRow> read_upload_task_payload_row(const sql::Row& row) {
  UploadTaskPayloadRow r;
  return sql::RowColumns(row)(r.rowid)(r.root_key)(r.payload)(r.operation_id).finish(std::move(r));
}

StoreError incompatible() {
  return StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema, std::nullopt, std::nullopt);
}

bool fits(const UploadContentPayloadV1& u) {
  const auto& p = u.snapshot_provenance;
  return sql::fits_integer(p.sequence) && sql::fits_integer(p.platform_identity_generation) &&
         sql::fits_integer(u.snapshot_size) && sql::fits_integer(u.creation_evidence) &&
         sql::fits_integer(u.modified_100ns) && (!u.observed_usn || sql::fits_integer(*u.observed_usn));
}

bool snapshot_provenance_holds(sql::Connection& conn, const UploadTaskPayloadRow& row,
                               const UploadContentPayloadV1& u) {
  if (!fits(u) || row.operation_id.empty() || row.operation_id.size() > 1024) return false;
  const auto& p = u.snapshot_provenance;
  auto found = conn.query_i64(provenance_sql,
                              {row.root_key, sql::blob(p.local_object_id.view()), p.sequence,
                               sql::blob(p.platform_key.view()), p.platform_identity_generation, u.snapshot_size,
                               sql::blob(u.snapshot_md5), u.creation_evidence, u.modified_100ns, u.observed_usn,
                               row.operation_id, upload_checksum_text(u)},
                              sql::Caching::uncached);
  return found && *found != 0;
}

// Only the bound of the committed transfer is proven here: that its
// checkpoints match the snapshot's bytes is the transfer's own business.
bool transfer_checkpoints_hold(sql::Connection& conn, const UploadTaskPayloadRow& row,
                               const UploadContentPayloadV1& u) {
  auto past = conn.query_i64(checkpoint_past_snapshot_sql, {row.root_key, row.operation_id, u.snapshot_size},
                             sql::Caching::uncached);
  return past && *past == 0;
}

bool upload_task_holds(sql::Connection& conn, const UploadTaskPayloadRow& row) {
  auto document = json::read<StoredOperationPayloadDocument>(row.payload);
  if (!document) return false;
  const auto* upload = std::get_if<UploadContentPayloadV1>(&document->payload);
  if (upload == nullptr) return true;
  return snapshot_provenance_holds(conn, row, *upload) && transfer_checkpoints_hold(conn, row, *upload);
}

}  // namespace

std::expected<void, StoreError> validate_upload_task_payloads(sql::Connection& conn) {
  std::optional<std::int64_t> cursor;
  for (;;) {
    auto page = conn.query_rows(upload_tasks_page_sql, {cursor}, &read_upload_task_payload_row,
                                sql::Caching::uncached);
    if (!page) return std::unexpected(incompatible());
    if (page->empty()) return {};
    for (const UploadTaskPayloadRow& row : *page) {
      if (!upload_task_holds(conn, row)) return std::unexpected(incompatible());
      cursor = row.rowid;
    }
  }
}

}  // namespace velmora::core
