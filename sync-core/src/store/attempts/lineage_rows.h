#pragma once

// Rows that join an operation to its echo expectation, its hand-off and the
// planning operation behind it, read by the routines that settle uploads and
// local namespace changes. Each is one statement's first row, read inside
// the caller's transaction; documents stay as stored and the caller decides.
// No row is the library's no-rows failure.

#include <cstdint>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

// The planning operation an upload depends on: the task that planned the
// journal entry at the upload's echo, a clean local-observation plan (its
// own idempotency key, its first attempt succeeded without a failure) with a
// payload and an event list no longer than the caller's caps, on which the
// upload, naming that entry as its only source, depends alone.
struct UploadSourcePlanRow {
  std::string source_operation_id;
  std::string source_event_ids;  // JSON array
  std::string source_payload;    // the stored payload document

  friend bool operator==(const UploadSourcePlanRow&, const UploadSourcePlanRow&) = default;
};
sql::Result<UploadSourcePlanRow> map_upload_source_plan_row(const sql::Row& row);
sql::Result<UploadSourcePlanRow> read_upload_source_plan_row(sql::Connection& conn, const RootKey& root_key,
                                                             std::string_view upload_operation_id,
                                                             std::int64_t max_payload_bytes,
                                                             std::int64_t max_event_ids_bytes);

}  // namespace velmora::core
