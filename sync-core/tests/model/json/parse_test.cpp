#include "model/json/parse.h"

#include <gtest/gtest.h>

#include <string>

#include "model/json/writer.h"

namespace velmora::core::json {
namespace {
namespace VELMORA_UNITY_ID {

TEST(JsonParse, keeps_member_order_repeated_keys_and_positions) {
  const std::string text = "{\n  \"b\": [true, null],\n  \"a\": \"x\",\n  \"b\": 2\n}";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value()) << v.error().describe();
  ASSERT_TRUE(v->is_object());
  const auto members = v->members();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "b");
  EXPECT_EQ(members[2].value.as_unsigned(), 2u);
  // find() answers the first occurrence; the record readers see both.
  EXPECT_TRUE(v->find("b")->is_array());

  EXPECT_EQ(v->begin(), (Position{1, 1}));
  EXPECT_EQ(v->end(), (Position{5, 1}));
  EXPECT_EQ(members[0].key_end, (Position{2, 5}));
  EXPECT_EQ(members[0].value.begin(), (Position{2, 8}));
  EXPECT_EQ(members[0].value.end(), (Position{2, 19}));
  EXPECT_EQ(members[0].value.items()[1].begin(), (Position{2, 15}));
  EXPECT_EQ(members[0].value.items()[1].end(), (Position{2, 18}));
  EXPECT_EQ(members[1].value.begin(), (Position{3, 8}));
  EXPECT_EQ(members[1].value.end(), (Position{3, 10}));
  EXPECT_EQ(members[2].value.end(), (Position{4, 8}));
}

TEST(JsonParse, numbers_keep_their_written_kind) {
  struct Case {
    const char* token;
    Kind kind;
  };
  const Case cases[] = {
      {"0", Kind::unsigned_integer},
      {"18446744073709551615", Kind::unsigned_integer},
      {"-1", Kind::signed_integer},
      {"-0", Kind::signed_integer},
      {"-9223372036854775808", Kind::signed_integer},
      {"1.0", Kind::floating},
      {"1e2", Kind::floating},
      {"-1.5E-3", Kind::floating},
      {"18446744073709551616", Kind::floating},
      {"-9223372036854775809", Kind::floating},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const std::string text = std::string("[") + c.token + "]";
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << v.error().describe();
    const Value& n = v->items()[0];
    EXPECT_EQ(n.kind(), c.kind);
    // A number's span covers exactly its token.
    EXPECT_EQ(n.begin().column, 2u);
    EXPECT_EQ(n.end().column, 1u + std::string(c.token).size());
    if (c.kind == Kind::floating) {
      EXPECT_EQ(n.text(), c.token);
    }
  }
  EXPECT_EQ(parse("18446744073709551615")->as_unsigned(), UINT64_MAX);
  EXPECT_EQ(parse("-9223372036854775808")->as_signed(), INT64_MIN);
}

TEST(JsonParse, refuses_malformed_text_with_line_and_column) {
  struct Case {
    const char* name;
    std::string text;
    ErrorKind kind;
    const char* fragment;
    std::uint32_t line;
    std::uint32_t column;
  };
  const Case cases[] = {
      {"empty", "", ErrorKind::eof, "EOF while parsing a value", 1, 0},
      {"blank", "  \n  ", ErrorKind::eof, "EOF while parsing a value", 2, 2},
      {"open list", "[1, 2", ErrorKind::eof, "EOF while parsing a list", 1, 5},
      {"open object", "{\"a\": 1", ErrorKind::eof, "EOF while parsing an object", 1, 7},
      {"open string", "\"abc", ErrorKind::eof, "EOF while parsing a string", 1, 4},
      {"object ends after a key", "{\"a\"", ErrorKind::eof, "EOF while parsing an object", 1, 4},
      {"cut literal", "tru", ErrorKind::eof, "EOF while parsing a value", 1, 3},
      {"value after object", "{\"a\":1} x", ErrorKind::trailing_characters, "trailing characters", 1, 9},
      {"second value", "1\n 2", ErrorKind::trailing_characters, "trailing characters", 2, 2},
      {"second object", "{}{}", ErrorKind::trailing_characters, "trailing characters", 1, 3},
      {"comma before bracket", "[1,]", ErrorKind::syntax, "trailing comma", 1, 4},
      {"comma before brace", "{\"a\":1 , }", ErrorKind::syntax, "trailing comma", 1, 10},
      {"number key", "{1:2}", ErrorKind::syntax, "key must be a string", 1, 2},
      {"missing colon", "{\"a\" 1}", ErrorKind::syntax, "expected `:`", 1, 6},
      {"byte-order mark", "\xEF\xBB\xBF{}", ErrorKind::syntax, "expected value", 1, 1},
      {"bad literal", "{\n \"a\": 1,\n \"b\": nul }", ErrorKind::syntax, "invalid literal", 3, 10},
      {"comment", "// note\n{}", ErrorKind::syntax, "syntax error", 1, 1},
      {"leading zero", "[01]", ErrorKind::syntax, "syntax error", 1, 3},
      {"raw control character", "[\"a\x01\"]", ErrorKind::syntax, "control character", 1, 4},
      {"bad escape", "[\"\\x\"]", ErrorKind::syntax, "backslash", 1, 4},
      {"ill-formed UTF-8", "[\"\xC3\x28\"]", ErrorKind::syntax, "UTF-8", 1, 4},
      {"single quotes", "['a']", ErrorKind::syntax, "syntax error", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse(c.text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind, c.kind) << v.error().describe();
    EXPECT_NE(v.error().message.find(c.fragment), std::string::npos) << v.error().message;
    EXPECT_EQ(v.error().line, c.line) << v.error().describe();
    EXPECT_EQ(v.error().column, c.column) << v.error().describe();
  }
}

TEST(JsonParse, nesting_stops_at_127_levels) {
  auto objects = [](std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
    s += "1";
    return s + std::string(depth, '}');
  };
  EXPECT_TRUE(parse(std::string(127, '[') + std::string(127, ']')).has_value());
  EXPECT_TRUE(parse(objects(127)).has_value());

  struct Case {
    const char* name;
    std::string text;
    std::uint32_t column;
  };
  const Case cases[] = {
      {"arrays", std::string(128, '[') + std::string(128, ']'), 128},
      {"objects", objects(128), 127 * 5 + 1},
      {"object inside arrays", std::string(127, '[') + "{}" + std::string(127, ']'), 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse(c.text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind, ErrorKind::recursion_limit);
    EXPECT_EQ(v.error().message, "recursion limit exceeded");
    EXPECT_EQ(v.error().column, c.column);
  }
}

TEST(JsonParse, finds_a_repeated_key_at_any_depth) {
  auto nested = parse("{\"a\": [{\"x\": 1, \"y\": 2, \"x\": 3}], \"b\": 1}");
  ASSERT_TRUE(nested.has_value());
  auto found = find_duplicate_key(*nested);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->message, "duplicate key `x`");
  EXPECT_EQ(found->line, 1u);
  EXPECT_EQ(found->column, 27u);

  // The same key in different objects is not a repetition.
  auto distinct = parse("{\"a\": {\"a\": 1}, \"b\": [{\"a\": 2}, {\"a\": 3}]}");
  ASSERT_TRUE(distinct.has_value());
  EXPECT_FALSE(find_duplicate_key(*distinct).has_value());
}

TEST(JsonWriter, writes_compact_text_that_reads_back_identically) {
  struct Case {
    const char* name;
    std::string text;
    std::string compact;
  };
  const Case cases[] = {
      {"whitespace dropped", " { \"a\" : [ 1 , -2 , 1.50 , 1e2 ] ,\n\t\"b\" : { } , \"c\" : [ ] } ",
       "{\"a\":[1,-2,1.50,1e2],\"b\":{},\"c\":[]}"},
      {"repeated key kept", "{\"k\":1,\"k\":2}", "{\"k\":1,\"k\":2}"},
      {"literals", "[true,false,null]", "[true,false,null]"},
      {"escapes normalised", "[\"\\/\\u00e9\\u0041\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\"]",
       "[\"/\xC3\xA9" "A\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\"]"},
      {"non-ASCII kept as UTF-8", "[\"\xE2\x82\xAC\xF0\x9D\x84\x9E\x7F\"]", "[\"\xE2\x82\xAC\xF0\x9D\x84\x9E\x7F\"]"},
      {"surrogate pair decoded", "[\"\\ud834\\udd1e\"]", "[\"\xF0\x9D\x84\x9E\"]"},
      {"extreme integers", "[18446744073709551615,-9223372036854775808]",
       "[18446744073709551615,-9223372036854775808]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().describe();
    const std::string written = to_text(*v);
    EXPECT_EQ(written, c.compact);
    auto again = parse(written);
    ASSERT_TRUE(again.has_value()) << again.error().describe();
    EXPECT_EQ(*again, *v);
    EXPECT_EQ(to_text(*again), written);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core::json
