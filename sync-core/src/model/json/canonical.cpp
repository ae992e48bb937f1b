#include "model/json/canonical.h"

#include <algorithm>

#include "model/json/parse.h"
#include "model/json/writer.h"

namespace velmora::core::json {
namespace {

Value sorted(const Value& value) {
  if (value.is_array()) {
    Value out = Value::array();
    for (const Value& item : value.items()) out.items_mut().push_back(sorted(item));
    return out;
  }
  if (value.is_object()) {
    Value out = Value::object();
    for (const Member& m : value.members()) out.members_mut().push_back(Member{m.key, m.key_end, sorted(m.value)});
    std::stable_sort(out.members_mut().begin(), out.members_mut().end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
    return out;
  }
  return value;
}

}  // namespace

std::string canonical_text(const Value& value) { return to_text(sorted(value)); }

bool is_canonical_object_text(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed || !parsed->is_object()) return false;
  // A repeated key would be dropped by any reader that keeps one value per
  // key, so such a text cannot be its own re-serialisation.
  if (find_duplicate_key(*parsed)) return false;
  return canonical_text(*parsed) == text;
}

}  // namespace velmora::core::json
