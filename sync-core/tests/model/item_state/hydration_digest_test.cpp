#include "model/item_state/hydration_digest.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

void append_le(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// 48 bytes: bytes 0..31, then 7 and 9 little-endian.
std::vector<std::uint8_t> sample_request() {
  std::vector<std::uint8_t> r;
  for (std::uint8_t i = 0; i < 32; ++i) r.push_back(i);
  append_le(r, 7);
  append_le(r, 9);
  return r;
}

// 16 x 0xAA, texts "a", "bc", "" each after len64le, 32 x 0x11, then 1, 2, 3,
// 100, 5, 6 little-endian.
std::vector<std::uint8_t> sample_cohort() {
  std::vector<std::uint8_t> c(16, 0xAA);
  for (std::string_view t : {std::string_view("a"), std::string_view("bc"), std::string_view("")}) {
    append_le(c, t.size());
    c.insert(c.end(), t.begin(), t.end());
  }
  c.insert(c.end(), 32, 0x11);
  for (std::uint64_t v : {1, 2, 3, 100, 5, 6}) append_le(c, v);
  return c;
}

TEST(HydrationDigest, digest_known_answers) {
  // sha256(b"hydration-request-v1" + 8 zero bytes)
  EXPECT_EQ(digest_hex(hydration_digest(hydration_request_tag, {})),
            "0615404e4610afa191ee7f18f0dd03c8dd71eb86b27a2e53eca4da32f2dc3f05");
  // sha256(b"hydration-request-v1" + len64le(48) + request)
  EXPECT_EQ(digest_hex(hydration_digest(hydration_request_tag, sample_request())),
            "8994f8e5f12d6211c7c5244b2a1ab281c56a3166c3893e69df3d867e82551af7");
}

TEST(HydrationDigest, digest_hex_is_lower_case_first_byte_first) {
  Digest32 d{};
  EXPECT_EQ(digest_hex(d), std::string(64, '0'));
  d[0] = 0x0A;
  d[31] = 0xFF;
  EXPECT_EQ(digest_hex(d), "0a" + std::string(60, '0') + "ff");
}

TEST(HydrationDigest, range_sets_are_validated_sorted_and_merged) {
  struct Case {
    const char* name;
    std::uint64_t length;
    std::vector<HydrationRange> in;
    std::optional<std::vector<HydrationRange>> out;  // none: refused
  };
  const std::uint64_t max_length = (std::uint64_t{1} << 63) - 1;
  const Case cases[] = {
      {"empty file, no range", 0, {}, std::vector<HydrationRange>{}},
      {"empty file with a range", 0, {{0, 1}}, std::nullopt},
      {"no range for a positive length", 100, {}, std::nullopt},
      {"three ranges", 100, {{0, 1}, {2, 3}, {4, 5}}, std::nullopt},
      {"empty range", 100, {{5, 5}}, std::nullopt},
      {"reversed range", 100, {{6, 5}}, std::nullopt},
      {"past the length", 100, {{0, 101}}, std::nullopt},
      {"up to the length", 100, {{0, 100}}, std::vector<HydrationRange>{{0, 100}}},
      {"sorted and touching ranges merge", 100, {{50, 60}, {0, 50}}, std::vector<HydrationRange>{{0, 60}}},
      {"overlap keeps the larger end", 100, {{0, 40}, {10, 20}}, std::vector<HydrationRange>{{0, 40}}},
      {"gap stays two", 100, {{20, 30}, {0, 10}}, std::vector<HydrationRange>{{0, 10}, {20, 30}}},
      {"largest length", max_length, {{0, max_length}}, std::vector<HydrationRange>{{0, max_length}}},
      {"length above 2^63-1", max_length + 1, {{0, 1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = build_hydration_range_set(c.length, c.in);
    if (!c.out) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), HydrationRefusal::invalid_interval);
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->length(), c.length);
    EXPECT_EQ(r->ranges(), *c.out);
  }
}

TEST(HydrationDigest, binding_known_answer) {
  const std::vector<HydrationRange> demanded = {{20, 30}, {0, 10}};
  const std::vector<HydrationRange> bound = {{2, 8}};
  const auto b = bind_hydration_request(sample_request(), sample_cohort(), 100, demanded, bound);
  ASSERT_TRUE(b.has_value());
  // sha256(b"hydration-cohort-v1" + len64le(len(cohort)) + cohort)
  EXPECT_EQ(digest_hex(b->cohort_digest), "e09af92cd6999983b585e7817e89904ba5c60a1c3b4b647e16e6d275e909aefb");
  // data = request_digest + cohort_digest + le(100) + le(0) le(10) le(20) le(30) + le(2) le(8);
  // sha256(b"exact-hydration-binding-v1" + len64le(data) + data); demanded ranges in sorted order.
  EXPECT_EQ(digest_hex(b->binding_digest), "105e60c5d63fd17e2b60b12985d73baa63f8123a8752859e82929dd62342fe7b");
  EXPECT_EQ(b->demanded.ranges(), (std::vector<HydrationRange>{{0, 10}, {20, 30}}));

  // sha256(b"exact-hydration-delivery-v1" + len64le(48) + binding_digest + le(2) + le(8))
  const auto d = hydration_delivery(*b, 2, 8);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(digest_hex(d->delivery_digest), "ee77a3326834b5367ebc6ec333b0cfb595b6210693046773985b87b0b0102300");
  EXPECT_EQ(d->binding, *b);
  EXPECT_EQ(d->delivered, (HydrationRange{2, 8}));
}

TEST(HydrationDigest, bound_ranges_must_each_lie_in_one_demanded_range) {
  struct Case {
    const char* name;
    std::uint64_t length;
    std::vector<HydrationRange> demanded;
    std::vector<HydrationRange> bound;
    bool accepted;
  };
  const Case cases[] = {
      // An empty bound set exists only for an empty file: a positive length
      // with no bound range is refused by the range-set rules.
      {"nothing bound, positive length", 100, {{0, 10}, {50, 60}}, {}, false},
      {"nothing bound, empty file", 0, {}, {}, true},
      {"inside the merged demand", 100, {{0, 10}, {10, 20}}, {{5, 15}}, true},
      {"straddles two demanded ranges", 100, {{0, 10}, {11, 20}}, {{5, 15}}, false},
      {"outside the demand", 100, {{0, 10}}, {{10, 12}}, false},
      {"two bound inside two demanded", 100, {{0, 10}, {20, 30}}, {{1, 2}, {25, 30}}, true},
      {"demanded refused first", 100, {}, {{0, 1}}, false},
      {"bound past the length", 100, {{0, 100}}, {{0, 101}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = bind_hydration_request({}, {}, c.length, c.demanded, c.bound);
    EXPECT_EQ(r.has_value(), c.accepted);
    if (!r) EXPECT_EQ(r.error(), HydrationRefusal::invalid_interval);
  }
}

TEST(HydrationDigest, delivery_must_lie_inside_one_bound_range) {
  const auto b = bind_hydration_request(sample_request(), sample_cohort(), 100,
                                        std::vector<HydrationRange>{{0, 50}, {60, 100}},
                                        std::vector<HydrationRange>{{0, 20}, {30, 50}});
  ASSERT_TRUE(b.has_value());
  struct Case {
    const char* name;
    std::uint64_t start;
    std::uint64_t end;
    bool accepted;
  };
  const Case cases[] = {
      {"empty", 10, 10, false},
      {"reversed", 11, 10, false},
      {"a whole bound range", 30, 50, true},
      {"inside a bound range", 5, 6, true},
      {"straddles two bound ranges", 10, 40, false},
      {"only demanded", 60, 70, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = hydration_delivery(*b, c.start, c.end);
    EXPECT_EQ(d.has_value(), c.accepted);
    if (!d) EXPECT_EQ(d.error(), HydrationRefusal::range_not_bound);
    EXPECT_EQ(ranges_cover(b->bound, c.start, c.end), c.accepted);
  }
  // Deliveries of different ranges are told apart.
  EXPECT_NE(hydration_delivery(*b, 0, 20)->delivery_digest, hydration_delivery(*b, 30, 50)->delivery_digest);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
