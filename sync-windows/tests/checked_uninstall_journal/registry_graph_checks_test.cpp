#include "checked_uninstall_journal/registry_graph_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

constexpr RegistryHive m = RegistryHive::machine;
constexpr RegistryHive u = RegistryHive::user;

RegistryKeySnapshot k(RegistryHive hive, std::string path, std::set<std::string> children = {}) {
  RegistryKeySnapshot s;
  s.hive = hive;
  s.path = std::move(path);
  s.children = std::move(children);
  return s;
}

TEST(RegistryGraphChecks, a_graph_is_well_formed_when_keys_and_their_listed_children_agree) {
  struct Case {
    const char* name;
    std::vector<RegistryKeySnapshot> graph;
    bool well_formed;
  };
  const Case cases[] = {
      {"empty", {}, true},
      {"a key with its two children", {k(m, "A", {"b", "c"}), k(m, "A\\b"), k(m, "A\\c")}, true},
      {"paths differing in case in one hive", {k(m, "A"), k(m, "a")}, false},
      {"paths differing in case across hives", {k(m, "A"), k(u, "a")}, true},
      {"a listed child that is missing", {k(m, "A", {"b", "c"}), k(m, "A\\b")}, false},
      {"a child that is not listed", {k(m, "A", {"b"}), k(m, "A\\b"), k(m, "A\\c")}, false},
      {"a gap below a present ancestor", {k(m, "a"), k(m, "a\\b\\c")}, false},
      {"a deep key alone", {k(m, "a\\b\\c")}, true},
      {"two top keys", {k(m, "a\\b"), k(m, "x\\y")}, true},
      {"a child listed in other letter case", {k(m, "A", {"B"}), k(m, "a\\b")}, true},
      {"a child of the other hive does not count", {k(m, "A", {"b"}), k(u, "A\\b")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registry_graph_is_well_formed(c.graph), c.well_formed);
  }
}

TEST(RegistryGraphChecks, an_observed_graph_matches_only_the_same_keys_and_values_byte_for_byte) {
  RegistryKeySnapshot top = k(m, "A", {"b"});
  top.values["Flags"] = {4, {2, 0, 0, 0}};
  const std::vector<RegistryKeySnapshot> recorded = {top, k(m, "A\\b")};
  struct Case {
    const char* name;
    std::vector<RegistryKeySnapshot> observed;
    bool matches;
  };
  auto with_value = [&](RegistryValue v) {
    auto g = recorded;
    g[0].values["Flags"] = std::move(v);
    return g;
  };
  auto extra = recorded;
  extra[0].values["More"] = {1, {}};
  const Case cases[] = {
      {"identical", recorded, true},
      {"an extra value", extra, false},
      {"a changed kind", with_value({3, {2, 0, 0, 0}}), false},
      {"changed data", with_value({4, {3, 0, 0, 0}}), false},
      {"a key the recording lacks", {top, k(m, "A\\b"), k(u, "Other")}, false},
      {"a key missing", {k(m, "A")}, false},
      {"a child spelt in other case", {[&] {
                                          auto t = top;
                                          t.children = {"B"};
                                          return t;
                                        }(),
                                        k(m, "A\\B")},
       false},
      {"not well formed", {top}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registry_graphs_match(recorded, c.observed), c.matches);
  }
  EXPECT_TRUE(registry_snapshot_lists_equal(recorded, recorded, 2));
  EXPECT_FALSE(registry_snapshot_lists_equal(recorded, extra, 2));
  EXPECT_FALSE(registry_snapshot_lists_equal(recorded, {top}, 2));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
