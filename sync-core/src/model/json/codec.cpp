#include "model/json/codec.h"

#include <algorithm>
#include <charconv>

namespace velmora::core::json {
namespace {

Error make(ErrorKind kind, std::string message, Position at) {
  return Error{kind, std::move(message), at.line, at.column};
}

std::string quoted(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += "\\u00";
      out.push_back(hex[(static_cast<unsigned char>(c) >> 4) & 0xf]);
      out.push_back(hex[static_cast<unsigned char>(c) & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::optional<std::size_t> index_of(std::span<const std::string_view> names, std::string_view name) {
  const auto it = std::ranges::find(names, name);
  if (it == names.end()) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}

}  // namespace

std::string describe_found(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer: return "integer `" + std::to_string(v.as_unsigned()) + "`";
    case Kind::signed_integer: return "integer `" + std::to_string(v.as_signed()) + "`";
    case Kind::floating: {
      if (!v.text().empty()) return "floating point `" + v.text() + "`";
      char buf[32];
      const auto r = std::to_chars(buf, buf + sizeof buf, v.as_double());
      return "floating point `" + std::string(buf, r.ptr) + "`";
    }
    case Kind::string: return "string " + quoted(v.text());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

Position error_position(const Value& v) {
  return v.is_array() || v.is_object() ? v.begin() : v.end();
}

std::string one_of(std::span<const std::string_view> names) {
  auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) return "nothing";
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

Error invalid_type(const Value& found, std::string_view expected) {
  return invalid_type(describe_found(found), expected, error_position(found));
}

Error invalid_type(std::string_view found, std::string_view expected, Position at) {
  return make(ErrorKind::invalid_type, "invalid type: " + std::string(found) + ", expected " + std::string(expected),
              at);
}

Error invalid_value(const Value& found, std::string_view expected) {
  return make(ErrorKind::invalid_value,
              "invalid value: " + describe_found(found) + ", expected " + std::string(expected),
              error_position(found));
}

Error invalid_length(std::size_t length, std::string_view expected, Position at) {
  return make(ErrorKind::invalid_length,
              "invalid length " + std::to_string(length) + ", expected " + std::string(expected), at);
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> expected, Position at) {
  return make(ErrorKind::unknown_variant, "unknown variant `" + std::string(name) + "`, expected " + one_of(expected),
              at);
}

Error unknown_field(std::string_view name, std::span<const std::string_view> expected, Position at) {
  return make(ErrorKind::unknown_field, "unknown field `" + std::string(name) + "`, expected " + one_of(expected),
              at);
}

Error missing_field(std::string_view name, Position at) {
  return make(ErrorKind::missing_field, "missing field `" + std::string(name) + "`", at);
}

Error duplicate_field(std::string_view name, Position at) {
  return make(ErrorKind::duplicate_field, "duplicate field `" + std::string(name) + "`", at);
}

Error trailing_characters(Position at) { return make(ErrorKind::trailing_characters, "trailing characters", at); }

Error custom_error(std::string message, Position at) { return make(ErrorKind::custom, std::move(message), at); }

Error no_matching_variant(std::string_view enum_name, Position at) {
  return make(ErrorKind::no_matching_variant,
              "data did not match any variant of untagged enum " + std::string(enum_name), at);
}

Result<ExternalTag> read_external_tag(const Value& v, std::string_view enum_name,
                                      std::span<const std::string_view> names) {
  if (v.is_string()) {
    const auto i = index_of(names, v.text());
    if (!i) return std::unexpected(unknown_variant(v.text(), names, v.end()));
    return ExternalTag{*i, nullptr};
  }
  if (v.is_object()) {
    const auto members = v.members();
    if (members.size() != 1) {
      const Position at = members.empty() ? v.end() : members[1].key_end;
      return std::unexpected(make(ErrorKind::invalid_value, "invalid value: map, expected map with a single key", at));
    }
    const auto i = index_of(names, members[0].key);
    if (!i) return std::unexpected(unknown_variant(members[0].key, names, members[0].key_end));
    return ExternalTag{*i, &members[0].value};
  }
  return std::unexpected(invalid_type(v, "enum " + std::string(enum_name)));
}

Result<std::size_t> read_internal_tag(const Value& v, std::string_view tag_key, std::string_view enum_name,
                                      std::span<const std::string_view> names) {
  const std::string expected = "internally tagged enum " + std::string(enum_name);
  const Value* tag = nullptr;
  if (v.is_object()) {
    for (const Member& m : v.members()) {
      if (m.key != tag_key) continue;
      if (tag != nullptr) return std::unexpected(duplicate_field(tag_key, m.key_end));
      tag = &m.value;
    }
    if (tag == nullptr) return std::unexpected(missing_field(tag_key, v.end()));
  } else if (v.is_array()) {
    if (v.items().empty()) return std::unexpected(invalid_length(0, expected, v.end()));
    tag = &v.items()[0];
  } else {
    return std::unexpected(invalid_type(v, expected));
  }
  if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier"));
  const auto i = index_of(names, tag->text());
  if (!i) return std::unexpected(unknown_variant(tag->text(), names, tag->end()));
  return *i;
}

}  // namespace velmora::core::json
