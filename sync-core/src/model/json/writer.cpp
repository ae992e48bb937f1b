#include "model/json/writer.h"

#include <charconv>

namespace velmora::core::json {
namespace {

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(hex[(static_cast<unsigned char>(c) >> 4) & 0xf]);
          out.push_back(hex[static_cast<unsigned char>(c) & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

template <class I>
void append_integer(std::string& out, I n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace

void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

void Writer::null() {
  separate();
  out_ += "null";
}

void Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

void Writer::unsigned_integer(std::uint64_t n) {
  separate();
  append_integer(out_, n);
}

void Writer::signed_integer(std::int64_t n) {
  separate();
  append_integer(out_, n);
}

void Writer::string(std::string_view s) {
  separate();
  append_escaped(out_, s);
}

void Writer::begin_object() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
}

void Writer::key(std::string_view k) {
  separate();
  append_escaped(out_, k);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::end_object() {
  first_.pop_back();
  out_.push_back('}');
}

void Writer::begin_array() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::end_array() {
  first_.pop_back();
  out_.push_back(']');
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::null: null(); return;
    case Kind::boolean: boolean(v.as_bool()); return;
    case Kind::unsigned_integer: unsigned_integer(v.as_unsigned()); return;
    case Kind::signed_integer: signed_integer(v.as_signed()); return;
    case Kind::floating:
      separate();
      if (!v.text().empty()) {
        out_ += v.text();
      } else {
        char buf[32];
        const auto r = std::to_chars(buf, buf + sizeof buf, v.as_double());
        out_.append(buf, r.ptr);
      }
      return;
    case Kind::string: string(v.text()); return;
    case Kind::array:
      begin_array();
      for (const Value& item : v.items()) value(item);
      end_array();
      return;
    case Kind::object:
      begin_object();
      for (const Member& m : v.members()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      return;
  }
}

std::string to_text(const Value& v) {
  Writer w;
  w.value(v);
  return w.take();
}

}  // namespace velmora::core::json
