#pragma once

// The upload payload of a new local file's first upload: the file is created
// under its parent item at the path resolved when the upload was planned.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/digest.h"
#include "model/operation/payload_bodies.h"
#include "model/operation/unlinked_create_request.h"

namespace velmora::core {

// None when the payload does not pass the upload payload checks (a blank
// parent, a bad component list, a snapshot too large for a single-part
// upload without a checksum contract, a zero generation or sequence).
std::optional<UploadContentPayloadV1> build_unlinked_create_upload_payload(
    const UnlinkedCreateUploadRequest& request, std::string_view expected_parent_item_id,
    std::vector<std::string> request_components, const Digest32& client_mutation_id, std::uint64_t modified_100ns,
    std::uint64_t creation_evidence, std::optional<std::uint64_t> observed_usn);

}  // namespace velmora::core
