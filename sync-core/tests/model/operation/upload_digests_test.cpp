#include "model/operation/upload_digests.h"

#include <gtest/gtest.h>

#include "support/byte_arrays.h"

#include <optional>
#include <string>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::counting;
using test::filled;

// The known answers were computed outside this code base from the same bytes.
UploadObservationFacts facts(bool with_usn) {
  UploadObservationFacts f;
  f.platform_key = PlatformKey(counting<32>(33));
  f.platform_identity_generation = 2;
  f.sequence = 9;
  f.creation_evidence = 11;
  f.modified_100ns = 12;
  f.size = 13;
  if (with_usn) f.usn_position = UsnJournalPosition{{1, 2, 3, 4, 5, 6, 7, 8}, 77};
  f.stable_parent_platform_key = PlatformKey(filled<32>(0xAA));
  f.stable_parent_creation_100ns = 5;
  f.stable_parent_kind = StableParentKind::platform_directory;
  return f;
}

UploadContentPayloadV1 upload() {
  UploadContentPayloadV1 u;
  u.snapshot_provenance.local_object_id = LocalObjectId(counting<32>(1));
  u.snapshot_provenance.platform_key = PlatformKey(counting<32>(33));
  u.snapshot_provenance.platform_identity_generation = 2;
  u.snapshot_provenance.sequence = 9;
  u.client_mutation_id = filled<32>(9);
  u.snapshot_md5 = counting<16>(100);
  u.snapshot_size = 40;
  u.expected_item_id = "item-9";
  u.expected_parent_item_id = "parent-3";
  u.expected_revision = 12;
  return u;
}

UploadPartTarget part_target() {
  UploadPartTarget t;
  t.attempt = UploadAttemptContext{upload(), "upload-1", 1, 4, InFlightToken(filled<32>(7))};
  t.segment_ordinal = 1;
  t.range_start = 8;
  t.range_end_exclusive = 16;
  return t;
}

const UploadPartStorage storage{filled<32>(0xA1), filled<32>(0xB2), filled<32>(0xC3)};

TEST(UploadDigests, known_answers) {
  const LocalObjectId object(counting<32>(1));
  EXPECT_EQ(hex_lower(upload_snapshot_provenance_digest(object, facts(true)).provenance().observation_commitment),
            "f27cb28889ba9f1dd836c9b4bd891e0e97042762b7d979c2b4974db7743319c9");
  const auto without_usn = upload_snapshot_provenance_digest(object, facts(false));
  EXPECT_EQ(hex_lower(without_usn.provenance().observation_commitment),
            "4112fb985da317b96d042e5a956cf93c17d08809bc27102ebdfb67c96c0c19b2");
  EXPECT_EQ(without_usn.provenance().sequence, 9u);
  EXPECT_EQ(without_usn.provenance().local_object_id, object);

  EXPECT_EQ(hex_lower(upload_attempt_binding_of(part_target().attempt)),
            "c52665c0ecbcd2d34678a5fdab8b630df86811e64aa3971b14ded6cc3b31ea81");
  EXPECT_EQ(hex_lower(upload_storage_context(storage.storage_key)), "5836fa70fd7938d675a5b48a577f9c8a");
  EXPECT_EQ(hex_lower(upload_part_authenticator(storage, filled<16>(0x5D), "upload-1", upload(), 1, 8, 16)),
            "9e71d626af9d008e66f1ac618be6231d90a4092b908f0f048230c07947527bcf");

  auto accepted = accept_upload_part_storage(part_target(), storage, 8, std::nullopt);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(hex_lower(accepted->acceptance), "be11b11f8d919cd248973b8f5cffa4d6");
  EXPECT_FALSE(accepted->proof);  // no checksum contract

  EXPECT_EQ(hex_lower(upload_update_dedup_request_digest(upload().client_mutation_id, upload_checksum_text(upload()),
                                                         "item-9", "parent-3", 12, 40, 5)),
            "97bbcf059bca5a75c033c9467a18342234d9802e57774e3ae212ba7f65bfd540");
  EXPECT_EQ(hex_lower(upload_create_dedup_request_digest(upload().client_mutation_id,
                                                         hex_lower(upload().snapshot_md5) + "-3", "parent-3",
                                                         "a/b.txt", 40)),
            "d8fbc12ecb40e141a9d3e09a56accb0f6801086830cb85d95df1e0fe5a68e8b2");
}

TEST(UploadDigests, binding_follows_token_and_mutation_id) {
  const Digest32 base = upload_attempt_binding_of(part_target().attempt);
  auto other_token = part_target();
  other_token.attempt.in_flight_token = InFlightToken(filled<32>(8));
  EXPECT_NE(upload_attempt_binding_of(other_token.attempt), base);
  auto other_mutation = part_target();
  other_mutation.attempt.upload.client_mutation_id = filled<32>(1);
  EXPECT_NE(upload_attempt_binding_of(other_mutation.attempt), base);
  EXPECT_TRUE(upload_attempt_binding_for_part(part_target(), base));
  EXPECT_FALSE(upload_attempt_binding_for_part(other_token, base));
}

TEST(UploadDigests, part_acceptance_checks_length_pins_and_md5) {
  struct Case {
    const char* name;
    std::uint64_t start, end, length;
    bool contract;
    bool part_md5;
    UploadStoragePins pins;
    std::optional<UploadPartRefusal> refusal;
  };
  const UploadStoragePins none{};
  const UploadStoragePins context_pin{upload_storage_context(storage.storage_key), std::nullopt};
  const UploadStoragePins other_context{upload_storage_context(filled<32>(1)), std::nullopt};
  const UploadStoragePins other_key{std::nullopt, filled<32>(1)};
  const Case cases[] = {
      {"exact length", 0, 8, 8, false, false, none, std::nullopt},
      {"short length", 0, 8, 7, false, false, none, UploadPartRefusal::length_mismatch},
      {"reversed range takes 0 only", 10, 5, 0, false, false, none, std::nullopt},
      {"reversed range refuses 5", 10, 5, 5, false, false, none, UploadPartRefusal::length_mismatch},
      {"contract needs the part md5", 0, 8, 8, true, false, none, UploadPartRefusal::missing_part_md5},
      {"contract with the part md5", 0, 8, 8, true, true, none, std::nullopt},
      {"pinned context matches", 0, 8, 8, false, false, context_pin, std::nullopt},
      {"pinned context differs", 0, 8, 8, false, false, other_context, UploadPartRefusal::storage_context_mismatch},
      {"pinned key differs", 0, 8, 8, false, false, other_key, UploadPartRefusal::storage_key_mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadPartTarget t = part_target();
    t.range_start = c.start;
    t.range_end_exclusive = c.end;
    t.pins = c.pins;
    if (c.contract) t.attempt.upload.checksum_contract = UploadChecksumContract{OrderedMultipartMd5V1{}};
    auto r = accept_upload_part_storage(std::move(t), storage, c.length,
                                        c.part_md5 ? std::optional<Digest16>(filled<16>(0x5D)) : std::nullopt);
    if (c.refusal) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.refusal);
    } else {
      ASSERT_TRUE(r) << word(r.error());
      EXPECT_EQ(r->storage_context, upload_storage_context(storage.storage_key));
      EXPECT_EQ(r->proof.has_value(), c.contract);
    }
  }
  EXPECT_TRUE(part_accepts_storage_key(part_target(), filled<32>(3)));
  EXPECT_FALSE(request_accepts_storage_key(UploadRequestTarget{part_target().attempt, none}, filled<32>(3)));
  EXPECT_TRUE(request_accepts_storage_key(UploadRequestTarget{part_target().attempt, context_pin},
                                          storage.storage_key));
}

TEST(UploadDigests, single_request_attempt_is_a_whole_small_first_attempt) {
  auto whole = [](std::uint64_t size, std::optional<UploadModePolicy> policy, std::uint64_t attempt) {
    UploadPartTarget t = part_target();
    t.attempt.upload.snapshot_size = size;
    t.attempt.upload.upload_mode_policy = policy;
    t.attempt.attempt_number = attempt;
    t.segment_ordinal = 0;
    t.range_start = 0;
    t.range_end_exclusive = size;
    return single_request_upload_attempt(t).has_value();
  };
  EXPECT_TRUE(whole(33'554'431, std::nullopt, 1));
  EXPECT_FALSE(whole(33'554'432, std::nullopt, 1));
  EXPECT_TRUE(whole(524'288'000, UploadModePolicy::above_500_mib, 1));
  EXPECT_FALSE(whole(524'288'001, UploadModePolicy::above_500_mib, 1));
  EXPECT_FALSE(whole(10, std::nullopt, 2));
}

TEST(UploadDigests, storage_checksum_forms) {
  const std::string lower = "00112233445566778899aabbccddeeff";
  const std::string upper = "00112233445566778899AABBCCDDEEFF";
  struct Case {
    std::string text;
    bool accepted;
    std::optional<std::uint32_t> parts;
  };
  const Case cases[] = {
      {lower, true, std::nullopt},        {upper, true, std::nullopt},   {lower + "-3", true, 3u},
      {upper + "-3", false, std::nullopt}, {lower + "-0", false, std::nullopt},
      {lower + "-03", false, std::nullopt}, {lower + "-", false, std::nullopt},
      {lower + lower, false, std::nullopt}, {lower + "-4294967296", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_storage_checksum(1, 0, c.text);
    ASSERT_EQ(parsed.has_value(), c.accepted);
    if (parsed) {
      EXPECT_EQ(hex_lower(parsed->md5), lower);
      EXPECT_EQ(parsed->part_count, c.parts);
    }
  }
  EXPECT_FALSE(parse_storage_checksum(0, 0, lower));
  EXPECT_FALSE(parse_storage_checksum(1, -1, lower));
}

TEST(UploadDigests, checksum_text_of_contract_and_plain_md5) {
  UploadContentPayloadV1 u = upload();
  EXPECT_EQ(upload_checksum_text(u), hex_lower(u.snapshot_md5));
  OrderedMultipartMd5V1 contract;
  contract.storage_md5 = filled<16>(0xAB);
  contract.part_count = 3;
  u.checksum_contract = UploadChecksumContract{contract};
  EXPECT_EQ(upload_checksum_text(u), hex_lower(filled<16>(0xAB)) + "-3");
  contract.part_count = 0;
  u.checksum_contract = UploadChecksumContract{contract};
  EXPECT_EQ(upload_checksum_text(u), hex_lower(filled<16>(0xAB)));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
