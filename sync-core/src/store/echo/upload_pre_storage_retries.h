#pragma once

// Whether an upload's whole attempt history failed before any byte reached
// remote storage, ending in the shape the caller expects.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/db/store_error.h"

namespace velmora::core {

namespace sql {
class Connection;
}

// How the upload's last attempt must stand.
enum class PreStorageTail : std::uint8_t {
  running = 0,                // running, no category, not finished
  waiting_retry = 1,          // waiting after a pre-storage failure
  superseded = 2,             // cancelled with "source_superseded_before_storage"
  running_with_progress = 3,  // running after a retry; its transfer may have advanced
};

// One operation_attempts row, numbered above 0.
struct UploadAttemptRecord {
  std::int64_t attempt_number = 0;
  std::string state;
  std::optional<std::string> failure_category;
  std::int64_t retry_count = 0;
  std::optional<std::int64_t> lease_generation;
  std::optional<std::int64_t> started_unix_ms;
  std::optional<std::int64_t> finished_unix_ms;
  std::int64_t checkpoint_revision = 0;
  std::optional<std::int64_t> not_before_unix_ms;
};

// Whether 1 to 5 attempts, in attempt order, form the pre-storage pattern
// ending in `tail`: numbered 1.., leased with strictly rising generations,
// started, no transfer progress (except a last running attempt under
// `running_with_progress`), at most 3 retries after pre-storage failures,
// and a first attempt that may have been superseded once.
bool attempts_follow_pre_storage_pattern(std::span<const UploadAttemptRecord> attempts, PreStorageTail tail);

// The upload belongs to its object's upload lineage (or is a namespace
// follow-up upload), its attempts follow the pattern, and its echo is still
// wholly untouched (not asked under `running_with_progress`). Every broken
// condition is a no; a failed read is {load, sqlite}; the lineage checks'
// failures pass through.
std::expected<bool, StoreError> classify_upload_pre_storage_retries(sql::Connection& conn, std::string_view root_key,
                                                                    std::string_view operation_id,
                                                                    PreStorageTail tail);

}  // namespace velmora::core
