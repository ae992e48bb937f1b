#include "model/json/codec.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json_checks.h"

namespace velmora::core::json {
namespace {
namespace VELMORA_UNITY_ID {

using test::expect_refused;
using test::read_ok;

TEST(JsonCodec, u64_takes_only_integers_written_as_integers) {
  struct Accepted {
    const char* text;
    std::uint64_t value;
  };
  const Accepted accepted[] = {
      {"0", 0}, {" 7 ", 7}, {"18446744073709551615", UINT64_MAX}, {"-0", 0},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_ok<std::uint64_t>(c.text), c.value);
  }

  struct Refused {
    const char* text;
    const char* message;
  };
  const Refused refused[] = {
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"1.5", "invalid type: floating point `1.5`, expected u64"},
      {"1.0", "invalid type: floating point `1.0`, expected u64"},
      {"1e2", "invalid type: floating point `1e2`, expected u64"},
      {"18446744073709551616", "invalid type: floating point `18446744073709551616`, expected u64"},
      {"\"5\"", "invalid type: string \"5\", expected u64"},
      {"null", "invalid type: null, expected u64"},
      {"true", "invalid type: boolean `true`, expected u64"},
      {"[1]", "invalid type: sequence, expected u64"},
      {"{}", "invalid type: map, expected u64"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    const Error e = expect_refused<std::uint64_t>(c.text, c.message);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.line, 1u);
  }
  // A scalar's failure points at its last byte, a container's at its bracket.
  EXPECT_EQ(expect_refused<std::uint64_t>("  -12", "invalid value").column, 5u);
  EXPECT_EQ(expect_refused<std::uint64_t>("  [1, 2]", "invalid type").column, 3u);
}

TEST(JsonCodec, narrower_integers_are_range_checked_not_truncated) {
  EXPECT_EQ(read_ok<std::uint8_t>("255"), 255);
  expect_refused<std::uint8_t>("256", "invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_ok<std::uint32_t>("4294967295"), UINT32_MAX);
  expect_refused<std::uint32_t>("4294967296", "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_ok<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(read_ok<std::int64_t>("9223372036854775807"), INT64_MAX);
  expect_refused<std::int64_t>("9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64");
  expect_refused<std::int32_t>("-2147483649", "invalid value: integer `-2147483649`, expected i32");
  expect_refused<std::int64_t>("2.0", "invalid type: floating point `2.0`, expected i64");

  EXPECT_EQ(write(std::uint64_t{UINT64_MAX}), "18446744073709551615");
  EXPECT_EQ(write(std::int64_t{INT64_MIN}), "-9223372036854775808");
}

TEST(JsonCodec, fixed_size_bytes_need_exactly_n_elements_of_0_to_255) {
  auto bytes = [](std::size_t n, std::string last = "") {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i * 8);
    if (!last.empty()) s += (n ? "," : "") + last;
    return s + "]";
  };
  using Id32 = std::array<std::uint8_t, 32>;
  using Digest16 = std::array<std::uint8_t, 16>;

  auto id = read_ok<Id32>(bytes(31, "255"));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ((*id)[0], 0);
  EXPECT_EQ((*id)[30], 240);
  EXPECT_EQ((*id)[31], 255);
  EXPECT_EQ(write(*id), bytes(31, "255"));
  EXPECT_TRUE(read_ok<Digest16>(bytes(16)).has_value());

  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"31 elements", bytes(31), "invalid length 31, expected an array of length 32"},
      {"33 elements", bytes(33), "invalid length 33, expected an array of length 32"},
      {"empty", "[]", "invalid length 0, expected an array of length 32"},
      {"element 256", bytes(31, "256"), "invalid value: integer `256`, expected u8"},
      {"negative element", bytes(31, "-1"), "invalid value: integer `-1`, expected u8"},
      {"fractional element", bytes(31, "1.0"), "invalid type: floating point `1.0`, expected u8"},
      {"text element", bytes(31, "\"a\""), "invalid type: string \"a\", expected u8"},
      {"hex text", "\"00ff\"", "invalid type: string \"00ff\", expected an array of length 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expect_refused<Id32>(c.text, c.message).message, c.message);
  }
  expect_refused<Digest16>(bytes(17), "invalid length 17, expected an array of length 16");
}

// Shaped like the project's identity types: a distinct type over a byte array.
class Token {
 public:
  using Bytes = std::array<std::uint8_t, 16>;
  explicit Token(const Bytes& bytes) : bytes_(bytes) {}
  const Bytes& bytes() const noexcept { return bytes_; }
  friend bool operator==(const Token&, const Token&) = default;

 private:
  Bytes bytes_;
};

TEST(JsonCodec, byte_identities_travel_as_their_array) {
  Token::Bytes raw{};
  raw[0] = 7;
  raw[15] = 255;
  const std::string text = "[7,0,0,0,0,0,0,0,0,0,0,0,0,0,0,255]";
  EXPECT_EQ(write(Token(raw)), text);
  EXPECT_EQ(read_ok<Token>(text), Token(raw));
  expect_refused<Token>("[7,0,0,0,0,0,0,0,0,0,0,0,0,0,0]", "invalid length 15, expected an array of length 16");
  expect_refused<Token>("[7,0,0,0,0,0,0,0,0,0,0,0,0,0,0,256]", "invalid value: integer `256`, expected u8");
}

TEST(JsonCodec, texts_round_trip_every_byte_a_string_may_hold) {
  std::string all;
  for (int c = 1; c < 128; ++c) all.push_back(static_cast<char>(c));
  all += "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E";  // é € 𝄞
  all.push_back('\0');
  const std::string written = write(all);
  EXPECT_EQ(written.find('\n'), std::string::npos);
  EXPECT_NE(written.find("\\u0000"), std::string::npos);
  EXPECT_EQ(read_ok<std::string>(written), all);

  EXPECT_EQ(write(std::string("a\"b\\c\n\x01/")), "\"a\\\"b\\\\c\\n\\u0001/\"");
  expect_refused<std::string>("5", "invalid type: integer `5`, expected a string");
  expect_refused<std::string>("null", "invalid type: null, expected a string");
}

TEST(JsonCodec, optionals_lists_and_booleans) {
  auto none = read_ok<std::optional<std::uint64_t>>("null");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto three = read_ok<std::optional<std::uint64_t>>("3");
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(*three, 3u);
  expect_refused<std::optional<std::uint64_t>>("\"3\"", "invalid type: string \"3\", expected u64");
  EXPECT_EQ(write(std::optional<std::string>{}), "null");

  EXPECT_EQ(read_ok<std::vector<std::uint64_t>>("[]"), std::vector<std::uint64_t>{});
  EXPECT_EQ(read_ok<std::vector<std::uint64_t>>("[1, 2,3]"), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(write(std::vector<std::uint64_t>{1, 2, 3}), "[1,2,3]");
  expect_refused<std::vector<std::uint64_t>>("{}", "invalid type: map, expected a sequence");
  // The first bad element fails the list, at that element.
  const Error e = expect_refused<std::vector<std::uint64_t>>("[1,\n 2,\n -3, -4]", "invalid value: integer `-3`");
  EXPECT_EQ(e.line, 3u);
  EXPECT_EQ(e.column, 3u);
  EXPECT_EQ(e.describe(), "invalid value: integer `-3`, expected u64 at line 3 column 3");

  EXPECT_EQ(read_ok<bool>("false"), false);
  expect_refused<bool>("0", "invalid type: integer `0`, expected a boolean");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core::json
