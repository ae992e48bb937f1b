#pragma once

// Seals of prepared remote applies: the lease facts of a prepared apply are
// sealed with a digest so that the content cache and the hydration service
// can recognise exactly the apply a cached artifact belongs to; an owner seal
// further binds an artifact to the request it serves. Also the text form of a
// content fingerprint and the last check of a streamed content digest.

#include <cstdint>
#include <optional>
#include <string>

#include "model/change/content_binding.h"
#include "model/digest.h"
#include "model/remote_apply/lease_facts.h"

namespace velmora::core {

// The seal of lease facts alone has both halves equal; an owner seal replaces
// `owner_seal` and keeps `artifact_seal`.
struct PreparedArtifactSeal {
  Digest32 owner_seal{};
  Digest32 artifact_seal{};

  friend bool operator==(const PreparedArtifactSeal&, const PreparedArtifactSeal&) = default;
};

// None when the facts name no exact remote content. The source identity, the
// expected prior presence, the phase and the binding's logical size are not
// sealed.
std::optional<PreparedArtifactSeal> prepared_artifact_seal(const RemoteApplyLeaseFacts& facts);

// True exactly when the facts have a seal whose artifact half equals the
// stored one; owner halves are not compared, so an owner seal still matches
// the facts it was made from.
bool prepared_artifact_seal_matches(const PreparedArtifactSeal& stored, const RemoteApplyLeaseFacts& facts);

// The seal bound to one owner, given by four non-zero numbers (the first is
// the facts' caller value); none when any of them is 0.
std::optional<PreparedArtifactSeal> prepared_artifact_owner_seal(const PreparedArtifactSeal& seal, std::uint64_t a,
                                                                 std::uint64_t b, std::uint64_t c, std::uint64_t d);

// The digest bytes in lower-case hexadecimal: 32 digits for MD5, 64 for
// SHA-256.
std::string content_fingerprint_text(const ContentFingerprint& fingerprint);

// Finishes the running digest of the bytes written so far and tells whether
// all 32 bytes equal the expected digest. The state is spent.
bool streamed_content_digest_matches(Sha256 running, const Digest32& expected);

}  // namespace velmora::core
