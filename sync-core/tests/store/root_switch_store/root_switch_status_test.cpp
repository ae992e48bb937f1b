// The status start-up reports and the questions asked of it for one root:
// which root it concerns and which folder a pending registration left.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/root_switch_store/registry_fixtures.h"
#include "store/root_switch_store/root_switch_status.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using namespace test_registry;
using S = RootSwitchState::Kind;
using P = RootPlatformState;

RootKey key(const std::string& text) { return *RootKey::from(text); }

RootSwitchStatus status(S kind, std::optional<RetainedRootBinding> entry = std::nullopt) {
  return RootSwitchStatus{true, RootSwitchState{kind, std::move(entry)}};
}

TEST(RootSwitchStatus, word_match_and_folder_per_state) {
  const RetainedRootBinding current = binding("root", "D:\\Root", 7, P::current);
  RetainedRootBinding pending = binding("root", "D:\\Root", 7, P::registration_pending);
  pending.ancestor_identities = {users_folder};
  const RetainedRootFolder folder{"D:\\Root", {users_folder}, folder_key(7)};
  RetainedRootBinding stranger_account = pending;
  stranger_account.account_binding = filled32(0x01);
  RetainedRootBinding stranger_environment = pending;
  stranger_environment.environment_binding = filled32(0x02);

  struct Case {
    const char* name;
    RootSwitchStatus status;
    std::string_view word;
    bool matches_root;   // asked for "root"
    bool matches_other;  // asked for "other"
    std::optional<RetainedRootFolder> folder;
    bool unproven;  // asked for "root" under the own bindings
  };
  const std::vector<Case> cases = {
      {"no store", RootSwitchStatus{}, "no_canonical_store", true, true, std::nullopt, false},
      {"no registry", status(S::absent), "unregistered", true, true, std::nullopt, false},
      {"settled", status(S::settled, current), "current_binding", true, false, std::nullopt, false},
      {"first registration", status(S::first_registration_pending, pending), "registration_incomplete", true, false,
       folder, false},
      {"switch registration", status(S::switch_registration_pending, pending), "recover_completed_retirement", true,
       false, folder, false},
      {"pending under another account", status(S::first_registration_pending, stranger_account),
       "registration_incomplete", true, false, std::nullopt, true},
      {"pending under another environment", status(S::switch_registration_pending, stranger_environment),
       "recover_completed_retirement", true, false, std::nullopt, true},
      {"unsettled", status(S::unsettled), "retirement_unproven", false, false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(root_switch_status_word(c.status), c.word);
    EXPECT_EQ(root_record_matches_key(c.status, key("root")), c.matches_root);
    EXPECT_EQ(root_record_matches_key(c.status, key("other")), c.matches_other);
    auto found = retained_binding_for_root(c.status, key("root"), RootSwitchBindings{account, environment});
    if (c.unproven) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), RootSwitchErrorKind::retirement_unproven);
    } else {
      ASSERT_TRUE(found) << word(found.error());
      EXPECT_EQ(*found, c.folder);
    }
  }
}

TEST(RootSwitchStatus, pending_folder_of_another_root_is_unproven) {
  const RetainedRootBinding pending = binding("root", "D:\\Root", 7, P::registration_pending);
  for (S kind : {S::first_registration_pending, S::switch_registration_pending}) {
    auto found = retained_binding_for_root(status(kind, pending), key("other"), RootSwitchBindings{account, environment});
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), RootSwitchErrorKind::retirement_unproven);
  }
  // A settled root gives nothing to resume, whichever root asks.
  auto settled = retained_binding_for_root(status(S::settled, binding("root", "D:\\Root", 7, P::current)),
                                           key("other"), RootSwitchBindings{account, environment});
  ASSERT_TRUE(settled);
  EXPECT_FALSE(*settled);
}

TEST(RootSwitchStatus, append_keeps_order_and_adds_at_the_end) {
  const RetainedRootBinding a = binding("a", "C:\\A", 1, P::retired);
  const RetainedRootBinding b = binding("b", "C:\\B", 2, P::registration_pending);
  auto list = append_retained_binding({a}, b);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], a);
  EXPECT_EQ(list[1], b);
  EXPECT_EQ(append_retained_binding({}, a), std::vector{a});
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
