#include "model/item_state/content_checksum.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

std::vector<std::uint8_t> counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  std::iota(b.begin(), b.end(), std::uint8_t{0});
  return b;
}

std::expected<MultipartMd5Digests, MultipartMd5Error> digest_in_pieces(std::uint64_t size, std::uint64_t part_bytes,
                                                                       std::span<const std::uint8_t> data,
                                                                       std::size_t piece) {
  auto b = MultipartMd5Builder::create(size, part_bytes);
  EXPECT_TRUE(b.has_value());
  while (!data.empty()) {
    const std::size_t n = std::min(piece, data.size());
    EXPECT_TRUE(b->update(data.first(n)).has_value());
    data = data.subspan(n);
  }
  return std::move(*b).finish();
}

TEST(ContentChecksum, multipart_md5_known_answers) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    std::uint64_t part_bytes;
    std::uint64_t parts;
    const char* whole;
    const char* storage;
  };
  // whole = md5(data); storage = md5(md5(part 1) + md5(part 2) + ...), parts of part_bytes, the last shorter.
  const Case cases[] = {
      {"10 bytes in parts of 4: 4, 4, 2", counting_bytes(10), 4, 3, "c56bd5480f6e5413cb62a0ad9666613a",
       "4a189077b70cf1ee89e5a2e8b7f5770a"},
      {"8 bytes in parts of 4: exactly 2", counting_bytes(8), 4, 2, nullptr, "e068be432789f503175bbb1fd503b27a"},
      {"1 byte in a large part", {0x42}, 1'000'000, 1, "9d5ed678fe57bcca610140957afab571",
       "5c9e6fc724b08950b73fce676094572a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4}, c.data.size()}) {
      SCOPED_TRACE(piece);
      const auto r = digest_in_pieces(c.data.size(), c.part_bytes, c.data, piece);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->part_count, c.parts);
      if (c.whole != nullptr) EXPECT_EQ(hex_lower(r->whole_md5), c.whole);
      EXPECT_EQ(hex_lower(r->storage_md5), c.storage);
    }
  }
}

TEST(ContentChecksum, geometry_is_checked_at_creation) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::uint64_t part_bytes;
    bool accepted;
  };
  const std::uint64_t four_g = std::uint64_t{1} << 32;
  const Case cases[] = {
      {"zero size", 0, 4, false},
      {"zero part size", 10, 0, false},
      {"2^32 parts", four_g, 1, false},
      {"2^32 parts, last one short", four_g * 2 - 1, 2, false},
      {"2^32 - 1 parts", four_g - 1, 1, true},
      {"one part larger than the file", 1, ~std::uint64_t{0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto b = MultipartMd5Builder::create(c.size, c.part_bytes);
    EXPECT_EQ(b.has_value(), c.accepted);
    if (!b) EXPECT_EQ(b.error(), MultipartMd5Error::invalid_geometry);
  }
}

TEST(ContentChecksum, too_much_data_poisons_the_builder) {
  auto b = MultipartMd5Builder::create(10, 4);
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(b->update(counting_bytes(3)).has_value());
  EXPECT_EQ(b->update(counting_bytes(8)), std::unexpected(MultipartMd5Error::too_much_data));
  EXPECT_EQ(b->total(), 3U);  // nothing of the refused bytes was used
  EXPECT_EQ(b->update(counting_bytes(1)), std::unexpected(MultipartMd5Error::poisoned));
  EXPECT_EQ(b->update({}), std::unexpected(MultipartMd5Error::poisoned));
  EXPECT_EQ(std::move(*b).finish(), std::unexpected(MultipartMd5Error::poisoned));

  auto whole = MultipartMd5Builder::create(10, 4);
  EXPECT_EQ(whole->update(counting_bytes(11)), std::unexpected(MultipartMd5Error::too_much_data));
}

TEST(ContentChecksum, finishing_short_of_the_size_is_a_mismatch) {
  auto b = MultipartMd5Builder::create(10, 4);
  ASSERT_TRUE(b->update(counting_bytes(9)).has_value());
  EXPECT_EQ(std::move(*b).finish(), std::unexpected(MultipartMd5Error::size_mismatch));
}

TEST(ContentChecksum, contract_only_from_a_finish_that_agrees_with_the_geometry) {
  const auto data = counting_bytes(10);
  const auto finished = digest_in_pieces(10, 4, data, 10);
  ASSERT_TRUE(finished.has_value());

  const auto contract = checksum_contract_from_digests(10, 4, finished);
  ASSERT_TRUE(contract.has_value());
  const auto& c = std::get<OrderedMultipartMd5V1>(*contract);
  EXPECT_EQ(c.whole_md5, finished->whole_md5);
  EXPECT_EQ(c.storage_md5, finished->storage_md5);
  EXPECT_EQ(c.size, 10U);
  EXPECT_EQ(c.part_bytes, 4U);
  EXPECT_EQ(c.part_count, 3U);

  EXPECT_FALSE(checksum_contract_from_digests(10, 5, finished));  // 2 parts, not 3
  EXPECT_FALSE(checksum_contract_from_digests(0, 4, finished));
  EXPECT_FALSE(checksum_contract_from_digests(10, 0, finished));
  EXPECT_FALSE(checksum_contract_from_digests(10, 4, std::unexpected(MultipartMd5Error::size_mismatch)));
  MultipartMd5Digests huge = *finished;
  huge.part_count = std::uint64_t{1} << 32;
  EXPECT_FALSE(checksum_contract_from_digests(huge.part_count, 1, huge));
}

UploadChecksumContract sample_contract() {
  OrderedMultipartMd5V1 c;
  for (std::uint8_t i = 0; i < 16; ++i) {
    c.whole_md5[i] = i;
    c.storage_md5[i] = static_cast<std::uint8_t>(255 - i);
  }
  c.size = 10;
  c.part_bytes = 4;
  c.part_count = 3;
  return c;
}

constexpr std::string_view whole_json = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]";
constexpr std::string_view storage_json = "[255,254,253,252,251,250,249,248,247,246,245,244,243,242,241,240]";

std::string contract_json(std::string_view head, std::string_view tail = "") {
  return "{" + std::string(head) + "\"whole_md5\":" + std::string(whole_json) + ",\"storage_md5\":" +
         std::string(storage_json) + ",\"size\":10,\"part_bytes\":4,\"part_count\":3" + std::string(tail) + "}";
}

TEST(ContentChecksum, contract_json_is_written_with_the_tag_first) {
  EXPECT_EQ(serialize_upload_checksum_contract(sample_contract()),
            contract_json("\"contract\":\"ordered_multipart_md5_v1\","));
}

TEST(ContentChecksum, contract_json_reading) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  auto replaced = [](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string good = contract_json("\"contract\":\"ordered_multipart_md5_v1\",");
  const Case cases[] = {
      {"as written", good, true},
      {"tag last", contract_json("", ",\"contract\":\"ordered_multipart_md5_v1\""), true},
      {"other contract", contract_json("\"contract\":\"ordered_multipart_md5_v2\","), false},
      {"no contract", contract_json(""), false},
      {"contract twice",
       contract_json("\"contract\":\"ordered_multipart_md5_v1\",\"contract\":\"ordered_multipart_md5_v1\","), false},
      {"extra key", contract_json("\"contract\":\"ordered_multipart_md5_v1\",", ",\"extra\":1"), false},
      {"size twice", contract_json("\"contract\":\"ordered_multipart_md5_v1\",", ",\"size\":10"), false},
      {"missing part_count", replaced(good, ",\"part_count\":3", ""), false},
      {"15 digest bytes", replaced(good, "[0,1,", "[1,"), false},
      {"17 digest bytes", replaced(good, "[0,1,", "[0,0,1,"), false},
      {"digest byte 256", replaced(good, "[0,1,", "[256,1,"), false},
      {"part_count above 32 bits", replaced(good, "\"part_count\":3", "\"part_count\":4294967296"), false},
      {"not an object", "\"ordered_multipart_md5_v1\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_upload_checksum_contract(c.text);
    EXPECT_EQ(r.has_value(), c.accepted) << (r ? std::string() : r.error().describe());
    if (r) EXPECT_EQ(*r, sample_contract());
  }
  const auto other = parse_upload_checksum_contract(contract_json("\"contract\":\"other\","));
  ASSERT_FALSE(other.has_value());
  EXPECT_NE(other.error().message.find("ordered_multipart_md5_v1"), std::string::npos) << other.error().message;
  const auto shape = parse_upload_checksum_contract("5");
  ASSERT_FALSE(shape.has_value());
  EXPECT_NE(shape.error().message.find("internally tagged enum UploadChecksumContract"), std::string::npos)
      << shape.error().message;
}

Digest32 filled32(std::uint8_t v) {
  Digest32 d;
  d.fill(v);
  return d;
}
Digest16 filled16(std::uint8_t v) {
  Digest16 d;
  d.fill(v);
  return d;
}

TEST(ContentChecksum, prefix_digest_known_answers) {
  // sha256(b"sync-core/exact-upload-source-prefix/v1" + b"\0")
  EXPECT_EQ(hex_lower(ContentDigestAccumulator().finish()),
            "6691478ed2418d90750e1ad3a47fda898ff3879192728eafab819820e182dc2f");

  // ... + le(0) le(0) le(100) + 32 x 01 + 16 x 02 + le(1) le(100) le(150) + 32 x 03 + 16 x 04
  ContentDigestAccumulator chain;
  EXPECT_TRUE(chain.update_range(0, 0, 100, filled32(1), filled16(2)));
  EXPECT_TRUE(chain.update_range(1, 100, 150, filled32(3), filled16(4)));
  EXPECT_EQ(chain.range_count(), 2U);
  EXPECT_EQ(chain.next_offset(), 150U);
  EXPECT_EQ(hex_lower(std::move(chain).finish()), "2b31c5150156744d382a389e23abaea3098ca364680298e42e04cc19cf85279c");

  // ... + le(0) le(0) le(0) + 32 x 01 + 16 x 02: only the first range may be empty.
  ContentDigestAccumulator empty_first;
  EXPECT_TRUE(empty_first.update_range(0, 0, 0, filled32(1), filled16(2)));
  EXPECT_FALSE(empty_first.update_range(1, 0, 0, filled32(1), filled16(2)));
  EXPECT_EQ(hex_lower(std::move(empty_first).finish()),
            "7fa6923e338b09474ecd8a92c75ac71b7d058404f3f950738d690de4a90b06fd");
}

TEST(ContentChecksum, prefix_digest_refuses_ranges_out_of_chain_and_stays_unchanged) {
  struct Case {
    const char* name;
    std::uint64_t index;
    std::uint64_t start;
    std::uint64_t end;
  };
  // After one accepted range [0, 100):
  const Case refused[] = {
      {"index repeats", 0, 100, 150},  {"index skips", 2, 100, 150}, {"gap", 1, 101, 150},
      {"overlap", 1, 99, 150},         {"end below start", 1, 100, 99}, {"empty later range", 1, 100, 100},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ContentDigestAccumulator a;
    ASSERT_TRUE(a.update_range(0, 0, 100, filled32(1), filled16(2)));
    EXPECT_FALSE(a.update_range(c.index, c.start, c.end, filled32(9), filled16(9)));
    EXPECT_EQ(a.range_count(), 1U);
    EXPECT_EQ(a.next_offset(), 100U);
    // The correct next range is still taken, and the result is the one that
    // never saw the refused range.
    EXPECT_TRUE(a.update_range(1, 100, 150, filled32(3), filled16(4)));
    EXPECT_EQ(hex_lower(std::move(a).finish()), "2b31c5150156744d382a389e23abaea3098ca364680298e42e04cc19cf85279c");
  }

  ContentDigestAccumulator first;
  EXPECT_FALSE(first.update_range(1, 0, 10, filled32(1), filled16(2)));  // index 1 as the first call
  EXPECT_FALSE(first.update_range(0, 5, 10, filled32(1), filled16(2)));  // not starting at 0
  EXPECT_EQ(first.range_count(), 0U);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
