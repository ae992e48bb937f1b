#pragma once

// Row readers of the operation journal that several journal and hydration
// operations share: an operation's latest attempt and its transfer
// checkpoints. Each shape is read here only; the readers run inside the
// caller's transaction and the caller maps a failure to its own step.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/operation/vocabulary.h"
#include "store/db/sql.h"

namespace velmora::core {

// The attempt with the highest number, as stored.
struct LatestAttemptRow {
  std::int64_t attempt_number = 0;
  // None for a word outside the vocabulary: each caller has its own answer
  // for such a row.
  std::optional<AttemptState> state;
  std::optional<std::int64_t> lease_generation;
  std::optional<std::int64_t> not_before_unix_ms;
  std::int64_t retry_count = 0;
  std::optional<std::int64_t> max_lease_generation;  // over every attempt of the operation
};

// None when the operation has no attempt.
sql::Result<std::optional<LatestAttemptRow>> read_latest_attempt(sql::Connection& conn, std::string_view root_key,
                                                                 std::string_view operation_id);

// One `transfer_checkpoints` row, as stored. The kind stays text: "range"
// for a requested hydration range, "logical" for a whole-content transfer,
// and the journal takes whatever word a reporter gives.
struct TransferCheckpointRow {
  std::string kind;
  std::int64_t segment_ordinal = 0;
  std::optional<std::int64_t> range_start;
  std::optional<std::int64_t> range_end_exclusive;
  std::int64_t logical_bytes = 0;
  std::optional<std::int64_t> content_revision;
  std::optional<std::string> content_fingerprint;
  bool committed = false;
};

// Every checkpoint row of the operation, in no particular order.
sql::Result<std::vector<TransferCheckpointRow>> read_transfer_checkpoints(sql::Connection& conn,
                                                                          std::string_view root_key,
                                                                          std::string_view operation_id);

// The committed rows of the operation by segment ordinal, then kind.
sql::Result<std::vector<TransferCheckpointRow>> read_committed_transfer_checkpoints(sql::Connection& conn,
                                                                                    std::string_view root_key,
                                                                                    std::string_view operation_id);

// Every checkpoint row of the root, in no particular order.
sql::Result<std::vector<TransferCheckpointRow>> read_root_transfer_checkpoints(sql::Connection& conn,
                                                                               std::string_view root_key);

// The row of one kind and segment; none when there is none.
sql::Result<std::optional<TransferCheckpointRow>> read_transfer_checkpoint(sql::Connection& conn,
                                                                           std::string_view root_key,
                                                                           std::string_view operation_id,
                                                                           std::string_view kind,
                                                                           std::int64_t segment_ordinal);

}  // namespace velmora::core
