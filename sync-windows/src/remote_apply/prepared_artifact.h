#pragma once

// A prepared remote apply as the Windows side reads it: the sealed lease
// facts of the claimed task plus the connection generation it was prepared
// under. Everything the content cache and the placeholder effects rely on is
// read from the sealed facts, so a seal that matches covers all of it: the
// content key is the task's idempotency key, the binding stamp the exact
// content's version, the expected size and checksum the exact content's.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "model/change/remote_item_state.h"
#include "model/digest.h"
#include "model/remote_apply/artifact_seal.h"
#include "model/remote_apply/lease_facts.h"

namespace velmora::windows {

enum class RemoteApplyFailure : std::uint8_t { unavailable = 0, invalid = 1, refused = 2, io = 3, platform = 4 };

enum class ChecksumKind : std::uint8_t { none = 0, md5 = 1, sha256 = 2 };

struct ContentChecksum {
  ChecksumKind kind = ChecksumKind::none;
  core::Digest32 digest{};  // an MD5 digest fills the first 16 bytes
  std::size_t digest_length() const { return kind == ChecksumKind::md5 ? 16 : kind == ChecksumKind::sha256 ? 32 : 0; }
  friend bool operator==(const ContentChecksum&, const ContentChecksum&) = default;
};

// A running digest of content bytes compared, at the end, with the one the
// remote service promised.
class ContentVerifier {
 public:
  // Nothing for a checksum of kind none.
  static std::optional<ContentVerifier> start(const ContentChecksum& checksum);
  void update(std::span<const std::uint8_t> bytes);
  // The state is spent.
  bool finish_matches();

 private:
  ContentVerifier(const ContentChecksum& checksum, std::variant<core::Md5, core::Sha256> state)
      : expected_(checksum), state_(std::move(state)) {}
  ContentChecksum expected_;
  std::variant<core::Md5, core::Sha256> state_;
};

struct PreparedArtifact {
  core::RemoteApplyLeaseFacts facts;
  std::uint64_t provider_generation = 0;
};

core::RemoteApplyEffect artifact_effect(const PreparedArtifact& artifact);
std::span<const std::uint8_t> artifact_content_key(const PreparedArtifact& artifact);
// 0 when the artifact names no exact content (it cannot be cached then).
std::uint64_t artifact_binding_stamp(const PreparedArtifact& artifact);
std::uint64_t artifact_expected_size(const PreparedArtifact& artifact);
ContentChecksum artifact_checksum(const PreparedArtifact& artifact);
std::optional<core::PreparedArtifactSeal> artifact_seal(const PreparedArtifact& artifact);
bool artifact_seal_matches(const core::PreparedArtifactSeal& seal, const PreparedArtifact& artifact);

}  // namespace velmora::windows
