#pragma once

// How much of a root's current transfer work is done: bytes committed and
// expected, and how many downloads and uploads are queued, running or of
// unknown size, for one plan generation. Read from the operation journal,
// checking on the way that what it reads hangs together. Read only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "model/operation/payload_bodies.h"
#include "store/operation_store/journal_hydration_progress.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// One direction's figures. Every sum saturates at its type's largest value.
struct TransferDirectionProgress {
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint32_t active = 0;
  std::uint32_t queued = 0;
  std::uint32_t unknown_total = 0;

  friend bool operator==(const TransferDirectionProgress&, const TransferDirectionProgress&) = default;
};

struct TransferProgressSnapshot {
  std::int64_t generation = 0;
  TransferDirectionProgress download;
  TransferDirectionProgress upload;

  friend bool operator==(const TransferProgressSnapshot&, const TransferProgressSnapshot&) = default;
};

// The transfers of `generation`, and the uploads of earlier generations
// still queued or running. A download of another generation counts only
// while a callback is fetching it. Refused as "invalid_stored_data": an
// unknown intent or attempt state, an upload with more bytes committed than
// its snapshot, a succeeded download that is incomplete; a negative
// generation or provenance number is "invalid_operation".
std::expected<TransferProgressSnapshot, StoreError> load_transfer_progress(StateStore& store,
                                                                           const RootKey& root_key,
                                                                           std::int64_t generation);

// Adds one download's progress, `state_text` being its latest attempt's.
std::expected<void, StoreError> add_hydration_progress(TransferDirectionProgress& download,
                                                       const HydrationTransferProgress& progress,
                                                       std::string_view state_text);

// The operation that planned the journal entry the upload's provenance
// names, while the file, that entry, its stable snapshot and the upload's
// pending echo all still describe the same content; none otherwise.
std::expected<std::optional<std::string>, StoreError> find_upload_source_planned_operation(
    StateStore& store, const RootKey& root_key, const OperationId& upload_operation_id,
    const UploadContentPayloadV1& upload);

}  // namespace velmora::core
