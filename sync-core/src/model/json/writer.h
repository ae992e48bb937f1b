#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/json/value.h"

namespace velmora::core::json {

// Compact JSON output: no whitespace, members in the order they are written.
// Writing never fails; texts are expected to be UTF-8 (every text read from a
// document is) and are copied byte for byte apart from the escapes JSON needs.
class Writer {
 public:
  void null();
  void boolean(bool b);
  void unsigned_integer(std::uint64_t n);
  void signed_integer(std::int64_t n);
  void string(std::string_view s);
  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();
  // A parsed value, members in their order (a repeated key stays repeated).
  void value(const Value& v);

  const std::string& text() const noexcept { return out_; }
  std::string take() noexcept { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

std::string to_text(const Value& v);

}  // namespace velmora::core::json
