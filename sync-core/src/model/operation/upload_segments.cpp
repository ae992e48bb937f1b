#include "model/operation/upload_segments.h"

#include <algorithm>
#include <limits>
#include <span>
#include <variant>

namespace velmora::core {
namespace {

constexpr std::uint64_t single_request_limit = 33'554'431;
constexpr std::uint64_t above_500_mib_single_request_limit = 524'288'000;
constexpr std::string_view part_proof_prefix = "v3:";
constexpr std::size_t part_proof_text_size = 291;
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

bool segment_is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::uint8_t segment_hex_value(char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); }

// Decodes exactly out.size() bytes of lower-case hex from the front of `text`.
bool decode_hex(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() < out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char hi = text[2 * i];
    const char lo = text[2 * i + 1];
    if (!segment_is_lower_hex(hi) || !segment_is_lower_hex(lo)) return false;
    out[i] = static_cast<std::uint8_t>(segment_hex_value(hi) << 4 | segment_hex_value(lo));
  }
  return true;
}

}  // namespace

std::uint64_t upload_single_request_limit(const UploadContentPayloadV1& upload) noexcept {
  return upload.upload_mode_policy == UploadModePolicy::above_500_mib ? above_500_mib_single_request_limit
                                                                      : single_request_limit;
}

bool is_single_request_upload(const UploadContentPayloadV1& upload) noexcept {
  return upload.snapshot_size <= upload_single_request_limit(upload);
}

std::uint64_t upload_segment_part_bytes(const UploadContentPayloadV1& upload) noexcept {
  if (upload.checksum_contract) return std::get<OrderedMultipartMd5V1>(*upload.checksum_contract).part_bytes;
  return default_upload_segment_bytes;
}

std::optional<UploadSegmentBounds> upload_segment_bounds(const UploadContentPayloadV1& upload,
                                                         std::uint64_t ordinal) noexcept {
  const std::uint64_t size = upload.snapshot_size;
  if (is_single_request_upload(upload)) {
    if (ordinal != 0) return std::nullopt;
    return UploadSegmentBounds{0, size};
  }
  const std::uint64_t part = upload_segment_part_bytes(upload);
  if (part == 0 || ordinal > max_u64 / part) return std::nullopt;
  const std::uint64_t start = ordinal * part;
  if (start >= size) return std::nullopt;
  const std::uint64_t end = start > max_u64 - part ? max_u64 : start + part;
  return UploadSegmentBounds{start, std::min(end, size)};
}

std::optional<std::uint64_t> upload_segment_count(const UploadContentPayloadV1& upload) noexcept {
  if (is_single_request_upload(upload)) return 1;
  const std::uint64_t part = upload_segment_part_bytes(upload);
  if (part == 0 || upload.snapshot_size > max_u64 - (part - 1)) return std::nullopt;
  return (upload.snapshot_size + part - 1) / part;
}

std::string format_segment_fingerprint(const std::optional<UploadPartProof>& proof, const Digest32& content_digest) {
  if (!proof) return hex_lower(content_digest);
  std::string text(part_proof_prefix);
  text += hex_lower(proof->storage.storage_key);
  text += hex_lower(proof->storage.part_sha256);
  text += hex_lower(proof->storage.storage_receipt);
  text += hex_lower(proof->part_md5);
  text += hex_lower(proof->authenticator);
  return text;
}

std::optional<UploadPartProof> parse_segment_part_proof(std::string_view text) {
  if (text.size() != part_proof_text_size || !text.starts_with(part_proof_prefix)) return std::nullopt;
  text.remove_prefix(part_proof_prefix.size());
  UploadPartProof proof;
  // Text order: storage key, part SHA-256, storage receipt, part MD5, authenticator.
  const std::span<std::uint8_t> fields[] = {proof.storage.storage_key, proof.storage.part_sha256,
                                            proof.storage.storage_receipt, proof.part_md5, proof.authenticator};
  for (const std::span<std::uint8_t> field : fields) {
    if (!decode_hex(text, field)) return std::nullopt;
    text.remove_prefix(field.size() * 2);
  }
  return proof;
}

std::optional<std::array<std::uint8_t, 16>> plain_fingerprint_source(std::string_view text) {
  std::array<std::uint8_t, 32> digest{};
  if (text.size() != 64 || !decode_hex(text, digest)) return std::nullopt;
  std::array<std::uint8_t, 16> source{};
  std::copy_n(digest.begin(), source.size(), source.begin());
  return source;
}

}  // namespace velmora::core
