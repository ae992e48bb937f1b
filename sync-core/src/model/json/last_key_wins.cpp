#include "model/json/last_key_wins.h"

#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmora::core::json {

Value keep_last_key(Value value) {
  if (value.is_array()) {
    for (Value& item : value.items_mut()) item = keep_last_key(std::move(item));
    return value;
  }
  if (!value.is_object()) return value;
  std::vector<Member>& members = value.members_mut();
  // Walk from the end so the first sighting of a key is its last occurrence.
  std::vector<bool> keep(members.size(), false);
  {
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = members.size(); i-- > 0;) keep[i] = seen.insert(members[i].key).second;
  }
  std::vector<Member> kept;
  kept.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!keep[i]) continue;
    members[i].value = keep_last_key(std::move(members[i].value));
    kept.push_back(std::move(members[i]));
  }
  members = std::move(kept);
  return value;
}

}  // namespace velmora::core::json
