#include "model/json/parse.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmora::core::json {
namespace {

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_number_char(char c) noexcept {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

std::uint32_t narrow(std::size_t n) noexcept {
  return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
}

// The position of the byte at `offset`, or of the end of the text when
// `offset` is past its last byte (then the column counts the line's bytes).
Position position_of(std::string_view text, std::size_t offset) {
  const std::size_t stop = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < stop; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  const std::size_t column = offset >= text.size() ? text.size() - line_start : offset - line_start + 1;
  return {narrow(line), narrow(column)};
}

Error error_at(ErrorKind kind, std::string message, Position at) {
  return Error{kind, std::move(message), at.line, at.column};
}

// Builds the position-tagged tree from the library's events. The library
// reports no positions, so a cursor walks the text in step with the events:
// between two tokens JSON allows only whitespace and one ',' or ':', so each
// event's token starts at the next other byte.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(std::string_view text) : text_(text) {}

  bool null() override { return literal(Value{}, 4); }
  bool boolean(bool b) override { return literal(Value::boolean(b), b ? 4 : 5); }
  bool number_integer(std::int64_t n) override { return number(Value::signed_integer(n)); }
  bool number_unsigned(std::uint64_t n) override { return number(Value::unsigned_integer(n)); }
  bool number_float(double d, const std::string& token) override { return number(Value::floating(d, token)); }

  bool string(std::string& s) override {
    const std::size_t b = token_start();
    return place(Value::string(std::move(s)), b, string_end(b));
  }

  // Only the binary formats produce these; the text reader never does.
  bool binary(nlohmann::json::binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Value::object()); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(std::string& k) override {
    const std::size_t b = token_start();
    const std::size_t e = string_end(b);
    advance(e);
    stack_.back()->members_mut().push_back(Member{std::move(k), at(e), Value{}});
    advance(e + 1);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& ex) override {
    error_ = classify(position, ex.what());
    return false;
  }

  std::optional<Error>& error() noexcept { return error_; }
  Value take_root() noexcept { return std::move(root_); }

 private:
  std::size_t token_start() {
    std::size_t i = cursor_;
    while (i < text_.size() && (is_space(text_[i]) || text_[i] == ',' || text_[i] == ':')) ++i;
    advance(i);
    return i;
  }

  // The closing quote of the string token that opens at `b` (the library has
  // already checked the token, escapes included).
  std::size_t string_end(std::size_t b) const {
    std::size_t i = b + 1;
    while (i < text_.size() && text_[i] != '"') i += text_[i] == '\\' ? 2 : 1;
    return std::min(i, text_.size() - 1);
  }

  void advance(std::size_t to) {
    for (; cursor_ < to && cursor_ < text_.size(); ++cursor_) {
      if (text_[cursor_] == '\n') {
        ++line_;
        line_start_ = cursor_ + 1;
      }
    }
  }

  // Valid once the cursor has reached `offset` on the same line.
  Position at(std::size_t offset) const { return {narrow(line_), narrow(offset - line_start_ + 1)}; }

  bool literal(Value v, std::size_t length) {
    const std::size_t b = token_start();
    return place(std::move(v), b, b + length - 1);
  }

  bool number(Value v) {
    const std::size_t b = token_start();
    std::size_t e = b;
    while (e + 1 < text_.size() && is_number_char(text_[e + 1])) ++e;
    return place(std::move(v), b, e);
  }

  bool place(Value v, std::size_t b, std::size_t e) {
    v.set_span(at(b), at(e));
    advance(e + 1);
    insert(std::move(v));
    return true;
  }

  Value* insert(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.items_mut().push_back(std::move(v));
      return &parent.items_mut().back();
    }
    parent.members_mut().back().value = std::move(v);
    return &parent.members_mut().back().value;
  }

  bool open(Value container) {
    const std::size_t b = token_start();
    const Position begin = at(b);
    if (stack_.size() + 1 > max_nesting) {
      error_ = error_at(ErrorKind::recursion_limit, "recursion limit exceeded", begin);
      return false;
    }
    advance(b + 1);
    container.set_span(begin, begin);
    // The pointer stays valid: a parent's list only grows after this child closes.
    stack_.push_back(insert(std::move(container)));
    return true;
  }

  bool close() {
    const std::size_t b = token_start();
    Value* top = stack_.back();
    top->set_span(top->begin(), at(b));
    advance(b + 1);
    stack_.pop_back();
    return true;
  }

  Error classify(std::size_t position, std::string_view what) const {
    // The library's text reads "[json.exception.parse_error.101] parse error at
    // line L, column C: <detail>"; only the detail is kept.
    std::string_view detail = what;
    if (const auto p = what.find(": "); p != std::string_view::npos) detail = what.substr(p + 2);
    const std::size_t offset = position == 0 ? 0 : position - 1;

    if (detail.find("; expected end of input") != std::string_view::npos) {
      std::size_t first = cursor_;
      while (first < text_.size() && is_space(text_[first])) ++first;
      return error_at(ErrorKind::trailing_characters, "trailing characters", position_of(text_, first));
    }
    if (offset >= text_.size()) {
      std::string_view what_open = "a value";
      if (detail.find("missing closing quote") != std::string_view::npos) {
        what_open = "a string";
      } else if (!stack_.empty()) {
        what_open = stack_.back()->is_object() ? "an object" : "a list";
      }
      return error_at(ErrorKind::eof, "EOF while parsing " + std::string(what_open),
                      position_of(text_, text_.size()));
    }
    const Position at_offset = position_of(text_, offset);
    // The library's token text is not reset for brackets, so look at the byte.
    if (text_[offset] == ']' || text_[offset] == '}') {
      std::size_t i = offset;
      while (i > 0 && is_space(text_[i - 1])) --i;
      if (i > 0 && text_[i - 1] == ',') return error_at(ErrorKind::syntax, "trailing comma", at_offset);
    }
    if (detail.find("while parsing object key") != std::string_view::npos) {
      return error_at(ErrorKind::syntax, "key must be a string", at_offset);
    }
    if (detail.find("while parsing object separator") != std::string_view::npos) {
      return error_at(ErrorKind::syntax, "expected `:`", at_offset);
    }
    return error_at(ErrorKind::syntax, std::string(detail), at_offset);
  }

  std::string_view text_;
  std::size_t cursor_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  Value root_;
  std::vector<Value*> stack_;
  std::optional<Error> error_;
};

void collect_duplicate(const Value& v, std::optional<Error>& found) {
  if (found) return;
  if (v.is_array()) {
    for (const Value& item : v.items()) collect_duplicate(item, found);
    return;
  }
  if (!v.is_object()) return;
  std::unordered_set<std::string_view> seen;
  for (const Member& m : v.members()) {
    if (!seen.insert(m.key).second) {
      found = Error{ErrorKind::duplicate_field, "duplicate key `" + m.key + "`", m.key_end.line, m.key_end.column};
      return;
    }
    collect_duplicate(m.value, found);
    if (found) return;
  }
}

}  // namespace

Result<Value> parse(std::string_view text) {
  // The library would skip a byte-order mark; stored documents never start with one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(error_at(ErrorKind::syntax, "expected value", Position{1, 1}));
  }
  Builder builder(text);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(error_at(ErrorKind::syntax, e.what(), position_of(text, 0)));
  }
  if (builder.error()) return std::unexpected(std::move(*builder.error()));
  if (!ok) return std::unexpected(error_at(ErrorKind::syntax, "unreadable document", position_of(text, 0)));
  return builder.take_root();
}

std::optional<Error> find_duplicate_key(const Value& value) {
  std::optional<Error> found;
  collect_duplicate(value, found);
  return found;
}

}  // namespace velmora::core::json
