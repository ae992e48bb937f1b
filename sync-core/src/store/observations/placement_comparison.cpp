#include "store/observations/placement_comparison.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "json/parse.h"
#include "json/value.h"

namespace velmora::core {
namespace {

constexpr std::string_view collision_key = "collision_key";

// The document without its collision key, and that key; none when the text
// is not an object with a text collision key.
std::optional<std::pair<json::Value, std::string>> split(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* key = doc->find(collision_key);
  if (!key || !key->is_string()) return std::nullopt;
  std::string key_text = key->text();
  auto& members = doc->members_mut();
  members.erase(std::remove_if(members.begin(), members.end(),
                               [](const json::Member& m) { return m.key == collision_key; }),
                members.end());
  return std::pair{std::move(*doc), std::move(key_text)};
}

}  // namespace

bool placements_differ_only_in_collision_key(std::string_view a, std::string_view b) {
  auto left = split(a);
  auto right = split(b);
  if (!left || !right) return false;
  return left->first == right->first && left->second != right->second;
}

}  // namespace velmora::core
