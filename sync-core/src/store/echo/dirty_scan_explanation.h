#pragma once

// Whether a file the scan saw changed is already explained, so that the
// scan commit records it as the system's own state instead of planning an
// upload: either its content is the content the service already has (the
// same-content proof), or its own upload came back with exactly the scanned
// content. Read only, inside the scan commit's transaction.

#include <expected>
#include <optional>

#include "model/operation/identifier.h"
#include "model/operation/upload_digests.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/local_objects/scanned_file_match.h"

namespace velmora::core {

struct DirtyScanExplanation {
  // The observed state the explanation is about.
  UploadSourceProvenance provenance;
  // Set on the same-content route when the settlement needs the remote
  // side: newer remote content waits, or the writer echo is a namespace
  // follow-up upload. Never set on the own-echo route.
  bool remote_settlement = false;
};

// The explanation, or none when the change is not explained. Failures of the
// proof, of the observation match and of the directory-delete check pass
// through; the own-echo read's is {load, sqlite}; an echo object id that is
// not 32 bytes is {load, invalid_stored_data}.
std::expected<std::optional<DirtyScanExplanation>, StoreError> explain_dirty_scan_observation(
    StateStore& store, const RootKey& root_key, const ScannedFileFacts& observation);

}  // namespace velmora::core
