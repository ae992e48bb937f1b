#include "model/operation/upload_digests.h"

#include <algorithm>
#include <charconv>
#include <variant>

#include "model/operation/upload_segments.h"

namespace velmora::core {
namespace {

constexpr std::string_view provenance_tag = "sync-core/upload-snapshot-provenance/v1";
constexpr std::string_view attempt_binding_tag = "sync-core/upload-attempt-binding/v1";
constexpr std::string_view storage_context_tag = "sync-core/upload-storage-context/v1";
constexpr std::string_view storage_acceptance_tag = "sync-core/upload-storage-acceptance/v2";
constexpr std::string_view part_proof_tag = "sync-core/authenticated-upload-part-proof/v3";
constexpr std::string_view update_dedup_tag = "sync-core/upload-dedup-request/v1";
constexpr std::string_view create_dedup_tag = "sync-core/upload-create-dedup-request/v1";


std::array<std::uint8_t, 16> first_half(const Digest32& d) {
  std::array<std::uint8_t, 16> out{};
  std::copy_n(d.begin(), out.size(), out.begin());
  return out;
}

std::array<std::uint8_t, 16> storage_acceptance(const UploadPartStorage& s, std::uint64_t ordinal,
                                                std::uint64_t start, std::uint64_t end, std::uint64_t length) {
  Sha256Writer w;
  w.tag(storage_acceptance_tag).bytes(s.storage_key).bytes(s.part_sha256).bytes(s.storage_receipt);
  w.u64_le(ordinal).u64_le(start).u64_le(end).u64_le(length);
  return first_half(w.finish());
}

bool pins_accept(const UploadStoragePins& pins, const Digest32& storage_key) {
  if (pins.storage_context && upload_storage_context(storage_key) != *pins.storage_context) return false;
  if (pins.storage_key) return *pins.storage_key == storage_key;
  return true;
}

std::string decimal(std::uint64_t n) { return std::to_string(n); }

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::uint8_t hex_value(char c) {
  return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
}

}  // namespace

UploadSourceProvenance upload_snapshot_provenance_digest(const LocalObjectId& local_object_id,
                                                         const UploadObservationFacts& f) {
  Sha256Writer w;
  w.tag(provenance_tag).bytes(local_object_id.view()).bytes(f.platform_key.view());
  w.u64_be(f.platform_identity_generation).u64_be(f.sequence).u64_be(f.creation_evidence);
  w.u64_be(f.modified_100ns).u64_be(f.size);
  if (f.usn_position) {
    w.u8(1).bytes(f.usn_position->journal_id).u64_be(f.usn_position->usn);
  } else {
    w.u8(0);
  }
  w.bytes(f.stable_parent_platform_key.view()).u64_be(f.stable_parent_creation_100ns);
  w.u8(static_cast<std::uint8_t>(f.stable_parent_kind));
  UploadSnapshotProvenance provenance;
  provenance.local_object_id = local_object_id;
  provenance.platform_key = f.platform_key;
  provenance.platform_identity_generation = f.platform_identity_generation;
  provenance.sequence = f.sequence;
  provenance.observation_commitment = w.finish();
  return UploadSourceProvenance(f, provenance);
}

Digest32 upload_attempt_binding_digest(std::string_view operation_id, std::uint64_t attempt_number,
                                       std::uint64_t lease_generation, const InFlightToken& in_flight_token,
                                       const Digest32& client_mutation_id) {
  Sha256Writer w;
  w.tag(attempt_binding_tag).text(operation_id).u64_le(attempt_number).u64_le(lease_generation);
  w.bytes(in_flight_token.view()).bytes(client_mutation_id);
  return w.finish();
}

Digest32 upload_attempt_binding_of(const UploadAttemptContext& c) {
  return upload_attempt_binding_digest(c.operation_id, c.attempt_number, c.lease_generation, c.in_flight_token,
                                       c.upload.client_mutation_id);
}

StorageContext upload_storage_context(const Digest32& storage_key) {
  Sha256Writer w;
  w.tag(storage_context_tag).bytes(storage_key);
  return first_half(w.finish());
}

bool upload_attempt_binding_for_part(const UploadPartTarget& target, const Digest32& binding) {
  return upload_attempt_binding_of(target.attempt) == binding;
}

std::optional<UploadAttemptContext> single_request_upload_attempt(const UploadPartTarget& target) {
  const UploadContentPayloadV1& u = target.attempt.upload;
  if (target.attempt.attempt_number != 1 || target.segment_ordinal != 0 || target.range_start != 0 ||
      target.range_end_exclusive != u.snapshot_size || !is_single_request_upload(u) || u.unlinked_file_create ||
      u.namespace_content_followup) {
    return std::nullopt;
  }
  return target.attempt;
}

bool part_accepts_storage_key(const UploadPartTarget& target, const Digest32& storage_key) {
  return pins_accept(target.pins, storage_key);
}

bool request_accepts_storage_key(const UploadRequestTarget& target, const Digest32& storage_key) {
  return target.pins.storage_context && pins_accept(target.pins, storage_key);
}

Digest32 upload_part_authenticator(const UploadPartStorage& storage, const Digest16& part_md5,
                                   std::string_view operation_id, const UploadContentPayloadV1& u,
                                   std::uint64_t segment_ordinal, std::uint64_t range_start,
                                   std::uint64_t range_end_exclusive) {
  const UploadSnapshotProvenance& p = u.snapshot_provenance;
  Sha256Writer w;
  w.tag(part_proof_tag).zero().framed_le(operation_id).bytes(u.client_mutation_id);
  w.bytes(p.local_object_id.view()).u64_le(p.sequence).bytes(p.platform_key.view());
  w.u64_le(p.platform_identity_generation).bytes(u.snapshot_md5).u64_le(u.snapshot_size);
  w.u64_le(segment_ordinal).u64_le(range_start).u64_le(range_end_exclusive);
  w.bytes(storage.storage_key).bytes(storage.part_sha256).bytes(storage.storage_receipt).bytes(part_md5);
  return w.finish();
}

std::string_view word(UploadPartRefusal refusal) noexcept {
  switch (refusal) {
    case UploadPartRefusal::missing_part_md5: return "missing_part_md5";
    case UploadPartRefusal::length_mismatch: return "length_mismatch";
    case UploadPartRefusal::storage_context_mismatch: return "storage_context_mismatch";
    case UploadPartRefusal::storage_key_mismatch: return "storage_key_mismatch";
  }
  return "unknown";
}

std::expected<AcceptedUploadPart, UploadPartRefusal> accept_upload_part_storage(
    UploadPartTarget target, const UploadPartStorage& storage, std::uint64_t length,
    std::optional<Digest16> part_md5) {
  const bool with_contract = target.attempt.upload.checksum_contract.has_value();
  if (with_contract && !part_md5) return std::unexpected(UploadPartRefusal::missing_part_md5);
  const std::uint64_t span = target.range_end_exclusive < target.range_start
                                 ? 0
                                 : target.range_end_exclusive - target.range_start;
  if (length != span) return std::unexpected(UploadPartRefusal::length_mismatch);
  const StorageContext context = upload_storage_context(storage.storage_key);
  if (target.pins.storage_context && context != *target.pins.storage_context) {
    return std::unexpected(UploadPartRefusal::storage_context_mismatch);
  }
  if (target.pins.storage_key && storage.storage_key != *target.pins.storage_key) {
    return std::unexpected(UploadPartRefusal::storage_key_mismatch);
  }
  AcceptedUploadPart out;
  if (with_contract) {
    const Digest32 authenticator =
        upload_part_authenticator(storage, *part_md5, target.attempt.operation_id, target.attempt.upload,
                                  target.segment_ordinal, target.range_start, target.range_end_exclusive);
    out.proof = UploadPartProof{storage, authenticator, *part_md5};
  }
  out.storage_context = context;
  out.acceptance =
      storage_acceptance(storage, target.segment_ordinal, target.range_start, target.range_end_exclusive, length);
  out.segment_ordinal = target.segment_ordinal;
  out.range_start = target.range_start;
  out.range_end_exclusive = target.range_end_exclusive;
  out.attempt = std::move(target.attempt);
  return out;
}

std::optional<ParsedStorageChecksum> parse_storage_checksum(std::uint64_t first, std::int64_t second,
                                                            std::string_view text) {
  if (first == 0 || second < 0) return std::nullopt;
  std::string t(text);
  if (t.size() == 32) {
    std::transform(t.begin(), t.end(), t.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  }
  if (t.size() < 32 || !std::all_of(t.begin(), t.begin() + 32, is_lower_hex)) return std::nullopt;
  ParsedStorageChecksum out;
  for (std::size_t i = 0; i < 16; ++i) {
    out.md5[i] = static_cast<std::uint8_t>(hex_value(t[2 * i]) << 4 | hex_value(t[2 * i + 1]));
  }
  out.first = first;
  out.second = second;
  if (t.size() == 32) return out;
  const std::string_view count = std::string_view(t).substr(33);
  if (t[32] != '-' || count.empty() || count.front() == '0' ||
      !std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
  if (ec != std::errc() || end != count.data() + count.size()) return std::nullopt;
  out.part_count = n;
  return out;
}

std::string upload_checksum_text(const UploadContentPayloadV1& upload) {
  if (!upload.checksum_contract) return hex_lower(upload.snapshot_md5);
  const auto& contract = std::get<OrderedMultipartMd5V1>(*upload.checksum_contract);
  std::string text = hex_lower(contract.storage_md5);
  if (contract.part_count != 0) text += "-" + decimal(contract.part_count);
  return text;
}

Digest32 upload_update_dedup_request_digest(const Digest32& client_mutation_id, std::string_view checksum_text,
                                            std::string_view expected_item_id,
                                            std::string_view expected_parent_item_id,
                                            std::uint64_t expected_revision, std::uint64_t size,
                                            std::uint64_t request_content_version) {
  Sha256Writer w;
  w.tag(update_dedup_tag).zero();
  w.framed_le(hex_lower(client_mutation_id)).framed_le(checksum_text).framed_le(expected_item_id);
  w.framed_le(expected_parent_item_id).framed_le(decimal(expected_revision)).framed_le(decimal(size));
  w.framed_le(decimal(request_content_version));
  return w.finish();
}

Digest32 upload_create_dedup_request_digest(const Digest32& client_mutation_id, std::string_view checksum_text,
                                            std::string_view parent_item_id, std::string_view relative_path,
                                            std::uint64_t size) {
  Sha256Writer w;
  w.tag(create_dedup_tag).zero();
  w.framed_le(hex_lower(client_mutation_id)).framed_le(checksum_text).framed_le(parent_item_id);
  w.framed_le(relative_path).framed_le(decimal(size)).framed_le("0").framed_le("0").framed_le("1");
  return w.finish();
}

}  // namespace velmora::core
