#pragma once

// The descriptor the upload pipeline keeps for a materialised upload: its
// sealed source, the checksum contract a multipart upload was planned with,
// and the one purpose the upload is being held for (sending a part under a
// writer permit, or confirming the upload). The conversion stops on records
// that no correct pipeline can build.

#include <optional>
#include <variant>

#include "model/item_state/content_checksum.h"
#include "stable_snapshot/sealed_upload_source.h"

namespace velmora::windows {

// The largest single-request upload and the part size of a multipart one.
inline constexpr std::uint64_t single_request_upload_limit = 524'288'000;
inline constexpr std::uint64_t multipart_part_bytes = 262'144'000;

// What the pipeline materialised for one upload.
struct MaterialisedUpload {
  SealedUploadSource source;
  std::optional<core::OrderedMultipartMd5V1> checksum_contract;  // multipart only
  std::optional<WriterPermit> writer_permit;
  std::optional<ConfirmationPermit> confirmation;
};

using SealedPurpose = std::variant<std::monostate, WriterPermit, ConfirmationPermit>;

struct SealedUpload {
  SealedUploadSource source;
  std::optional<core::OrderedMultipartMd5V1> checksum_contract;
  SealedPurpose purpose;
};

// Whether a multipart contract cuts `size` bytes exactly as the sender
// does: above the single-request limit, in parts of 262,144,000 bytes.
bool contract_has_exact_geometry(const core::OrderedMultipartMd5V1& contract, std::uint64_t size);

// Broken invariants (a writer permit held with another purpose, a contract
// whose geometry is not that of the source's size) end the conversion by
// unwinding.
SealedUpload into_sealed_upload(MaterialisedUpload record);

}  // namespace velmora::windows
