#include "model/json/value.h"

#include <algorithm>

namespace velmora::core::json {

std::string_view word(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::syntax: return "syntax";
    case ErrorKind::eof: return "eof";
    case ErrorKind::trailing_characters: return "trailing_characters";
    case ErrorKind::recursion_limit: return "recursion_limit";
    case ErrorKind::invalid_type: return "invalid_type";
    case ErrorKind::invalid_value: return "invalid_value";
    case ErrorKind::invalid_length: return "invalid_length";
    case ErrorKind::unknown_variant: return "unknown_variant";
    case ErrorKind::unknown_field: return "unknown_field";
    case ErrorKind::missing_field: return "missing_field";
    case ErrorKind::duplicate_field: return "duplicate_field";
    case ErrorKind::no_matching_variant: return "no_matching_variant";
    case ErrorKind::custom: return "custom";
  }
  return "unknown";
}

std::string Error::describe() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::boolean;
  v.bool_ = b;
  return v;
}

Value Value::unsigned_integer(std::uint64_t n) {
  Value v;
  v.kind_ = Kind::unsigned_integer;
  v.unsigned_ = n;
  return v;
}

Value Value::signed_integer(std::int64_t n) {
  Value v;
  v.kind_ = Kind::signed_integer;
  v.signed_ = n;
  return v;
}

Value Value::floating(double d, std::string token) {
  Value v;
  v.kind_ = Kind::floating;
  v.double_ = d;
  v.text_ = std::move(token);
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::string;
  v.text_ = std::move(s);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::array;
  v.items_ = std::move(items);
  return v;
}

Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::object;
  v.members_ = std::move(members);
  return v;
}

const Value* Value::find(std::string_view key) const noexcept {
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::null: return true;
    case Kind::boolean: return a.bool_ == b.bool_;
    case Kind::unsigned_integer: return a.unsigned_ == b.unsigned_;
    case Kind::signed_integer: return a.signed_ == b.signed_;
    case Kind::floating: return a.text_ == b.text_;
    case Kind::string: return a.text_ == b.text_;
    case Kind::array: return std::ranges::equal(a.items_, b.items_);
    case Kind::object: return std::ranges::equal(a.members_, b.members_);
  }
  return false;
}

}  // namespace velmora::core::json
