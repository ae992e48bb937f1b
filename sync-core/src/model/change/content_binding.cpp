#include "model/change/content_binding.h"

#include <algorithm>

namespace velmora::core {

std::string_view word(ContentFingerprintAlgorithm algorithm) noexcept {
  switch (algorithm) {
    case ContentFingerprintAlgorithm::md5: return "md5";
    case ContentFingerprintAlgorithm::sha256: return "sha256";
  }
  return "sha256";
}

ContentFingerprint::ContentFingerprint(ContentFingerprintAlgorithm algorithm,
                                       std::span<const std::uint8_t> bytes) noexcept
    : algorithm_(algorithm) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

ContentFingerprint ContentFingerprint::md5(const Digest16& digest) noexcept {
  return ContentFingerprint(ContentFingerprintAlgorithm::md5, digest);
}

ContentFingerprint ContentFingerprint::sha256(const Digest32& digest) noexcept {
  return ContentFingerprint(ContentFingerprintAlgorithm::sha256, digest);
}

std::optional<ContentFingerprint> ContentFingerprint::from_parts(std::string_view algorithm,
                                                                 std::span<const std::uint8_t> bytes) {
  if (algorithm == word(ContentFingerprintAlgorithm::md5) && bytes.size() == 16)
    return ContentFingerprint(ContentFingerprintAlgorithm::md5, bytes);
  if (algorithm == word(ContentFingerprintAlgorithm::sha256) && bytes.size() == 32)
    return ContentFingerprint(ContentFingerprintAlgorithm::sha256, bytes);
  return std::nullopt;
}

std::span<const std::uint8_t> ContentFingerprint::bytes() const noexcept {
  const std::size_t n = algorithm_ == ContentFingerprintAlgorithm::md5 ? 16 : 32;
  return std::span<const std::uint8_t>(bytes_).first(n);
}

json::Result<StoredExactRemoteContentBinding> parse_stored_exact_remote_content_binding(const json::Value& value) {
  return json::from_value<StoredExactRemoteContentBinding>(value);
}

std::expected<StoredExactRemoteContentBinding, ModelRefusal> stored_exact_remote_content_binding(
    const ExactRemoteContentBinding& binding) {
  const auto digest = binding.fingerprint.bytes();
  if (binding.legacy) {
    // The older form has no algorithm member: it can only ever mean SHA-256.
    if (binding.fingerprint.algorithm() != ContentFingerprintAlgorithm::sha256)
      return std::unexpected(ModelRefusal::invalid_value);
    return StoredExactRemoteContentBinding(StoredLegacyExactRemoteContentBinding{
        binding.content_version, std::vector<std::uint8_t>(digest.begin(), digest.end()), binding.logical_size});
  }
  return StoredExactRemoteContentBinding(StoredCanonicalExactRemoteContentBinding{
      CanonicalFingerprintFormat::canonical_fingerprint_v1, binding.content_version,
      std::string(word(binding.fingerprint.algorithm())), std::vector<std::uint8_t>(digest.begin(), digest.end()),
      binding.logical_size});
}

std::expected<std::string, ModelRefusal> write_exact_remote_content_binding(const ExactRemoteContentBinding& binding) {
  auto stored = stored_exact_remote_content_binding(binding);
  if (!stored) return std::unexpected(stored.error());
  return json::write(*stored);
}

std::expected<ExactRemoteContentBinding, ModelRefusal> exact_remote_content_binding_from_stored(
    const StoredExactRemoteContentBinding& stored) {
  if (const auto* legacy = std::get_if<StoredLegacyExactRemoteContentBinding>(&stored)) {
    auto fingerprint = ContentFingerprint::from_parts(word(ContentFingerprintAlgorithm::sha256), legacy->sha256);
    if (!fingerprint) return std::unexpected(ModelRefusal::invalid_value);
    return ExactRemoteContentBinding{legacy->version, legacy->logical_size, *fingerprint, true};
  }
  const auto& canonical = std::get<StoredCanonicalExactRemoteContentBinding>(stored);
  auto fingerprint = ContentFingerprint::from_parts(canonical.algorithm, canonical.bytes);
  if (!fingerprint) return std::unexpected(ModelRefusal::invalid_value);
  return ExactRemoteContentBinding{canonical.version, canonical.logical_size, *fingerprint, false};
}

// The document codecs declared extern beside their shapes are compiled here, once.
template struct json::ShapeCodec<StoredExactRemoteContentBinding>;

}  // namespace velmora::core
