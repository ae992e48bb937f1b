#pragma once

// How an upload is cut into the segments its transfer checkpoints record,
// and the text a segment's content fingerprint is stored as. The writer of
// the checkpoints and every reader of them share these rules, so a resumed
// upload continues at exactly the bytes the record says it stopped at. Pure.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/digest.h"
#include "model/operation/payload_bodies.h"
#include "model/operation/upload_digests.h"

namespace velmora::core {

// Segment size of a multipart upload that carries no checksum contract.
inline constexpr std::uint64_t default_upload_segment_bytes = 8'388'608;

// The largest upload sent as one request: 500 MiB under the "above_500_mib"
// policy, otherwise one byte less than 32 MiB.
std::uint64_t upload_single_request_limit(const UploadContentPayloadV1& upload) noexcept;
bool is_single_request_upload(const UploadContentPayloadV1& upload) noexcept;

// The part size of a multipart upload: the checksum contract's, else 8 MiB.
std::uint64_t upload_segment_part_bytes(const UploadContentPayloadV1& upload) noexcept;

struct UploadSegmentBounds {
  std::uint64_t start = 0;
  std::uint64_t end_exclusive = 0;

  friend bool operator==(const UploadSegmentBounds&, const UploadSegmentBounds&) = default;
};

// The bytes segment `ordinal` covers: the whole file for segment 0 of a
// single request (empty only for an empty file); for a multipart upload
// ordinal·P up to the next part or the end. None for a segment the upload
// does not have (an ordinal past the end, or a start that overflows).
std::optional<UploadSegmentBounds> upload_segment_bounds(const UploadContentPayloadV1& upload,
                                                         std::uint64_t ordinal) noexcept;

// How many segments the upload has; none when the count cannot be computed
// (a zero part size read from a damaged row, or an overflow).
std::optional<std::uint64_t> upload_segment_count(const UploadContentPayloadV1& upload) noexcept;

// "v3:" and the proof's storage key, part SHA-256, storage receipt, part MD5
// and authenticator in lower-case hex (291 characters; the MD5 comes before
// the authenticator here, unlike in the record); without a proof the 64
// lower-case hex digits of the content digest.
std::string format_segment_fingerprint(const std::optional<UploadPartProof>& proof, const Digest32& content_digest);

// The proof a "v3:" fingerprint spells; none for a text of another length,
// prefix or digits. Its authenticator is not checked here.
std::optional<UploadPartProof> parse_segment_part_proof(std::string_view text);

// The value every segment of one upload without a contract shares: the
// first 16 bytes of a 64-digit lower-case hex fingerprint; none for any
// other text.
std::optional<std::array<std::uint8_t, 16>> plain_fingerprint_source(std::string_view text);

}  // namespace velmora::core
