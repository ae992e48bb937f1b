// The listing of registered roots proves every entry against the platform
// rows and the authority tables before it hands any out.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/root_switch_store/root_switch_fixture.h"
#include "store/roots/platform_inventory.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using namespace test_registry;
using K = RootSwitchErrorKind;
using P = RootPlatformState;

class RegisteredRoots : public RootSwitchStoreTest {
 public:
  // The current root with its platform row and active authority.
  RetainedRootBinding live() {
    RetainedRootBinding e = binding("live", "D:\\Live", 7, P::current);
    add_platform("live", e);
    add_authority("live", e, 1, true);
    return e;
  }
  RetainedRootBinding retired() {
    RetainedRootBinding e = retired_binding("old", "C:\\Old", 1, 1);
    add_platform("old", e);
    add_authority("old", e, 1, false);
    return e;
  }
};

TEST_F(RegisteredRoots, lists_only_proven_entries) {
  struct Case {
    const char* name;
    std::function<std::vector<RetainedRootBinding>(RegisteredRoots&)> seed;  // empty: no registry
    std::optional<K> refusal;
    std::size_t listed;
  };
  const std::vector<Case> cases = {
      {"no registry and no rows", [](auto&) { return std::vector<RetainedRootBinding>{}; }, std::nullopt, 0},
      {"one current root", [](auto& t) { return std::vector{t.live()}; }, std::nullopt, 1},
      {"a retired root beside it", [](auto& t) { return std::vector{t.retired(), t.live()}; }, std::nullopt, 2},
      {"a file as the root directory",
       [](auto& t) {
         RetainedRootBinding e = binding("live", "D:\\Live", 7, P::current);
         auto bytes = e.directory_identity.bytes();
         bytes[5] = 1;
         e.directory_identity = PlatformKey(bytes);
         t.add_platform("live", e);
         t.add_authority("live", e, 1, true);
         return std::vector{e};
       },
       K::retirement_unproven, 0},
      {"a registration still pending",
       [](auto& t) {
         RetainedRootBinding e = binding("next", "E:\\Next", 9, P::registration_pending);
         t.add_platform("next", e);
         return std::vector{e};
       },
       K::retirement_unproven, 0},
      {"a current root without its authority",
       [](auto& t) {
         RetainedRootBinding e = binding("live", "D:\\Live", 7, P::current);
         t.add_platform("live", e);
         return std::vector{e};
       },
       K::retirement_unproven, 0},
      {"a platform row of another platform",
       [](auto& t) {
         RetainedRootBinding e = t.live();
         t.run("UPDATE sync_root_platforms SET platform='macos'");
         return std::vector{e};
       },
       K::inventory_unverifiable, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    open();
    auto roots = c.seed(*this);
    if (!roots.empty()) store_document(document(3, roots));
    const std::string before = image();
    auto listed = list_registered_sync_roots(store());
    EXPECT_EQ(image(), before);
    if (c.refusal) {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().kind(), c.refusal) << listed.error().describe();
      continue;
    }
    ASSERT_TRUE(listed) << listed.error().describe();
    EXPECT_EQ(listed->size(), c.listed);
    if (!roots.empty()) EXPECT_EQ(*listed, roots);
  }
}

TEST_F(RegisteredRoots, the_inventory_takes_the_caller_s_digests_as_a_set_without_repeats) {
  const RetainedRootBinding a = binding("a", "D:\\A", 7, P::current);
  const RetainedRootBinding b = retired_binding("b", "D:\\B", 8, 1);
  store_document(document(5, {b, a}));
  add_platform("a", a);
  add_platform("b", b);
  add_authority("b", b, 1, false);
  const Digest32 da = sha256(std::string_view("a"));
  const Digest32 db = sha256(std::string_view("b"));
  struct Case {
    const char* name;
    std::vector<Digest32> digests;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"in key order", {da, db}, true},
      {"in another order", {db, da}, true},
      {"one missing", {da}, false},
      {"a repeat", {da, db, db}, false},
      {"a stranger", {da, db, sha256(std::string_view("c"))}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_platform_inventory(store(), c.digests);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) EXPECT_EQ(checked.error().kind(), K::inventory_unverifiable);
  }
  auto keys = list_platform_root_keys(store());
  ASSERT_TRUE(keys) << keys.error().describe();
  EXPECT_EQ(*keys, (std::vector<std::string>{"a", "b"}));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
