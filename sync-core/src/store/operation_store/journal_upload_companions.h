#pragma once

// The two rows an upload task is written with: the stable content snapshot
// of the file version it sends, and the echo expectation by which the
// engine recognises its own upload when the change feed brings it back.
// Before writing them the journal proves from the store that the upload's
// source is still what the planner saw.

#include <expected>
#include <span>
#include <string>

#include "model/operation/identifier.h"
#include "model/operation/payload_bodies.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Snapshots of 32 MiB and more are sent in parts of 8 MiB.
inline constexpr std::uint64_t multipart_threshold_bytes = 33'554'432;
inline constexpr std::uint64_t multipart_part_bytes = 8'388'608;

// Inside the caller's transaction, right after attempt 0 of a new upload
// task. Refusals: "invalid_transition" (no active authority; the source
// object, observation, plan or hand-off no longer proves the upload),
// "invalid_operation" (a payload number above the largest signed 64-bit
// value), "sqlite" at "read", "write_checkpoint" (the snapshot) or
// "write_receipt" (the expectation).
std::expected<void, StoreError> write_upload_companions(StateStore& store, const RootKey& root_key,
                                                        const OperationId& operation_id,
                                                        const UploadContentPayloadV1& upload,
                                                        std::span<const std::string> dependencies);

}  // namespace velmora::core
