#include "model/json/shape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json_checks.h"

namespace velmora::core::json {
namespace {
namespace VELMORA_UNITY_ID {

using test::expect_refused;
using test::expect_round_trip;
using test::read_ok;

// ---- records ----

struct Sample {
  std::uint64_t id = 0;
  std::string name;
  std::optional<std::string> note;
  std::uint64_t count = 7;
  friend bool operator==(const Sample&, const Sample&) = default;
};
constexpr auto json_shape(std::type_identity<Sample>) {
  return record<Sample>("Sample", field<&Sample::id>("id"), field<&Sample::name>("name"),
                        field<&Sample::note>("note"), field<&Sample::count>("count", defaulted));
}

struct StrictSample : Sample {};
constexpr auto json_shape(std::type_identity<StrictSample>) {
  return record<StrictSample>("StrictSample", field<&Sample::id>("id"), field<&Sample::name>("name"),
                              field<&Sample::note>("note"), field<&Sample::count>("count", defaulted))
      .strict();
}

struct ObjectOnly {
  std::uint64_t id = 0;
};
constexpr auto json_shape(std::type_identity<ObjectOnly>) {
  return record<ObjectOnly>("ObjectOnly", field<&ObjectOnly::id>("id")).object_only();
}

struct Single {
  std::uint64_t value = 0;
};
constexpr auto json_shape(std::type_identity<Single>) {
  return record<Single>("Single", field<&Single::value>("value"));
}

struct Sparse {
  std::uint64_t id = 0;
  std::optional<std::string> extra;
  bool flag = false;
  std::vector<Sample> children;
  friend bool operator==(const Sparse&, const Sparse&) = default;
};
constexpr auto json_shape(std::type_identity<Sparse>) {
  return record<Sparse>("Sparse", field<&Sparse::id>("id"), field<&Sparse::extra>("extra", skip_if_default),
                        field<&Sparse::flag>("flag", defaulted | skip_if_default),
                        field<&Sparse::children>("children", defaulted));
}

TEST(JsonRecord, reads_keys_in_any_order_and_writes_declaration_order) {
  auto s = read_ok<Sample>("{\"count\": 3, \"note\": \"n\", \"name\": \"x\", \"id\": 1}");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (Sample{1, "x", "n", 3}));
  EXPECT_EQ(write(*s), "{\"id\":1,\"name\":\"x\",\"note\":\"n\",\"count\":3}");
  expect_round_trip<Sample>("{\"id\":1,\"name\":\"x\",\"note\":null,\"count\":0}");
  expect_round_trip<Sparse>("{\"id\":1,\"extra\":\"e\",\"flag\":true,\"children\":[{\"id\":2,\"name\":\"\",\"note\":null,\"count\":7}]}");
}

TEST(JsonRecord, absent_optional_and_defaulted_fields_take_their_defaults) {
  EXPECT_EQ(read_ok<Sample>("{\"id\":1,\"name\":\"x\"}"), (Sample{1, "x", std::nullopt, 7}));
  EXPECT_EQ(read_ok<Sample>("{\"id\":1,\"name\":\"x\",\"note\":null}"), (Sample{1, "x", std::nullopt, 7}));
  // The writer emits every field; an absent optional is null.
  EXPECT_EQ(write(Sample{1, "x", std::nullopt, 7}), "{\"id\":1,\"name\":\"x\",\"note\":null,\"count\":7}");
  // skip_if_default leaves out members that still hold the struct's default.
  EXPECT_EQ(write(Sparse{5, std::nullopt, false, {}}), "{\"id\":5,\"children\":[]}");
  EXPECT_EQ(read_ok<Sparse>("{\"id\":5}"), (Sparse{5, std::nullopt, false, {}}));
}

TEST(JsonRecord, refuses_malformed_records) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
    std::uint32_t column;
  };
  const Case cases[] = {
      {"first missing field in declaration order", "{\"count\":1}", "missing field `id`", 11},
      {"later missing field", "{\"id\":1 }", "missing field `name`", 9},
      {"repeated key", "{\"id\":1,\"name\":\"x\",\"id\":1}", "duplicate field `id`", 23},
      {"repeated optional key", "{\"id\":1,\"name\":\"x\",\"note\":null,\"note\":null}", "duplicate field `note`", 37},
      {"null for a required value", "{\"id\":null,\"name\":\"x\"}", "invalid type: null, expected u64", 10},
      {"value failure before missing check", "{\"id\":\"1\"}", "invalid type: string \"1\", expected u64", 9},
      {"wrong kind for text", "{\"id\":1,\"name\":5}", "invalid type: integer `5`, expected a string", 16},
      {"string for the record", "\"x\"", "invalid type: string \"x\", expected struct Sample", 3},
      {"null for the record", "null", "invalid type: null, expected struct Sample", 4},
      {"short array", "[1,\"x\"]", "invalid length 2, expected struct Sample with 4 elements", 7},
      {"empty array", "[]", "invalid length 0, expected struct Sample with 4 elements", 2},
      {"long array", "[1,\"x\",null,3,  4]", "trailing characters", 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e = expect_refused<Sample>(c.text, c.message);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.column, c.column);
  }
}

TEST(JsonRecord, unknown_keys_are_skipped_or_refused_per_record) {
  const std::string with_extras =
      "{\"x\":{\"deep\":[1,{\"x\":null}]},\"id\":1,\"x\":\"again\",\"name\":\"n\",\"y\":-1.5e3}";
  EXPECT_EQ(read_ok<Sample>(with_extras), (Sample{1, "n", std::nullopt, 7}));

  const Error e = expect_refused<StrictSample>(with_extras, "unknown field `x`");
  EXPECT_EQ(e.message, "unknown field `x`, expected one of `id`, `name`, `note`, `count`");
  EXPECT_EQ(e.column, 4u);
  EXPECT_TRUE(read_ok<StrictSample>("{\"id\":1,\"name\":\"n\"}").has_value());
}

TEST(JsonRecord, array_form_reads_fields_in_declaration_order) {
  EXPECT_EQ(read_ok<Sample>("[1,\"x\",\"n\",3]"), (Sample{1, "x", "n", 3}));
  // A defaulted field may be left off the end; an optional one must be there.
  EXPECT_EQ(read_ok<Sample>("[1,\"x\",null]"), (Sample{1, "x", std::nullopt, 7}));
  expect_refused<Sample>("[1,\"x\"]", "invalid length 2");
  expect_refused<Single>("[]", "invalid length 0, expected struct Single with 1 element");
  EXPECT_EQ(read_ok<Single>("[9]")->value, 9u);
  expect_refused<ObjectOnly>("[1]", "invalid type: sequence, expected struct ObjectOnly");
  EXPECT_EQ(read_ok<ObjectOnly>("{\"id\":4}")->id, 4u);
}

TEST(JsonRecord, nested_failure_reports_the_inner_position) {
  const std::string text =
      "{\n"
      "  \"id\": 1,\n"
      "  \"children\": [\n"
      "    {\"id\": 2, \"name\": \"a\"},\n"
      "    {\"id\": 3, \"name\": \"b\", \"count\": 1.5}\n"
      "  ]\n"
      "}";
  const Error e = expect_refused<Sparse>(text, "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(e.line, 5u);
  EXPECT_EQ(e.column, 39u);
  EXPECT_EQ(e.kind, ErrorKind::invalid_type);
}

// ---- enums ----

enum class Colour : std::uint8_t { red, green, blue };
constexpr auto json_shape(std::type_identity<Colour>) { return unit_enum<Colour>("Colour", "red", "green", "blue"); }
enum class Pair : std::uint8_t { left, right };
constexpr auto json_shape(std::type_identity<Pair>) { return unit_enum<Pair>("Pair", "left", "right"); }
enum class Only : std::uint8_t { one };
constexpr auto json_shape(std::type_identity<Only>) { return unit_enum<Only>("Only", "one"); }

TEST(JsonEnum, unit_variants_read_from_a_name_or_a_null_object) {
  EXPECT_EQ(read_ok<Colour>("\"red\""), Colour::red);
  EXPECT_EQ(read_ok<Colour>(" {\n \"green\" : null } "), Colour::green);
  EXPECT_EQ(write(Colour::blue), "\"blue\"");
  EXPECT_EQ(variant_name(Colour::green), "green");

  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"\"Red\"", "unknown variant `Red`, expected one of `red`, `green`, `blue`"},
      {"\"red \"", "unknown variant `red `, expected one of `red`, `green`, `blue`"},
      {"\"\"", "unknown variant ``, expected one of `red`, `green`, `blue`"},
      {"{\"rad\":null}", "unknown variant `rad`, expected one of `red`, `green`, `blue`"},
      {"{\"red\":1}", "invalid type: integer `1`, expected unit"},
      {"{\"red\":{}}", "invalid type: map, expected unit"},
      {"{}", "invalid value: map, expected map with a single key"},
      {"{\"red\":null,\"blue\":null}", "invalid value: map, expected map with a single key"},
      {"0", "invalid type: integer `0`, expected enum Colour"},
      {"[\"red\"]", "invalid type: sequence, expected enum Colour"},
      {"null", "invalid type: null, expected enum Colour"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expect_refused<Colour>(c.text, c.message).message, c.message);
  }
  expect_refused<Pair>("\"up\"", "unknown variant `up`, expected `left` or `right`");
  expect_refused<Only>("\"two\"", "unknown variant `two`, expected `one`");
}

struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
struct Circle {
  std::uint64_t radius = 0;
  friend bool operator==(const Circle&, const Circle&) = default;
};
struct Rect {
  std::uint64_t w = 0;
  std::uint64_t h = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};
constexpr auto json_shape(std::type_identity<Rect>) {
  return variant_record<Rect>("Figure::Rect", field<&Rect::w>("w"), field<&Rect::h>("h"));
}
struct Figure : std::variant<Empty, Circle, Rect, Sample> {
  using variant::variant;
  friend bool operator==(const Figure&, const Figure&) = default;
};
constexpr auto json_shape(std::type_identity<Figure>) {
  return tagged<Figure>("Figure", unit("Empty"), newtype<&Circle::radius>("Circle"), struct_variant("Rect"),
                        newtype("Labelled"));
}

TEST(JsonEnum, variants_with_values_are_one_key_objects) {
  expect_round_trip<Figure>("\"Empty\"");
  expect_round_trip<Figure>("{\"Circle\":3}");
  expect_round_trip<Figure>("{\"Rect\":{\"w\":1,\"h\":2}}");
  expect_round_trip<Figure>("{\"Labelled\":{\"id\":1,\"name\":\"l\",\"note\":null,\"count\":7}}");
  EXPECT_EQ(read_ok<Figure>("{\"Empty\":null}"), Figure{Empty{}});
  EXPECT_EQ(read_ok<Figure>("{\"Rect\":[4,5]}"), Figure{(Rect{4, 5})});
  EXPECT_EQ(read_ok<Figure>("{\"Rect\":{\"h\":5,\"w\":4,\"z\":0}}"), Figure{(Rect{4, 5})});

  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"\"Circle\"", "invalid type: unit variant, expected newtype variant"},
      {"\"Rect\"", "invalid type: unit variant, expected struct variant Figure::Rect"},
      {"{\"Rect\":[4]}", "invalid length 1, expected struct variant Figure::Rect with 2 elements"},
      {"{\"Rect\":{\"w\":4}}", "missing field `h`"},
      {"{\"Rect\":5}", "invalid type: integer `5`, expected struct variant Figure::Rect"},
      {"{\"Circle\":-1}", "invalid value: integer `-1`, expected u64"},
      {"{\"Circle\":null}", "invalid type: null, expected u64"},
      {"{\"Empty\":0}", "invalid type: integer `0`, expected unit"},
      {"{\"Square\":1}", "unknown variant `Square`, expected one of `Empty`, `Circle`, `Rect`, `Labelled`"},
      {"{\"Circle\":1,\"Rect\":[1,2]}", "invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expect_refused<Figure>(c.text, c.message).message, c.message);
  }
}

// ---- untagged ----

struct Wide {
  std::uint64_t a = 0;
  std::optional<std::uint64_t> b;
  friend bool operator==(const Wide&, const Wide&) = default;
};
constexpr auto json_shape(std::type_identity<Wide>) {
  return record<Wide>("Wide", field<&Wide::a>("a"), field<&Wide::b>("b")).strict();
}
struct Named {
  std::string a;
  friend bool operator==(const Named&, const Named&) = default;
};
constexpr auto json_shape(std::type_identity<Named>) { return record<Named>("Named", field<&Named::a>("a")); }
struct Either : std::variant<Wide, Named> {
  using variant::variant;
  friend bool operator==(const Either&, const Either&) = default;
};
constexpr auto json_shape(std::type_identity<Either>) { return untagged<Either>("Either"); }

TEST(JsonUntagged, first_form_that_reads_the_value_wins) {
  EXPECT_EQ(read_ok<Either>("{\"a\":1}"), Either{(Wide{1, std::nullopt})});
  EXPECT_EQ(read_ok<Either>("{\"a\":\"x\"}"), Either{Named{"x"}});
  // Wide refuses the unknown key, so the later form gets its turn.
  EXPECT_EQ(read_ok<Either>("{\"a\":\"x\",\"c\":1}"), Either{Named{"x"}});
  EXPECT_EQ(write(Either{Named{"x"}}), "{\"a\":\"x\"}");
  EXPECT_EQ(write(Either{(Wide{1, 2})}), "{\"a\":1,\"b\":2}");

  const Error e = expect_refused<Either>("{\"a\": null}", "data did not match any variant of untagged enum Either");
  EXPECT_EQ(e.kind, ErrorKind::no_matching_variant);
  EXPECT_EQ(e.column, 11u);
  // The array form counts too: [1, 2] is a Wide, ["x", 2] is neither.
  EXPECT_EQ(read_ok<Either>("[1, 2]"), Either{(Wide{1, 2})});
  expect_refused<Either>("[\"x\", 2]", "data did not match any variant of untagged enum Either");
}

// ---- internally tagged ----

struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Move {
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  friend bool operator==(const Move&, const Move&) = default;
};
constexpr auto json_shape(std::type_identity<Move>) {
  return variant_record<Move>("Event::move", field<&Move::x>("x"), field<&Move::y>("y")).strict();
}
struct Event : std::variant<Ping, Move> {
  using variant::variant;
  friend bool operator==(const Event&, const Event&) = default;
};
constexpr auto json_shape(std::type_identity<Event>) {
  return internally_tagged<Event>("Event", "type", unit("ping"), struct_variant("move"));
}

TEST(JsonInternallyTagged, tag_names_the_variant_wherever_it_stands) {
  expect_round_trip<Event>("{\"type\":\"move\",\"x\":1,\"y\":2}");
  expect_round_trip<Event>("{\"type\":\"ping\"}");
  EXPECT_EQ(read_ok<Event>("{\"x\":1,\"y\":2,\"type\":\"move\"}"), Event{(Move{1, 2})});
  EXPECT_EQ(read_ok<Event>("[\"move\",1,2]"), Event{(Move{1, 2})});
  EXPECT_EQ(read_ok<Event>("{\"type\":\"ping\",\"other\":[]}"), Event{Ping{}});

  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"{\"x\":1,\"y\":2}", "missing field `type`"},
      {"{\"type\":\"move\",\"type\":\"move\",\"x\":1,\"y\":2}", "duplicate field `type`"},
      {"{\"type\":\"jump\"}", "unknown variant `jump`, expected `ping` or `move`"},
      {"{\"type\":{\"move\":null},\"x\":1,\"y\":2}", "invalid type: map, expected variant identifier"},
      {"{\"type\":\"move\",\"x\":1,\"y\":2,\"z\":3}", "unknown field `z`, expected `x` or `y`"},
      {"{\"type\":\"move\",\"x\":1}", "missing field `y`"},
      {"[]", "invalid length 0, expected internally tagged enum Event"},
      {"[\"move\",1]", "invalid length 1, expected struct variant Event::move with 2 elements"},
      {"\"move\"", "invalid type: string \"move\", expected internally tagged enum Event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expect_refused<Event>(c.text, c.message).message, c.message);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core::json
