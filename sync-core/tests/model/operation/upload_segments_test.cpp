#include "model/operation/upload_segments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/byte_arrays.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::filled;

UploadContentPayloadV1 upload_of(std::uint64_t size, std::optional<std::uint64_t> contract_part = std::nullopt) {
  UploadContentPayloadV1 u;
  u.snapshot_size = size;
  if (contract_part) {
    OrderedMultipartMd5V1 c;
    c.size = size;
    c.part_bytes = *contract_part;
    u.checksum_contract = UploadChecksumContract(c);
  }
  return u;
}

TEST(UploadSegments, bounds_and_count_follow_the_part_size) {
  struct Case {
    const char* name;
    UploadContentPayloadV1 upload;
    std::uint64_t ordinal;
    std::optional<UploadSegmentBounds> bounds;
    std::optional<std::uint64_t> count;
  };
  const Case cases[] = {
      {"single request", upload_of(10), 0, UploadSegmentBounds{0, 10}, 1},
      {"single request, second ordinal", upload_of(10), 1, std::nullopt, 1},
      {"empty file", upload_of(0), 0, UploadSegmentBounds{0, 0}, 1},
      {"short last part", upload_of(33'554'433), 4, UploadSegmentBounds{33'554'432, 33'554'433}, 5},
      {"a size that is a multiple of the part ends without an empty segment", upload_of(16'777'216 * 3), 6, std::nullopt, 6},
      {"contract part size", upload_of(300'000'000, 262'144'000), 1, UploadSegmentBounds{262'144'000, 300'000'000}, 2},
      {"damaged zero part size", upload_of(300'000'000, 0), 0, std::nullopt, std::nullopt},
      {"start overflows", upload_of(33'554'433), 1ull << 62, std::nullopt, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upload_segment_bounds(c.upload, c.ordinal), c.bounds);
    EXPECT_EQ(upload_segment_count(c.upload), c.count);
  }
}

TEST(UploadSegments, fingerprint_texts_read_back_and_malformed_ones_do_not) {
  UploadPartProof proof;
  proof.storage = UploadPartStorage{filled<32>(0x01), filled<32>(0x02), filled<32>(0x03)};
  proof.authenticator = filled<32>(0x04);
  proof.part_md5 = filled<16>(0x05);
  const std::string text = format_segment_fingerprint(proof, filled<32>(0xff));
  ASSERT_EQ(text.size(), 291u);
  // The MD5 stands before the authenticator in the text.
  EXPECT_EQ(text.substr(3 + 192, 32), hex_lower(filled<16>(0x05)));
  EXPECT_EQ(parse_segment_part_proof(text), proof);

  std::string upper = text;
  upper[10] = 'A';
  EXPECT_EQ(parse_segment_part_proof(upper), std::nullopt);
  EXPECT_EQ(parse_segment_part_proof("v2:" + text.substr(3)), std::nullopt);
  EXPECT_EQ(parse_segment_part_proof(text.substr(0, 290)), std::nullopt);

  const std::string plain = format_segment_fingerprint(std::nullopt, filled<32>(0xab));
  EXPECT_EQ(plain, hex_lower(filled<32>(0xab)));
  EXPECT_EQ(plain_fingerprint_source(plain), filled<16>(0xab));
  EXPECT_EQ(plain_fingerprint_source("AB" + plain.substr(2)), std::nullopt);
  EXPECT_EQ(plain_fingerprint_source(plain.substr(1)), std::nullopt);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
