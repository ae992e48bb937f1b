#include "model/change/content_binding.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/json/parse.h"
#include "model/manifest/manifest_item.h"
#include "support/json_checks.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::expect_refused;
using test::read_ok;

constexpr std::string_view no_match = "data did not match any variant of untagged enum StoredExactRemoteContentBinding";

// "[0,1,...,n-1]"
std::string counting_array(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(i);
  return out + "]";
}

std::vector<std::uint8_t> counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

json::Result<StoredExactRemoteContentBinding> parse_binding(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return parse_stored_exact_remote_content_binding(*v);
}

TEST(ContentBinding, the_keys_decide_which_stored_form_reads) {
  const std::string sha = counting_array(32);
  const std::string md5 = counting_array(16);
  struct Case {
    const char* name;
    std::string text;
    int form;  // 0 legacy, 1 canonical, -1 neither
  };
  const std::vector<Case> cases = {
      {"legacy", R"({"version":7,"sha256":)" + sha + R"(,"logical_size":9})", 0},
      {"legacy in another key order", R"({"logical_size":9,"sha256":)" + sha + R"(,"version":7})", 0},
      {"legacy with a format key",
       R"({"version":7,"sha256":)" + sha + R"(,"logical_size":9,"format":"canonical_fingerprint_v1"})", -1},
      {"legacy with an unknown key", R"({"version":7,"sha256":)" + sha + R"(,"logical_size":9,"x":1})", -1},
      {"legacy without logical_size", R"({"version":7,"sha256":)" + sha + "}", -1},
      {"legacy with a negative version", R"({"version":-1,"sha256":)" + sha + R"(,"logical_size":9})", -1},
      // The reader keeps the digest as written; its length is checked later.
      {"legacy with a short digest", R"({"version":7,"sha256":[1,2],"logical_size":9})", 0},
      {"canonical md5",
       R"({"format":"canonical_fingerprint_v1","version":3,"algorithm":"md5","bytes":)" + md5 + R"(,"logical_size":4})",
       1},
      {"canonical sha256",
       R"({"format":"canonical_fingerprint_v1","version":3,"algorithm":"sha256","bytes":)" + sha +
           R"(,"logical_size":4})",
       1},
      {"canonical with an unknown algorithm",
       R"({"format":"canonical_fingerprint_v1","version":3,"algorithm":"blake3","bytes":[1],"logical_size":4})", 1},
      {"canonical with an extra key",
       R"({"format":"canonical_fingerprint_v1","version":3,"algorithm":"md5","bytes":)" + md5 +
           R"(,"logical_size":4,"sha256":[]})",
       -1},
      {"canonical without format", R"({"version":3,"algorithm":"md5","bytes":)" + md5 + R"(,"logical_size":4})", -1},
      {"canonical with another format word",
       R"({"format":"canonical_fingerprint_v2","version":3,"algorithm":"md5","bytes":)" + md5 + R"(,"logical_size":4})",
       -1},
      {"canonical with a text version",
       R"({"format":"canonical_fingerprint_v1","version":"3","algorithm":"md5","bytes":)" + md5 +
           R"(,"logical_size":4})",
       -1},
      {"canonical with a byte of 256",
       R"({"format":"canonical_fingerprint_v1","version":3,"algorithm":"md5","bytes":[256],"logical_size":4})", -1},
      {"the fields as an array", "[7," + sha + ",9]", -1},
      {"a string", R"("sha256")", -1},
      {"null", "null", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_binding(c.text);
    if (c.form < 0) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, json::ErrorKind::no_matching_variant);
      EXPECT_EQ(r.error().message, no_match);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().describe();
      EXPECT_EQ(static_cast<int>(r->index()), c.form);
    }
  }
}

TEST(ContentBinding, stored_values_are_kept_as_written) {
  auto legacy = parse_binding(R"({"sha256":[1,2,3],"logical_size":18446744073709551615,"version":0})");
  ASSERT_TRUE(legacy) << legacy.error().describe();
  EXPECT_EQ(*legacy, StoredExactRemoteContentBinding(
                         StoredLegacyExactRemoteContentBinding{0, {1, 2, 3}, 18446744073709551615ull}));

  auto canonical = parse_binding(
      R"({"logical_size":4,"bytes":[],"algorithm":"MD5","version":3,"format":"canonical_fingerprint_v1"})");
  ASSERT_TRUE(canonical) << canonical.error().describe();
  EXPECT_EQ(*canonical, StoredExactRemoteContentBinding(StoredCanonicalExactRemoteContentBinding{
                            CanonicalFingerprintFormat::canonical_fingerprint_v1, 3, "MD5", {}, 4}));
}

TEST(ContentBinding, writer_picks_the_form_from_the_legacy_mark) {
  Digest32 sha{};
  for (std::size_t i = 0; i < sha.size(); ++i) sha[i] = static_cast<std::uint8_t>(i);
  Digest16 md{};
  for (std::size_t i = 0; i < md.size(); ++i) md[i] = static_cast<std::uint8_t>(255 - i);
  std::string md_text = "[";
  for (std::size_t i = 0; i < md.size(); ++i) md_text += (i ? "," : "") + std::to_string(255 - i);
  md_text += "]";

  struct Case {
    const char* name;
    ExactRemoteContentBinding binding;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"legacy sha256",
       {5, 6, ContentFingerprint::sha256(sha), true},
       R"({"version":5,"sha256":)" + counting_array(32) + R"(,"logical_size":6})"},
      {"canonical sha256",
       {5, 6, ContentFingerprint::sha256(sha), false},
       R"({"format":"canonical_fingerprint_v1","version":5,"algorithm":"sha256","bytes":)" + counting_array(32) +
           R"(,"logical_size":6})"},
      {"canonical md5",
       {18446744073709551615ull, 0, ContentFingerprint::md5(md), false},
       R"({"format":"canonical_fingerprint_v1","version":18446744073709551615,"algorithm":"md5","bytes":)" + md_text +
           R"(,"logical_size":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = write_exact_remote_content_binding(c.binding);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
    // And back: the stored form reads and gives the same binding, mark included.
    auto stored = parse_binding(*text);
    ASSERT_TRUE(stored) << stored.error().describe();
    auto back = exact_remote_content_binding_from_stored(*stored);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.binding);
  }

  auto legacy_md5 = write_exact_remote_content_binding({5, 6, ContentFingerprint::md5(md), true});
  ASSERT_FALSE(legacy_md5.has_value());
  EXPECT_EQ(legacy_md5.error(), ModelRefusal::invalid_value);
}

TEST(ContentBinding, a_stored_digest_must_fit_its_algorithm_before_use) {
  using Legacy = StoredLegacyExactRemoteContentBinding;
  using Canonical = StoredCanonicalExactRemoteContentBinding;
  const auto f = CanonicalFingerprintFormat::canonical_fingerprint_v1;
  struct Case {
    const char* name;
    StoredExactRemoteContentBinding stored;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"legacy of 32 bytes", Legacy{1, counting_bytes(32), 2}, true},
      {"legacy of 31 bytes", Legacy{1, counting_bytes(31), 2}, false},
      {"legacy of 16 bytes", Legacy{1, counting_bytes(16), 2}, false},
      {"md5 of 16 bytes", Canonical{f, 1, "md5", counting_bytes(16), 2}, true},
      {"md5 of 32 bytes", Canonical{f, 1, "md5", counting_bytes(32), 2}, false},
      {"sha256 of 32 bytes", Canonical{f, 1, "sha256", counting_bytes(32), 2}, true},
      {"sha256 of 16 bytes", Canonical{f, 1, "sha256", counting_bytes(16), 2}, false},
      {"SHA256 in capitals", Canonical{f, 1, "SHA256", counting_bytes(32), 2}, false},
      {"an unknown algorithm", Canonical{f, 1, "blake3", counting_bytes(32), 2}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = exact_remote_content_binding_from_stored(c.stored);
    EXPECT_EQ(r.has_value(), c.usable);
    if (!r) EXPECT_EQ(r.error(), ModelRefusal::invalid_value);
  }
  auto md = exact_remote_content_binding_from_stored(Canonical{f, 9, "md5", counting_bytes(16), 10});
  ASSERT_TRUE(md.has_value());
  EXPECT_EQ(md->content_version, 9u);
  EXPECT_EQ(md->logical_size, 10u);
  EXPECT_FALSE(md->legacy);
  EXPECT_EQ(md->fingerprint.algorithm(), ContentFingerprintAlgorithm::md5);
  const auto b = md->fingerprint.bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.end()), counting_bytes(16));
}

TEST(ContentBinding, byte_strings_and_32_byte_values) {
  using ByteString = std::vector<std::uint8_t>;
  using Bytes32 = std::array<std::uint8_t, 32>;
  EXPECT_EQ(read_ok<ByteString>("[]"), ByteString{});
  EXPECT_EQ(read_ok<ByteString>("[0,255,7]"), (ByteString{0, 255, 7}));
  for (const char* bad : {"[256]", "[-1]", "[1.5]", "[1.0]", "[\"1\"]", "[null]", "[true]", "\"ab\"", "{}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(json::read<ByteString>(bad).has_value());
  }
  auto value = read_ok<Bytes32>(counting_array(32));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)[31], 31);
  expect_refused<Bytes32>(counting_array(31), "an array of length 32");
  expect_refused<Bytes32>(counting_array(33), "an array of length 32");
}

TEST(ContentBinding, stored_placements_read_exact_platform_words) {
  auto p =
      read_ok<SerializedPlacement>(R"({"relative_path":"a/B","extra":[1,2],"collision_key":"a/b","platform":"MacOs"})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, (SerializedPlacement{PlacementPlatform::mac_os, "a/B", "a/b"}));

  expect_refused<SerializedPlacement>(R"({"platform":"windows","relative_path":"a","collision_key":"a"})",
                                      "unknown variant `windows`, expected `Windows` or `MacOs`");
  expect_refused<SerializedPlacement>(R"({"platform":"Windows","relative_path":"a"})", "missing field `collision_key`");
  expect_refused<SerializedPlacement>(R"(["Windows","a","a"])", "struct SerializedPlacement");

  EXPECT_EQ(json::write(SerializedPlacement{PlacementPlatform::windows, "Docs/Ä", "docs/ä"}),
            R"({"platform":"Windows","relative_path":"Docs/Ä","collision_key":"docs/ä"})");
}

TEST(ContentBinding, item_kinds_are_exact_words) {
  EXPECT_EQ(read_ok<RemoteItemKind>(R"("folder")"), RemoteItemKind::folder);
  EXPECT_EQ(read_ok<RemoteItemKind>(R"("file")"), RemoteItemKind::file);
  expect_refused<RemoteItemKind>(R"("File")", "unknown variant `File`");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
