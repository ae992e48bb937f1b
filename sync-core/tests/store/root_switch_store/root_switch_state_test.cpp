#include "store/root_switch_store/root_switch_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/root_switch_store/root_switch_fixture.h"
#include "store/roots/platform_inventory.h"
#include "support/checked_keys.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using namespace test_registry;
using K = RootSwitchErrorKind;
using S = RootSwitchState::Kind;
using P = RootPlatformState;

const RootSwitchBindings foreign{filled32(0x01), environment};

class RootSwitchStateRead : public RootSwitchStoreTest {
 public:
  // Two retired roots (authority given up) beside whatever the case adds.
  std::vector<RetainedRootBinding> retired_pair() {
    RetainedRootBinding a = retired_binding("old-a", "C:\\Old\\A", 1, 1);
    RetainedRootBinding b = retired_binding("old-b", "C:\\Old\\B", 2, 1);
    add_authority("old-a", a, 1, false);
    add_authority("old-b", b, 1, false);
    add_platform("old-a", a);
    add_platform("old-b", b);
    return {a, b};
  }

  // An entry whose root holds its platform registration, as every root
  // past its pending registration does.
  RetainedRootBinding registered(const std::string& root_key, const std::string& path, std::uint8_t n, P phase) {
    RetainedRootBinding e = binding(root_key, path, n, phase);
    add_platform(root_key, e);
    return e;
  }

  // The current root, disconnected in an orderly way at generation 3 and
  // proven by the authority tables.
  RetainedRootBinding disconnected_current() {
    RetainedRootBinding e = binding("live", "D:\\Live", 7, P::current);
    e.normal_disconnect = facts("live", 2, 2, 3, 1);
    e.normal_disconnect->operation = e.operation;
    add_authority("live", e, 3, false);
    add_platform("live", e);
    return e;
  }
};

TEST_F(RootSwitchStateRead, classifies_the_registry) {
  struct Case {
    const char* name;
    std::function<std::vector<RetainedRootBinding>(RootSwitchStateRead&)> roots;  // empty: no registry
    S kind;
    const char* carried;  // path of the carried entry, or nullptr
  };
  const auto pending = [] { return binding("next", "E:\\Next", 9, P::registration_pending); };
  const std::vector<Case> cases = {
      {"no registry", [](auto&) { return std::vector<RetainedRootBinding>{}; }, S::absent, nullptr},
      {"one current root", [](auto& t) { return std::vector{t.registered("live", "D:\\Live", 7, P::current)}; },
       S::settled, "D:\\Live"},
      {"first registration", [&](auto&) { return std::vector{pending()}; }, S::first_registration_pending,
       "E:\\Next"},
      {"pending beside two retired",
       [&](auto& t) {
         auto r = t.retired_pair();
         r.push_back(pending());
         return r;
       },
       S::switch_registration_pending, "E:\\Next"},
      {"current beside pending",
       [&](auto& t) { return std::vector{t.registered("live", "D:\\Live", 7, P::current), pending()}; },
       S::unsettled, nullptr},
      {"retirement in progress",
       [&](auto& t) {
         return std::vector{t.registered("live", "D:\\Live", 7, P::current),
                            t.registered("going", "F:\\Going", 8, P::retirement_pending)};
       },
       S::unsettled, nullptr},
      {"disconnect uncertain",
       [&](auto& t) { return std::vector{t.registered("x", "F:\\X", 8, P::disconnect_uncertain)}; }, S::unsettled,
       nullptr},
      {"two pending",
       [&](auto&) { return std::vector{pending(), binding("other", "F:\\Other", 8, P::registration_pending)}; },
       S::unsettled, nullptr},
      {"only retired roots", [](auto& t) { return t.retired_pair(); }, S::unsettled, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    open();
    auto roots = c.roots(*this);
    if (!roots.empty()) store_document(document(5, roots));
    auto state = read_root_switch_state(store());
    ASSERT_TRUE(state) << state.error().describe();
    EXPECT_EQ(state->kind, c.kind);
    ASSERT_EQ(state->binding.has_value(), c.carried != nullptr);
    if (c.carried) EXPECT_EQ(state->binding->canonical_path, c.carried);
  }
}

TEST_F(RootSwitchStateRead, platform_rows_must_be_the_registry_roots) {
  const RetainedRootBinding live = binding("live", "D:\\Live", 7, P::current);
  struct Case {
    const char* name;
    std::function<void(RootSwitchStateRead&)> write;
    std::optional<K> kind;
  };
  const std::vector<Case> cases = {
      {"registered root", [&](auto& t) { t.store_document(document(1, {live})); t.add_platform("live", live); },
       std::nullopt},
      {"platform row without registry", [&](auto& t) { t.add_platform("live", live); }, K::inventory_unverifiable},
      {"current root without its platform row", [&](auto& t) { t.store_document(document(1, {live})); },
       K::inventory_unverifiable},
      {"retired root without its platform row",
       [&](auto& t) {
         const RetainedRootBinding old = retired_binding("old", "C:\\Old", 1, 1);
         t.add_authority("old", old, 1, false);
         t.store_document(document(2, {live, old}));
         t.add_platform("live", live);
       },
       K::inventory_unverifiable},
      {"pending registration without a platform row yet",
       [&](auto& t) {
         t.store_document(document(1, {live, binding("next", "E:\\Next", 9, P::registration_pending)}));
         t.add_platform("live", live);
       },
       std::nullopt},
      {"platform row of an unknown root",
       [&](auto& t) {
         t.store_document(document(1, {live}));
         t.add_platform("stray", live);
       },
       K::inventory_unverifiable},
      {"platform row with another version",
       [&](auto& t) {
         t.store_document(document(1, {live}));
         RetainedRootBinding other = live;
         other.provider_version = 2;
         t.add_platform("live", other);
       },
       K::inventory_unverifiable},
      {"64 rows pass the limit",
       [&](auto& t) {
         for (int i = 0; i < 64; ++i) {
           RetainedRootBinding e = live;
           e.registration_tag = filled16(static_cast<std::uint8_t>(i));
           t.add_platform("r" + std::to_string(100 + i), e);
         }
       },
       K::inventory_unverifiable},
      {"65 rows",
       [&](auto& t) {
         for (int i = 0; i < 65; ++i) {
           RetainedRootBinding e = live;
           e.registration_tag = filled16(static_cast<std::uint8_t>(i));
           t.add_platform("r" + std::to_string(100 + i), e);
         }
       },
       K::registry_capacity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    open();
    c.write(*this);
    auto inventory = verify_platform_root_inventory(store());
    auto state = read_root_switch_state(store());
    if (!c.kind) {
      EXPECT_TRUE(inventory) << inventory.error().describe();
      EXPECT_TRUE(state) << state.error().describe();
      continue;
    }
    ASSERT_FALSE(inventory);
    EXPECT_EQ(inventory.error().kind(), c.kind) << inventory.error().describe();
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().kind(), c.kind) << state.error().describe();
  }
}

TEST_F(RootSwitchStateRead, switch_binding_and_admission) {
  struct Case {
    const char* name;
    std::function<void(RootSwitchStateRead&)> write;
    bool binding_own, binding_foreign, admissible_own, admissible_foreign;
  };
  const std::vector<Case> cases = {
      {"settled with a proven disconnect",
       [](auto& t) { t.store_document(document(2, {t.disconnected_current()})); }, true, true, true, false},
      {"settled and still connected",
       [](auto& t) { t.store_document(document(2, {t.registered("live", "D:\\Live", 7, P::current)})); }, false,
       false, false, false},
      {"switch registration pending",
       [](auto& t) {
         auto roots = t.retired_pair();
         roots.push_back(binding("next", "E:\\Next", 9, P::registration_pending));
         t.store_document(document(2, roots));
       },
       true, false, true, false},
      {"first registration pending",
       [](auto& t) { t.store_document(document(1, {binding("next", "E:\\Next", 9, P::registration_pending)})); },
       false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    open();
    c.write(*this);
    const auto ask = [&](auto fn, const RootSwitchBindings& b) {
      auto r = fn(store(), b);
      EXPECT_TRUE(r) << r.error().describe();
      return r && *r;
    };
    EXPECT_EQ(ask(check_root_switch_binding, own), c.binding_own);
    EXPECT_EQ(ask(check_root_switch_binding, foreign), c.binding_foreign);
    EXPECT_EQ(ask(root_switch_admissible, own), c.admissible_own);
    EXPECT_EQ(ask(root_switch_admissible, foreign), c.admissible_foreign);
  }

  // A disconnect the authority tables do not prove fails the read itself.
  std::filesystem::remove(path());
  open();
  RetainedRootBinding e = binding("live", "D:\\Live", 7, P::current);
  e.normal_disconnect = facts("live", 2, 2, 3, 1);
  e.normal_disconnect->operation = e.operation;
  add_authority("live", e, 3, true);
  add_platform("live", e);
  store_document(document(2, {e}));
  for (auto r : {check_root_switch_binding(store(), own), root_switch_admissible(store(), own)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::retirement_unproven) << r.error().describe();
  }
}

TEST_F(RootSwitchStateRead, pending_registration_exclusivity) {
  auto roots = retired_pair();
  RetainedRootBinding next = binding("next", "E:\\Next", 9, P::registration_pending);
  roots.push_back(next);
  store_document(document(2, roots));
  const auto ask = [&](std::string_view key, const RootTag& tag) {
    auto r = registration_pending_is_exclusive(store(), test::as_root(key), tag);
    EXPECT_TRUE(r) << r.error().describe();
    return r && *r;
  };
  EXPECT_TRUE(ask("next", next.registration_tag));
  EXPECT_FALSE(ask("next", filled16(0x77))) << "another tag";
  EXPECT_FALSE(ask("old-a", roots[0].registration_tag)) << "not pending";

  // Platform rows of retired roots are expected (the retired pair keeps
  // theirs); any other one is not.
  run("INSERT INTO sync_roots (root_key) VALUES ('stray')");
  run("INSERT INTO sync_root_platforms VALUES ('stray', 'windows', ?1, 1)", {filled16(0x66)});
  EXPECT_FALSE(ask("next", next.registration_tag));

  // Other platform rows are read up to one past the 64 a registry can hold:
  // the retired pair and 'stray' are three, 62 more make 65.
  for (int i = 0; i < 62; ++i) {
    const std::string key = "stray-" + std::to_string(100 + i);
    run("INSERT INTO sync_roots (root_key) VALUES (?1)", {key});
    run("INSERT INTO sync_root_platforms VALUES (?1, 'windows', ?2, 1)", {key, filled16(static_cast<std::uint8_t>(0x80 + i))});
  }
  auto over = registration_pending_is_exclusive(store(), test::as_root("next"), next.registration_tag);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), K::registry_capacity) << over.error().describe();
  run("DELETE FROM sync_root_platforms WHERE root_key='stray-100'");
  EXPECT_FALSE(ask("next", next.registration_tag)) << "64 other rows are read and judged";
}

TEST_F(RootSwitchStateRead, confirming_a_switch_registration) {
  auto roots = retired_pair();
  roots.push_back(binding("next", "E:\\Next", 9, P::registration_pending));
  const RootSwitchRegistry doc = document(2, roots);
  store_document(doc);
  EXPECT_TRUE(confirm_root_switch_registration(store(), doc));

  RootSwitchRegistry other = doc;
  other.revision = 3;
  auto stale = confirm_root_switch_registration(store(), other);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), K::registry_stale);

  // Same document, but promoted in the meantime: no longer a pending switch.
  std::filesystem::remove(path());
  open();
  const RootSwitchRegistry settled = document(1, {registered("live", "D:\\Live", 7, P::current)});
  store_document(settled);
  auto unproven = confirm_root_switch_registration(store(), settled);
  ASSERT_FALSE(unproven);
  EXPECT_EQ(unproven.error().kind(), K::retirement_unproven);
}

TEST_F(RootSwitchStateRead, owned_root_for_snapshot) {
  const RetainedRootBinding live = binding("live", "D:\\Live", 7, P::current);
  struct Case {
    const char* name;
    std::function<void(RootSwitchStateRead&)> write;
    bool owned;
  };
  const std::vector<Case> cases = {
      {"registered and active",
       [&](auto& t) {
         t.store_document(document(1, {live}));
         t.add_platform("live", live);
         t.add_authority("live", live, 1, true);
       },
       true},
      {"no registry",
       [&](auto& t) {
         t.add_platform("live", live);
         t.add_authority("live", live, 1, true);
       },
       false},
      {"an older generation held by another account",
       [&](auto& t) {
         t.store_document(document(1, {live}));
         t.add_platform("live", live);
         RetainedRootBinding other = live;
         other.account_binding = filled32(0x01);
         t.add_authority("live", other, 1, false);
         t.add_authority("live", live, 2, true);
       },
       false},
      {"active generation is not the newest",
       [&](auto& t) {
         t.store_document(document(1, {live}));
         t.add_platform("live", live);
         t.add_authority("live", live, 1, true);
         t.add_authority("live", live, 2, false);
       },
       false},
      {"no platform row",
       [&](auto& t) {
         t.store_document(document(1, {live}));
         t.add_authority("live", live, 1, true);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    open();
    c.write(*this);
    auto r = verify_owned_root_for_snapshot(store(), test::as_root("live"), own);
    if (c.owned) {
      EXPECT_TRUE(r) << r.error().describe();
      EXPECT_FALSE(verify_owned_root_for_snapshot(store(), test::as_root("live"), foreign)) << "foreign bindings";
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().database.operation, StoreOperation::open) << r.error().describe();
    EXPECT_EQ(r.error().database.kind, StoreErrorKind::incompatible_schema);
    EXPECT_FALSE(r.error().database.validation);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
