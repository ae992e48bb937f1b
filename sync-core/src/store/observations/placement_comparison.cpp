#include "store/observations/placement_comparison.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "model/json/parse.h"
#include "model/json/value.h"
#include "model/item_state/temporary_file_name.h"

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

bool is_temporary_file_rename(std::string_view source, std::string_view destination) {
  auto from = json::parse(source);
  auto to = json::parse(destination);
  if (!from || !to || !from->is_object() || !to->is_object()) return false;
  const json::Value* from_parent = from->find("stable_parent");
  const json::Value* to_parent = to->find("stable_parent");
  const json::Value* component = to->find("component");
  return from_parent && to_parent && *from_parent == *to_parent && component && component->is_string() &&
         is_temporary_file_name(component->text());
}

bool placements_differ_only_in_collision_key(std::string_view a, std::string_view b) {
  auto left = split(a);
  auto right = split(b);
  if (!left || !right) return false;
  return left->first == right->first && left->second != right->second;
}

}  // namespace velmora::core
