#pragma once

// Whether the rows an upload was planned from still say what its stored
// payload says: the content snapshot and echo expectation of its sequence,
// and, for an upload that follows a rename, the rename's echo, hand-off and
// plan base. Each is one EXISTS read; nothing is written.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/payload_bodies.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace sql {
class Connection;
}

// The first number of the payload these reads bind that does not fit a
// stored integer (the snapshot size apart, which the callers bound
// themselves), or none. A stored document holding one is unusable.
std::optional<std::uint64_t> first_unbindable_upload_number(const UploadContentPayloadV1& upload) noexcept;

// The stable content snapshot of `object` at `sequence` and the upload's
// echo expectation there carry exactly the payload's identity, size, MD5,
// expected item, parent, revision, client mutation id, creation evidence,
// modification time and USN. The caller has checked the payload's numbers
// with first_unbindable_upload_number. A failed read is {load, sqlite}.
std::expected<bool, StoreError> snapshot_echo_matches_upload_payload(sql::Connection& conn, std::string_view root_key,
                                                                     const LocalObjectId& object,
                                                                     std::string_view upload_operation_id,
                                                                     std::int64_t sequence,
                                                                     std::int64_t identity_generation,
                                                                     const UploadContentPayloadV1& upload);

// The upload that follows a rename (its payload carries the follow-up) is
// exactly what the rename left: an untouched "file_update" echo of an
// unsuppressed watcher content change after the rename (or the rename's own
// settled event), a stable or superseded MD5 snapshot of that observation,
// and the rename's echo answered at the follow-up's revision, handed off to
// its target, from a plan on the follow-up's base. The caller has checked
// the payload's numbers. A failed read is {load, sqlite}.
std::expected<bool, StoreError> namespace_followup_upload_matches(sql::Connection& conn, std::string_view root_key,
                                                                  std::string_view upload_operation_id,
                                                                  const UploadContentPayloadV1& upload);

}  // namespace velmora::core
