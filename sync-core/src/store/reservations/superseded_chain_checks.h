#pragma once

// Single questions the resolution of a superseded upload asks about the
// operations around it. Each is one EXISTS read; nothing is written.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/payload_bodies.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace sql {
class Connection;
}

// Attempt 0 was never leased, started or finished and counts nothing (it
// may have been cancelled as superseded), no later attempt exists, and the
// operation has no receipt and no transfer checkpoint. A failed read is
// {load, sqlite}.
std::expected<bool, StoreError> first_attempt_untouched(sql::Connection& conn, std::string_view root_key,
                                                        std::string_view operation_id);

// The facts an upload payload claims for the echo it superseded.
struct SupersededUploadFacts {
  LocalObjectId object;
  const UploadContentPayloadV1* upload = nullptr;
  std::optional<std::uint64_t> source_authority_generation;
};

// The echo's stable MD5 snapshot at the payload's sequence still has
// exactly the payload's identity, size, checksum, times and a positive USN;
// the echo still expects the payload's item, parent, revision, client
// mutation id and authority, with the snapshot's size and checksum; and the
// journal entry there recorded that snapshot. A payload number no stored
// integer holds is bound as absent, so it never matches. A failed read is
// {load, sqlite}.
std::expected<bool, StoreError> upload_snapshot_still_matches(sql::Connection& conn, std::string_view root_key,
                                                              std::string_view operation_id,
                                                              const SupersededUploadFacts& facts);

}  // namespace velmora::core
