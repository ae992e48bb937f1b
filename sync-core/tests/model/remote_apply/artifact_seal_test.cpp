#include "model/remote_apply/artifact_seal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/remote_apply/lease_facts_fixture.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::fixture_lease_facts;
using test::fixture_md5;
using test::fixture_sha256;

std::string hex(const Digest32& d) { return hex_lower(d); }

// Known answers computed with hashlib from the fixture's values:
//   sha256(b"psbgrxp-fmqs/opijbqlc-mgdkurzu-vbqr/o6"
//          + len64be+bytes of b"op-00000001", b"idem-0001", b"item-7", the 64-byte target blob, b"Report.docx"
//          + u64be of 2, 9, 1 (caller value), 4, 5, 5, 1234, 1700000000000, 3 (content version)
//          + link token 40..5f + b"\x04" (relocate_same_link) + b"\x00" (file)
//          + usn: b"\x01" + u64be(77) | b"\x00"
//          + parent: b"\x02" + u64be(32) + key 10..2f + u64be(64) + bytes (i*3)%256
//                  | b"\x01" + len64be(b"Docs/Sub") + b"Docs/Sub" | b"\x00"
//          + fingerprint: b"\x02" + u64be(32) + c0..df | b"\x01" + u64be(16) + e0..ef)
constexpr const char* seal_platform_sha256_usn = "05f6bb7a63c649b98631b84909c5e5ea2aebf5a030a5585fc24dbc0409f68da3";
constexpr const char* seal_relative_md5_no_usn = "a61145609750bc6283891456e72b611cdac037256f3d2e123b772a20d0dccf13";
constexpr const char* seal_no_parent = "3a22044419a8d357a15d9906f2f0957d6d4dc042e840e03da5360fc2d17c7cb1";

TEST(ArtifactSeal, known_answers_for_each_parent_form_and_fingerprint) {
  const auto platform = prepared_artifact_seal(fixture_lease_facts());
  ASSERT_TRUE(platform.has_value());
  EXPECT_EQ(hex(platform->artifact_seal), seal_platform_sha256_usn);
  EXPECT_EQ(platform->owner_seal, platform->artifact_seal);

  RemoteApplyLeaseFacts relative = fixture_lease_facts();
  relative.destination_parent = PreparedDestinationParent{ScopeRootRelativeParent{"Docs/Sub"}};
  relative.expected_usn.reset();
  relative.exact_content_binding->fingerprint = ContentFingerprint::md5(fixture_md5());
  const auto relative_seal = prepared_artifact_seal(relative);
  ASSERT_TRUE(relative_seal.has_value());
  EXPECT_EQ(hex(relative_seal->artifact_seal), seal_relative_md5_no_usn);

  RemoteApplyLeaseFacts no_parent = fixture_lease_facts();
  no_parent.destination_parent.reset();
  const auto no_parent_seal = prepared_artifact_seal(no_parent);
  ASSERT_TRUE(no_parent_seal.has_value());
  EXPECT_EQ(hex(no_parent_seal->artifact_seal), seal_no_parent);
}

TEST(ArtifactSeal, every_sealed_field_changes_the_seal_and_the_others_do_not) {
  const Digest32 base = prepared_artifact_seal(fixture_lease_facts())->artifact_seal;
  struct Case {
    const char* name;
    void (*change)(RemoteApplyLeaseFacts&);
    bool sealed;
  };
  const Case cases[] = {
      {"operation id", [](auto& f) { f.checkpoint.operation_id += "x"; }, true},
      {"idempotency key", [](auto& f) { f.checkpoint.idempotency_key += "x"; }, true},
      {"item id", [](auto& f) { f.checkpoint.item_id += "x"; }, true},
      {"target identity", [](auto& f) { f.target_file_identity[63] ^= 1; }, true},
      {"protected component", [](auto& f) { f.protected_component = "report.docx"; }, true},
      {"attempt", [](auto& f) { ++f.checkpoint.attempt_number; }, true},
      {"revision", [](auto& f) { ++f.checkpoint.revision; }, true},
      {"caller value", [](auto& f) { ++f.caller_value; }, true},
      {"prior generation", [](auto& f) { ++f.prior_identity_generation; }, true},
      {"target generation", [](auto& f) { ++f.target_identity_generation; }, true},
      {"checkpoint generation", [](auto& f) { ++f.checkpoint.identity_generation; }, true},
      {"logical size", [](auto& f) { ++f.logical_size; }, true},
      {"modified time", [](auto& f) { ++f.modified_unix_ms; }, true},
      {"content version", [](auto& f) { ++f.exact_content_binding->content_version; }, true},
      {"link token", [](auto& f) { f.checkpoint.link_token = LinkToken(); }, true},
      {"effect", [](auto& f) { f.checkpoint.effect = RemoteApplyEffect::refresh_resident; }, true},
      {"item kind", [](auto& f) { f.item_kind = RemoteItemKind::folder; }, true},
      {"usn value", [](auto& f) { f.expected_usn = 78; }, true},
      {"usn absent", [](auto& f) { f.expected_usn.reset(); }, true},
      {"parent identity", [](auto& f) { std::get<PlatformIdentityParent>(*f.destination_parent).expected_identity[0] ^= 1; }, true},
      {"fingerprint bytes", [](auto& f) { f.exact_content_binding->fingerprint = ContentFingerprint::sha256({}); }, true},
      {"phase", [](auto& f) { f.checkpoint.phase = RemoteApplyPhase::effect_started; }, false},
      {"source identity", [](auto& f) { f.source_local_identity.reset(); }, false},
      {"prior presence", [](auto& f) { f.checkpoint.expected_prior_presence = ContentPresence::online_only; }, false},
      {"binding logical size", [](auto& f) { ++f.exact_content_binding->logical_size; }, false},
      {"binding legacy mark", [](auto& f) { f.exact_content_binding->legacy = true; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteApplyLeaseFacts facts = fixture_lease_facts();
    c.change(facts);
    const auto seal = prepared_artifact_seal(facts);
    ASSERT_TRUE(seal.has_value());
    EXPECT_EQ(seal->artifact_seal != base, c.sealed);
    EXPECT_EQ(prepared_artifact_seal_matches(PreparedArtifactSeal{base, base}, facts), !c.sealed);
  }

  // A USN of 0 is still a USN: it is not sealed like an absent one.
  RemoteApplyLeaseFacts zero_usn = fixture_lease_facts();
  zero_usn.expected_usn = 0;
  RemoteApplyLeaseFacts no_usn = fixture_lease_facts();
  no_usn.expected_usn.reset();
  EXPECT_NE(prepared_artifact_seal(zero_usn)->artifact_seal, prepared_artifact_seal(no_usn)->artifact_seal);

  // Length prefixes keep neighbouring texts apart.
  RemoteApplyLeaseFacts shifted = fixture_lease_facts();
  shifted.checkpoint.operation_id = "op-0000000";
  shifted.checkpoint.idempotency_key = "1idem-0001";
  EXPECT_NE(prepared_artifact_seal(shifted)->artifact_seal, base);
}

TEST(ArtifactSeal, facts_without_an_exact_binding_have_no_seal_and_match_nothing) {
  RemoteApplyLeaseFacts facts = fixture_lease_facts();
  const PreparedArtifactSeal stored = *prepared_artifact_seal(facts);
  facts.exact_content_binding.reset();
  EXPECT_EQ(prepared_artifact_seal(facts), std::nullopt);
  EXPECT_FALSE(prepared_artifact_seal_matches(stored, facts));
  EXPECT_FALSE(prepared_artifact_seal_matches(PreparedArtifactSeal{}, facts));
}

TEST(ArtifactSeal, owner_seals_bind_an_owner_and_keep_the_artifact_half) {
  const PreparedArtifactSeal seal = *prepared_artifact_seal(fixture_lease_facts());
  const auto owned = prepared_artifact_owner_seal(seal, 1, 2, 3, 4);
  ASSERT_TRUE(owned.has_value());
  // sha256(b"velmora-sync/prepared-artifact-owner-seal/v1" + artifact seal
  //        + u64be(1) + u64be(2) + u64be(3) + u64be(4)), computed with hashlib.
  EXPECT_EQ(hex(owned->owner_seal), "72b3fcc71eee258d0b9eb5fc57d27c9514d57de73083d7660d9a39095509416b");
  EXPECT_EQ(owned->artifact_seal, seal.artifact_seal);
  // A stored owner seal still matches the facts it was made from.
  EXPECT_TRUE(prepared_artifact_seal_matches(*owned, fixture_lease_facts()));

  // The given owner half is not hashed; the owner numbers are, in order.
  PreparedArtifactSeal other_owner_half = seal;
  other_owner_half.owner_seal.fill(0xFF);
  EXPECT_EQ(prepared_artifact_owner_seal(other_owner_half, 1, 2, 3, 4), owned);
  const auto swapped = prepared_artifact_owner_seal(seal, 2, 1, 3, 4);
  ASSERT_TRUE(swapped.has_value());
  EXPECT_NE(swapped->owner_seal, owned->owner_seal);
  EXPECT_EQ(swapped->artifact_seal, owned->artifact_seal);

  EXPECT_EQ(prepared_artifact_owner_seal(seal, 0, 2, 3, 4), std::nullopt);
  EXPECT_EQ(prepared_artifact_owner_seal(seal, 1, 0, 3, 4), std::nullopt);
  EXPECT_EQ(prepared_artifact_owner_seal(seal, 1, 2, 0, 4), std::nullopt);
  EXPECT_EQ(prepared_artifact_owner_seal(seal, 1, 2, 3, 0), std::nullopt);
}

TEST(ArtifactSeal, fingerprint_text_and_streamed_digest_check) {
  EXPECT_EQ(content_fingerprint_text(ContentFingerprint::md5(fixture_md5())), "e0e1e2e3e4e5e6e7e8e9eaebecedeeef");
  EXPECT_EQ(content_fingerprint_text(ContentFingerprint::sha256(fixture_sha256())),
            "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf");

  // sha256(b"hello world"), computed with hashlib.
  Digest32 expected{};
  const std::string hex_digest = "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9";
  for (std::size_t i = 0; i < 32; ++i) {
    expected[i] = static_cast<std::uint8_t>(std::stoi(hex_digest.substr(2 * i, 2), nullptr, 16));
  }
  Sha256 running;
  running.update("hello ");
  running.update("world");
  EXPECT_TRUE(streamed_content_digest_matches(running.clone(), expected));
  Digest32 last_byte_off = expected;
  last_byte_off[31] ^= 1;
  EXPECT_FALSE(streamed_content_digest_matches(running.clone(), last_byte_off));
  running.update("!");
  EXPECT_FALSE(streamed_content_digest_matches(std::move(running), expected));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
