#pragma once

// A prepared refresh of a resident file whose exact content is given: the
// sealed facts, the placeholder's identity blob and its generations.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <optional>

#include "remote_apply/content_cache.h"
#include "remote_apply/prepared_artifact.h"

namespace velmora::windows::test {

inline std::vector<std::uint8_t> content_bytes(std::size_t size, std::uint8_t seed = 7) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + seed) % 251);
  return bytes;
}

inline core::LinkToken artifact_link_token(std::uint8_t item = 0x40) {
  core::LinkToken::Bytes b{};
  for (std::size_t i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(item + i);
  return core::LinkToken(b);
}

// "VLD2", version 1, three zero bytes, the root tag 1,2,3,4,0…, the link
// token and the generation big-endian.
inline std::vector<std::uint8_t> artifact_identity_blob(std::uint64_t generation,
                                                        const core::LinkToken& token = artifact_link_token()) {
  std::vector<std::uint8_t> b = {'V', 'L', 'D', '2', 1, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (const std::uint8_t t : token.bytes()) b.push_back(t);
  for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(generation >> shift));
  return b;
}

inline PreparedArtifact refresh_artifact(const std::vector<std::uint8_t>& content, bool md5 = true,
                                         std::string idempotency_key = "idem-0001") {
  PreparedArtifact a;
  auto& c = a.facts.checkpoint;
  c.operation_id = "op-00000001";
  c.idempotency_key = std::move(idempotency_key);
  c.item_id = "item-7";
  c.attempt_number = 1;
  c.revision = 9;
  c.link_token = artifact_link_token();
  c.identity_generation = 4;
  c.effect = core::RemoteApplyEffect::refresh_resident;
  c.expected_prior_presence = core::ContentPresence::resident;
  a.facts.prior_identity_generation = 4;
  a.facts.target_identity_generation = 5;
  a.facts.target_file_identity = artifact_identity_blob(5);
  a.facts.protected_component = "Report.docx";
  a.facts.logical_size = content.size();
  a.facts.exact_content_binding = core::ExactRemoteContentBinding{
      3, content.size(),
      md5 ? core::ContentFingerprint::md5(core::md5(content)) : core::ContentFingerprint::sha256(core::sha256(content)),
      false};
  a.facts.caller_value = 1;
  a.provider_generation = 1;
  return a;
}

inline core::PreparedArtifactSeal seal_of(const PreparedArtifact& artifact) { return *artifact_seal(artifact); }

// A sealed cache file of `content` under `base`, written as the hydration
// service would for the refresh of that content.
inline SealedCacheFile sealed_content(const std::optional<std::u16string>& base,
                                      const std::vector<std::uint8_t>& content, std::string key = "idem-0001") {
  const auto artifact = refresh_artifact(content, true, std::move(key));
  auto writer = open_cache_writer(base, artifact, seal_of(artifact));
  EXPECT_TRUE(writer.has_value());
  EXPECT_TRUE(write_all_to_cache(*writer, content).has_value());
  auto sealed = seal_cache_writer(std::move(*writer), artifact);
  EXPECT_TRUE(sealed.has_value());
  return std::move(*sealed);
}

}  // namespace velmora::windows::test
