#include "model/remote_apply/artifact_seal.h"

#include <span>
#include <string_view>

namespace velmora::core {
namespace {

// An internal format constant; it is kept exactly as first written, because
// stored seals were computed with it.
constexpr std::string_view artifact_seal_tag = "psbgrxp-fmqs/opijbqlc-mgdkurzu-vbqr/o6";
constexpr std::string_view owner_seal_tag = "velmora-sync/prepared-artifact-owner-seal/v1";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// sha256(tag                                    (raw: no length, no terminator)
//        || len64be + bytes of: operation_id, idempotency_key, item_id,
//                               target_file_identity, protected_component
//        || u64be of: attempt_number, revision, caller_value,
//                     prior_identity_generation, target_identity_generation,
//                     identity_generation, logical_size, modified_unix_ms,
//                     binding content_version
//        || link_token (32 bytes, no length)
//        || u8 effect (RemoteApplyEffect number) || u8 item kind (0 file, 1 folder)
//        || expected_usn: u8 0 | u8 1 + u64be
//        || parent: u8 0 | u8 1 + len64be + path | u8 2 + len64be(32) + key + len64be(64) + identity
//        || fingerprint: u8 (1 md5, 2 sha256) + len64be + digest)
std::optional<PreparedArtifactSeal> prepared_artifact_seal(const RemoteApplyLeaseFacts& facts) {
  if (!facts.exact_content_binding) return std::nullopt;
  const ExactRemoteContentBinding& binding = *facts.exact_content_binding;
  const RemoteApplyCheckpointRecord& cp = facts.checkpoint;

  Sha256Writer w;
  w.tag(artifact_seal_tag);
  w.framed_be(bytes_of(cp.operation_id))
      .framed_be(bytes_of(cp.idempotency_key))
      .framed_be(bytes_of(cp.item_id))
      .framed_be(facts.target_file_identity)
      .framed_be(bytes_of(facts.protected_component));
  w.u64_be(cp.attempt_number)
      .u64_be(cp.revision)
      .u64_be(facts.caller_value)
      .u64_be(facts.prior_identity_generation)
      .u64_be(facts.target_identity_generation)
      .u64_be(cp.identity_generation)
      .u64_be(facts.logical_size)
      .u64_be(facts.modified_unix_ms)
      .u64_be(binding.content_version);
  w.bytes(cp.link_token.view());
  w.u8(static_cast<std::uint8_t>(cp.effect)).u8(static_cast<std::uint8_t>(facts.item_kind));
  if (facts.expected_usn) {
    w.u8(1).u64_be(*facts.expected_usn);
  } else {
    w.u8(0);
  }
  if (!facts.destination_parent) {
    w.u8(0);
  } else if (const auto* relative = std::get_if<ScopeRootRelativeParent>(&*facts.destination_parent)) {
    w.u8(1).framed_be(bytes_of(relative->relative_path));
  } else {
    const auto& platform = std::get<PlatformIdentityParent>(*facts.destination_parent);
    w.u8(2).framed_be(platform.platform_key.view()).framed_be(platform.expected_identity);
  }
  const ContentFingerprint& fp = binding.fingerprint;
  w.u8(fp.algorithm() == ContentFingerprintAlgorithm::md5 ? 1 : 2).framed_be(fp.bytes());

  const Digest32 digest = w.finish();
  return PreparedArtifactSeal{digest, digest};
}

bool prepared_artifact_seal_matches(const PreparedArtifactSeal& stored, const RemoteApplyLeaseFacts& facts) {
  const auto seal = prepared_artifact_seal(facts);
  return seal && seal->artifact_seal == stored.artifact_seal;
}

// sha256("velmora-sync/prepared-artifact-owner-seal/v1"   (raw)
//        || artifact_seal (32 bytes) || u64be a || u64be b || u64be c || u64be d)
// The given owner half is not hashed.
std::optional<PreparedArtifactSeal> prepared_artifact_owner_seal(const PreparedArtifactSeal& seal, std::uint64_t a,
                                                                 std::uint64_t b, std::uint64_t c, std::uint64_t d) {
  if (a == 0 || b == 0 || c == 0 || d == 0) return std::nullopt;
  Sha256Writer w;
  w.tag(owner_seal_tag).bytes(seal.artifact_seal).u64_be(a).u64_be(b).u64_be(c).u64_be(d);
  return PreparedArtifactSeal{w.finish(), seal.artifact_seal};
}

std::string content_fingerprint_text(const ContentFingerprint& fingerprint) {
  return hex_lower(fingerprint.bytes());
}

bool streamed_content_digest_matches(Sha256 running, const Digest32& expected) {
  return running.finish() == expected;
}

}  // namespace velmora::core
