#pragma once

// Lease facts of one prepared relocation, shared by the lease and seal tests.
// The known-answer seals were computed from exactly these values.

#include <cstdint>
#include <string>
#include <vector>

#include "model/remote_apply/lease_facts.h"

namespace velmora::test {

inline core::LinkToken fixture_link_token() {
  core::LinkToken::Bytes b{};
  for (std::size_t i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(0x40 + i);
  return core::LinkToken(b);
}

// "VLD2", version 1, three zero bytes, root tag a0..af, the link token, and
// the identity generation big-endian.
inline std::vector<std::uint8_t> fixture_identity_blob(std::uint64_t generation,
                                                       const core::LinkToken& token = fixture_link_token()) {
  std::vector<std::uint8_t> b = {'V', 'L', 'D', '2', 1, 0, 0, 0};
  for (std::uint8_t i = 0; i < 16; ++i) b.push_back(static_cast<std::uint8_t>(0xA0 + i));
  for (const std::uint8_t t : token.bytes()) b.push_back(t);
  for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(generation >> shift));
  return b;
}

inline core::RemoteApplyCheckpointRecord fixture_checkpoint() {
  core::RemoteApplyCheckpointRecord c;
  c.operation_id = "op-00000001";
  c.idempotency_key = "idem-0001";
  c.item_id = "item-7";
  c.attempt_number = 2;
  c.revision = 9;
  c.link_token = fixture_link_token();
  c.identity_generation = 5;
  c.effect = core::RemoteApplyEffect::relocate_same_link;
  c.expected_prior_presence = core::ContentPresence::resident;
  c.phase = core::RemoteApplyPhase::running_lease;
  return c;
}

inline core::PlatformIdentityParent fixture_platform_parent() {
  core::PlatformKey::Bytes key{};
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0x10 + i);
  core::PlatformIdentityParent p{core::PlatformKey(key), {}};
  for (std::size_t i = 0; i < 64; ++i) p.expected_identity[i] = static_cast<std::uint8_t>((i * 3) % 256);
  return p;
}

inline core::Digest32 fixture_sha256() {
  core::Digest32 d{};
  for (std::size_t i = 0; i < 32; ++i) d[i] = static_cast<std::uint8_t>(0xC0 + i);
  return d;
}

inline core::Digest16 fixture_md5() {
  core::Digest16 d{};
  for (std::size_t i = 0; i < 16; ++i) d[i] = static_cast<std::uint8_t>(0xE0 + i);
  return d;
}

// Prior generation 4, target 5; parent by platform identity; SHA-256 binding.
inline core::RemoteApplyLeaseFacts fixture_lease_facts() {
  core::RemoteApplyLeaseFacts f;
  f.checkpoint = fixture_checkpoint();
  f.source_local_identity = std::vector<std::uint8_t>{1, 2, 3};
  f.prior_identity_generation = 4;
  f.target_identity_generation = 5;
  f.target_file_identity = fixture_identity_blob(5);
  f.destination_parent = core::PreparedDestinationParent{fixture_platform_parent()};
  f.protected_component = "Report.docx";
  f.item_kind = core::RemoteItemKind::file;
  f.logical_size = 1234;
  f.modified_unix_ms = 1'700'000'000'000;
  f.expected_usn = 77;
  f.exact_content_binding = core::ExactRemoteContentBinding{3, 1234, core::ContentFingerprint::sha256(fixture_sha256()), false};
  f.caller_value = 1;
  return f;
}

}  // namespace velmora::test
