#pragma once

// The exact remote content that a remote apply writing into a placeholder
// expects (content version, logical size and a fingerprint of the bytes), with
// its two stored forms, and the stored forms of the small values that the
// stored remote-apply records share. Each of those values is read with
// json::from_value<T> / json::read<T> and written with json::write:
//
//   byte string      std::vector<std::uint8_t>        [0..255, ...]
//   32-byte value    std::array<std::uint8_t, 32>     exactly 32 such numbers
//
// (placements keep their forms beside SerializedPlacement, the item kind
// beside RemoteItemKind, the recipe stage beside the stored remote-apply
// records). Words are matched exactly; another
// word is refused with the expected list.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "model/digest.h"
#include "model/item_state/placement.h"
#include "model/json/shape.h"

namespace velmora::core {

// ---- the binding in memory ----

enum class ContentFingerprintAlgorithm : std::uint8_t { md5, sha256 };
std::string_view word(ContentFingerprintAlgorithm algorithm) noexcept;  // "md5", "sha256"

// A digest of the content's bytes; its length always fits its algorithm.
class ContentFingerprint {
 public:
  static ContentFingerprint md5(const Digest16& digest) noexcept;
  static ContentFingerprint sha256(const Digest32& digest) noexcept;
  // "md5" with 16 bytes or "sha256" with 32; nothing otherwise.
  static std::optional<ContentFingerprint> from_parts(std::string_view algorithm, std::span<const std::uint8_t> bytes);

  ContentFingerprintAlgorithm algorithm() const noexcept { return algorithm_; }
  std::span<const std::uint8_t> bytes() const noexcept;

  friend bool operator==(const ContentFingerprint&, const ContentFingerprint&) = default;

 private:
  ContentFingerprint(ContentFingerprintAlgorithm algorithm, std::span<const std::uint8_t> bytes) noexcept;
  ContentFingerprintAlgorithm algorithm_ = ContentFingerprintAlgorithm::sha256;
  Digest32 bytes_{};  // an MD5 digest uses the first 16 and leaves the rest zero
};

struct ExactRemoteContentBinding {
  std::uint64_t content_version = 0;
  std::uint64_t logical_size = 0;
  ContentFingerprint fingerprint = ContentFingerprint::sha256({});
  // Read from, and to be written back in, the older SHA-256-only form.
  bool legacy = false;

  friend bool operator==(const ExactRemoteContentBinding&, const ExactRemoteContentBinding&) = default;
};

// ---- the two stored forms ----

// The older form; SHA-256 only, so it names no algorithm.
struct StoredLegacyExactRemoteContentBinding {
  std::uint64_t version = 0;
  std::vector<std::uint8_t> sha256;  // 32 bytes as written; not checked when read
  std::uint64_t logical_size = 0;

  friend bool operator==(const StoredLegacyExactRemoteContentBinding&,
                         const StoredLegacyExactRemoteContentBinding&) = default;
};

constexpr auto json_shape(std::type_identity<StoredLegacyExactRemoteContentBinding>) {
  using B = StoredLegacyExactRemoteContentBinding;
  return json::record<B>("StoredLegacyExactRemoteContentBinding",  //
                         json::field<&B::version>("version"),      //
                         json::field<&B::sha256>("sha256"),        //
                         json::field<&B::logical_size>("logical_size"))
      .strict()
      .object_only();
}

enum class CanonicalFingerprintFormat : std::uint8_t { canonical_fingerprint_v1 };
constexpr auto json_shape(std::type_identity<CanonicalFingerprintFormat>) {
  return json::unit_enum<CanonicalFingerprintFormat>("CanonicalFingerprintFormat", "canonical_fingerprint_v1");
}

// The form that names its algorithm. The algorithm word and the digest length
// are kept as written; `exact_remote_content_binding_from_stored` checks them.
struct StoredCanonicalExactRemoteContentBinding {
  CanonicalFingerprintFormat format = CanonicalFingerprintFormat::canonical_fingerprint_v1;
  std::uint64_t version = 0;
  std::string algorithm;
  std::vector<std::uint8_t> bytes;
  std::uint64_t logical_size = 0;

  friend bool operator==(const StoredCanonicalExactRemoteContentBinding&,
                         const StoredCanonicalExactRemoteContentBinding&) = default;
};

constexpr auto json_shape(std::type_identity<StoredCanonicalExactRemoteContentBinding>) {
  using B = StoredCanonicalExactRemoteContentBinding;
  return json::record<B>("StoredCanonicalExactRemoteContentBinding",  //
                         json::field<&B::format>("format"),           //
                         json::field<&B::version>("version"),         //
                         json::field<&B::algorithm>("algorithm"),     //
                         json::field<&B::bytes>("bytes"),             //
                         json::field<&B::logical_size>("logical_size"))
      .strict()
      .object_only();
}

// No tag: the keys decide. Legacy is tried first; a canonical object never
// reads as legacy (it has "format") and a legacy one never as canonical.
struct StoredExactRemoteContentBinding
    : std::variant<StoredLegacyExactRemoteContentBinding, StoredCanonicalExactRemoteContentBinding> {
  using variant::variant;

  friend bool operator==(const StoredExactRemoteContentBinding&, const StoredExactRemoteContentBinding&) = default;
};

constexpr auto json_shape(std::type_identity<StoredExactRemoteContentBinding>) {
  return json::untagged<StoredExactRemoteContentBinding>("StoredExactRemoteContentBinding");
}
extern template struct json::ShapeCodec<StoredExactRemoteContentBinding>;

// The value under "exact_content_binding"; refused with "data did not match
// any variant of untagged enum StoredExactRemoteContentBinding".
json::Result<StoredExactRemoteContentBinding> parse_stored_exact_remote_content_binding(const json::Value& value);

// The stored form of a binding: legacy when the binding is marked legacy (a
// legacy-marked MD5 binding is refused as invalid_value), canonical otherwise.
std::expected<StoredExactRemoteContentBinding, ModelRefusal> stored_exact_remote_content_binding(
    const ExactRemoteContentBinding& binding);

// The stored form as compact JSON text.
std::expected<std::string, ModelRefusal> write_exact_remote_content_binding(const ExactRemoteContentBinding& binding);

// A stored binding made usable: a legacy digest must be 32 bytes; a canonical
// one must be "md5" with 16 bytes or "sha256" with 32. Anything else is
// invalid_value.
std::expected<ExactRemoteContentBinding, ModelRefusal> exact_remote_content_binding_from_stored(
    const StoredExactRemoteContentBinding& stored);

}  // namespace velmora::core
