#pragma once

// Start-up proof of a root's transfer checkpoints: every row is well formed,
// and every committed row is a segment its task's transfer can produce, in
// order, with one storage object per upload and authentic part proofs. Read
// only, inside the caller's transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "model/operation/upload_digests.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace sql {
class Connection;
}

// Every checkpoint row of the root holds values in their domains.
std::expected<void, StoreError> verify_transfer_checkpoint_rows(sql::Connection& conn, const RootKey& root_key);

// Every committed row fits its task: the transfer's segment rule, at most
// 512 rows for anything but a large upload, and for uploads contiguous
// ordinals under one storage context with authentic part proofs.
std::expected<void, StoreError> verify_committed_transfer_checkpoints(sql::Connection& conn,
                                                                      const RootKey& root_key);

// The storage context a plain 64-digit fingerprint names: its first 16 bytes.
std::expected<StorageContext, StoreError> plain_fingerprint_context(const std::optional<std::string>& fingerprint);

// Decodes a "v3:" part proof text and checks its authenticator for this
// operation, upload and segment: a malformed text is "invalid_stored_data",
// a wrong authenticator "checkpoint_mismatch".
std::expected<UploadPartProof, StoreError> verify_upload_part_proof(std::string_view fingerprint,
                                                                    std::string_view operation_id,
                                                                    const UploadContentPayloadV1& upload,
                                                                    std::uint64_t segment_ordinal,
                                                                    std::uint64_t range_start,
                                                                    std::uint64_t range_end_exclusive);

}  // namespace velmora::core
