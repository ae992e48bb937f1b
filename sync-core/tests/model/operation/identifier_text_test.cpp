#include "model/operation/identifier_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

constexpr std::string_view hex32 = "00112233445566778899aabbccddeeff";
constexpr std::string_view hex64 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

Id128Bytes bytes128() {
  return {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
}

Id256Bytes bytes256() {
  Id256Bytes b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

TEST(IdentifierText, hex_identities_parse_only_their_exact_forms) {
  const std::string h32(hex32);
  struct Case {
    const char* name;
    std::string text;
    std::optional<HexIdentity> expected;
  };
  const std::vector<Case> cases = {
      {"32 digits", h32, HexIdentity(Id128{bytes128()})},
      {"64 digits", std::string(hex64), HexIdentity(Id256{bytes256()})},
      {"counter 1", h32 + "-1", HexIdentity(*Id128WithCounter::make(bytes128(), 1))},
      {"largest counter", h32 + "-4294967295", HexIdentity(*Id128WithCounter::make(bytes128(), 4294967295u))},
      {"counter 01", h32 + "-01", std::nullopt},
      {"counter 0", h32 + "-0", std::nullopt},
      {"counter beyond 32 bits", h32 + "-4294967296", std::nullopt},
      {"counter far beyond 32 bits", h32 + "-99999999999999999999", std::nullopt},
      {"empty counter", h32 + "-", std::nullopt},
      {"signed counter", h32 + "-+1", std::nullopt},
      {"second dash", h32 + "-1-2", std::nullopt},
      {"counter after 64 digits", std::string(hex64) + "-1", std::nullopt},
      {"upper-case digit", "00112233445566778899AABBCCDDEEFF", std::nullopt},
      {"upper-case digit with counter", "00112233445566778899aabbccddeeFf-3", std::nullopt},
      {"48 digits", std::string(hex64.substr(0, 48)), std::nullopt},
      {"31 digits", h32.substr(1), std::nullopt},
      {"not hex", "g0112233445566778899aabbccddeeff", std::nullopt},
      {"empty", "", std::nullopt},
      {"dash only", "-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_hex_id_with_counter(c.text), c.expected);
    if (c.expected) EXPECT_EQ(identity_hex_text(*c.expected), c.text) << "written back the same";
  }
}

TEST(IdentifierText, a_counter_starts_at_one) {
  EXPECT_FALSE(Id128WithCounter::make(bytes128(), 0).has_value());
  const auto id = Id128WithCounter::make(bytes128(), 12);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(identity_hex_text(*id), std::string(hex32) + "-12");
}

TEST(IdentifierText, mutation_ids_and_label_tokens) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<TokenRefusal> mutation;  // none: accepted
    std::optional<TokenRefusal> label;
  };
  const std::vector<Case> cases = {
      {"letters digits and marks", "Ab9-.:_", std::nullopt, std::nullopt},
      {"64 bytes", std::string(64, 'x'), std::nullopt, std::nullopt},
      {"65 bytes", std::string(65, 'x'), TokenRefusal::too_long, TokenRefusal::too_long},
      {"empty", "", TokenRefusal::empty, TokenRefusal::empty},
      {"slash", "a/b", TokenRefusal::invalid_character, TokenRefusal::invalid_character},
      {"backslash", "a\\b", TokenRefusal::invalid_character, TokenRefusal::invalid_character},
      {"blank", "a b", TokenRefusal::invalid_character, TokenRefusal::invalid_character},
      {"non-ASCII letter", "caf\xc3\xa9", TokenRefusal::invalid_character, TokenRefusal::invalid_character},
      {"zero byte", std::string("a\0b", 3), TokenRefusal::invalid_character, TokenRefusal::invalid_character},
      {"colon", "op:1", std::nullopt, std::nullopt},
      {"one dot", ".", std::nullopt, TokenRefusal::dot_segment},
      {"two dots", "..", std::nullopt, TokenRefusal::dot_segment},
      {"three dots", "...", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = validate_mutation_id(c.text);
    if (c.mutation) {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error(), *c.mutation);
    } else {
      ASSERT_TRUE(m.has_value()) << word(m.error());
      EXPECT_EQ(*m, c.text);
    }
    auto l = validate_label_token(c.text);
    if (c.label) {
      ASSERT_FALSE(l.has_value());
      EXPECT_EQ(l.error(), *c.label);
    } else {
      ASSERT_TRUE(l.has_value()) << word(l.error());
      EXPECT_EQ(*l, c.text);
    }
  }
}

TEST(IdentifierText, change_scope_ids_are_bounded_only_by_length) {
  EXPECT_EQ(validate_change_scope_id(std::string(512, '/')).value(), std::string(512, '/'));
  EXPECT_EQ(validate_change_scope_id(" any \\ text ").value(), " any \\ text ");
  EXPECT_EQ(validate_change_scope_id(std::string(513, 'a')).error(), TokenRefusal::too_long);
  EXPECT_EQ(validate_change_scope_id("").error(), TokenRefusal::empty);
  EXPECT_EQ(word(TokenRefusal::empty), "empty");
  EXPECT_EQ(word(TokenRefusal::too_long), "too_long");
}

TEST(IdentifierText, digest_texts_match_only_in_lower_case) {
  Digest16 d16{};
  for (std::size_t i = 0; i < d16.size(); ++i) d16[i] = bytes128()[i];
  const Digest32 d32 = bytes256();
  EXPECT_TRUE(parse_lower_hex_digest(d16, hex32));
  EXPECT_TRUE(parse_lower_hex_digest(d32, hex64));
  EXPECT_FALSE(parse_lower_hex_digest(d16, "00112233445566778899AABBCCDDEEFF"));
  EXPECT_FALSE(parse_lower_hex_digest(d16, "00112233445566778899aabbccddeefe")) << "one digit off";
  EXPECT_FALSE(parse_lower_hex_digest(d16, std::string(hex32) + "00")) << "too long";
  EXPECT_FALSE(parse_lower_hex_digest(d16, hex32.substr(2))) << "too short";
  EXPECT_FALSE(parse_lower_hex_digest(d32, hex32)) << "a 16-byte text for a 32-byte digest";
  EXPECT_FALSE(parse_lower_hex_digest(d16, "0x112233445566778899aabbccddeeff"));
  EXPECT_FALSE(parse_lower_hex_digest(d16, ""));
}

TEST(IdentifierText, allow_lists) {
  AllowList list;
  list.entries.insert({"a", 1});
  list.entries.insert({"b", 2});
  EXPECT_TRUE(list.allows("a", 1));
  EXPECT_TRUE(list.allows("b", 2));
  EXPECT_FALSE(list.allows("a", 2));
  EXPECT_FALSE(list.allows("c", 1));
  EXPECT_FALSE(AllowList{}.allows("", 0));
  list.allow_all = true;
  EXPECT_TRUE(list.allows("c", 99));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
