#include "checked_uninstall_journal/registry_graph_checks.h"

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::windows {

namespace {

std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

using FoldedKey = std::pair<RegistryHive, std::string>;

// The names of the graph's keys directly below `parent` (folded).
std::set<std::string> direct_children(const std::map<FoldedKey, const RegistryKeySnapshot*>& keys, RegistryHive hive,
                                      const std::string& parent) {
  std::set<std::string> names;
  const std::string prefix = parent + "\\";
  for (auto it = keys.lower_bound({hive, prefix}); it != keys.end() && it->first.first == hive; ++it) {
    const std::string& path = it->first.second;
    if (!path.starts_with(prefix)) break;
    const std::string_view rest = std::string_view(path).substr(prefix.size());
    if (rest.find('\\') == std::string_view::npos) names.emplace(rest);
  }
  return names;
}

// Of the key's ancestor candidates (nearest first), the first one present
// must be the nearest: a gap below a present ancestor breaks the graph.
bool ancestors_unbroken(const std::map<FoldedKey, const RegistryKeySnapshot*>& keys, RegistryHive hive,
                        const std::string& path) {
  bool nearest = true;
  for (std::size_t i = path.size(); i-- > 0;) {
    if (path[i] != '\\') continue;
    if (keys.contains({hive, path.substr(0, i)})) return nearest;
    nearest = false;
  }
  return true;
}

}  // namespace

bool registry_graph_is_well_formed(const std::vector<RegistryKeySnapshot>& snapshots) {
  std::map<FoldedKey, const RegistryKeySnapshot*> keys;
  for (const RegistryKeySnapshot& key : snapshots) keys.emplace(FoldedKey{key.hive, folded(key.path)}, &key);
  if (keys.size() != snapshots.size()) return false;
  for (const RegistryKeySnapshot& key : snapshots) {
    const std::string path = folded(key.path);
    std::set<std::string> listed;
    for (const std::string& child : key.children) listed.insert(folded(child));
    if (listed != direct_children(keys, key.hive, path)) return false;
    if (!ancestors_unbroken(keys, key.hive, path)) return false;
  }
  return true;
}

bool registry_graphs_match(const std::vector<RegistryKeySnapshot>& recorded,
                           const std::vector<RegistryKeySnapshot>& observed) {
  if (!registry_graph_is_well_formed(recorded) || !registry_graph_is_well_formed(observed)) return false;
  using ExactKey = std::pair<RegistryHive, std::string_view>;
  std::map<ExactKey, const RegistryKeySnapshot*> r;
  std::map<ExactKey, const RegistryKeySnapshot*> o;
  for (const RegistryKeySnapshot& key : recorded) r.emplace(ExactKey{key.hive, key.path}, &key);
  for (const RegistryKeySnapshot& key : observed) o.emplace(ExactKey{key.hive, key.path}, &key);
  if (r.size() != recorded.size() || o.size() != observed.size() || r.size() != o.size()) return false;
  for (const auto& [id, seen] : o) {
    const auto it = r.find(id);
    if (it == r.end() || seen->values != it->second->values) return false;
    for (const std::string& child : seen->children)
      if (!it->second->children.contains(child)) return false;
  }
  return true;
}

bool registry_snapshot_lists_equal(const std::vector<RegistryKeySnapshot>& left,
                                   const std::vector<RegistryKeySnapshot>& right, std::size_t count) {
  if (left.size() < count || right.size() < count) return false;
  for (std::size_t i = 0; i < count; ++i)
    if (!(left[i] == right[i])) return false;
  return true;
}

}  // namespace velmora::windows
