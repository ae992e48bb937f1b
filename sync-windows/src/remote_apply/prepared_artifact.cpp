#include "remote_apply/prepared_artifact.h"

#include <algorithm>

namespace velmora::windows {

std::optional<ContentVerifier> ContentVerifier::start(const ContentChecksum& checksum) {
  if (checksum.kind == ChecksumKind::md5) return ContentVerifier(checksum, core::Md5());
  if (checksum.kind == ChecksumKind::sha256) return ContentVerifier(checksum, core::Sha256());
  return std::nullopt;
}

void ContentVerifier::update(std::span<const std::uint8_t> bytes) {
  std::visit([&](auto& state) { state.update(bytes); }, state_);
}

bool ContentVerifier::finish_matches() {
  return std::visit(
      [&](auto& state) {
        const auto digest = state.finish();
        return digest.size() == expected_.digest_length() &&
               std::equal(digest.begin(), digest.end(), expected_.digest.begin());
      },
      state_);
}

core::RemoteApplyEffect artifact_effect(const PreparedArtifact& artifact) { return artifact.facts.checkpoint.effect; }

std::span<const std::uint8_t> artifact_content_key(const PreparedArtifact& artifact) {
  const auto& key = artifact.facts.checkpoint.idempotency_key;
  return {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()};
}

std::uint64_t artifact_binding_stamp(const PreparedArtifact& artifact) {
  return artifact.facts.exact_content_binding ? artifact.facts.exact_content_binding->content_version : 0;
}

std::uint64_t artifact_expected_size(const PreparedArtifact& artifact) {
  return artifact.facts.exact_content_binding ? artifact.facts.exact_content_binding->logical_size : 0;
}

ContentChecksum artifact_checksum(const PreparedArtifact& artifact) {
  ContentChecksum checksum;
  if (!artifact.facts.exact_content_binding) return checksum;
  const auto& fingerprint = artifact.facts.exact_content_binding->fingerprint;
  checksum.kind =
      fingerprint.algorithm() == core::ContentFingerprintAlgorithm::md5 ? ChecksumKind::md5 : ChecksumKind::sha256;
  const auto bytes = fingerprint.bytes();
  std::copy_n(bytes.begin(), std::min(bytes.size(), checksum.digest.size()), checksum.digest.begin());
  return checksum;
}

std::optional<core::PreparedArtifactSeal> artifact_seal(const PreparedArtifact& artifact) {
  return core::prepared_artifact_seal(artifact.facts);
}

bool artifact_seal_matches(const core::PreparedArtifactSeal& seal, const PreparedArtifact& artifact) {
  return core::prepared_artifact_seal_matches(seal, artifact.facts);
}

}  // namespace velmora::windows
