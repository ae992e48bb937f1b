#include "store/root_switch_store/root_switch_flow.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/root_switch_store/registry_writes.h"
#include "store/root_switch_store/root_switch_fixture.h"
#include "support/checked_keys.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using namespace test_registry;
using K = RootSwitchErrorKind;
using P = RootPlatformState;
using S = RootSwitchState::Kind;

const RootSwitchBindings other_account{filled32(0x0a), environment};
const RetainedRootBinding old_entry = binding("old", "C:\\Roots\\Old", 7, P::registration_pending);

RootSwitchTarget target_at(const std::string& path, std::uint8_t n, const std::string& key = "new") {
  return {key, path, folder_key(n), {users_folder}};
}

RootSwitchTargetResolver resolver(RootSwitchTarget target) {
  return [target]() -> std::expected<RootSwitchTarget, RootSwitchStoreError> { return target; };
}

class RootSwitchFlow : public RootSwitchStoreTest {
 public:
  // "old" registered, active, promoted; then disconnected when `disconnect`.
  void settle(bool disconnect = true) {
    const RootFolderFacts folder{old_entry.canonical_path, old_entry.directory_identity,
                                 old_entry.ancestor_identities};
    ASSERT_TRUE(register_root_binding(store(), test::as_root("old"), own, folder, old_entry.registration_tag, 1));
    add_authority("old", old_entry, 1, true);
    add_platform("old", old_entry);
    ASSERT_TRUE(promote_root_registration(store(), test::as_root("old")));
    if (!disconnect) return;
    auto request = prepare_root_disconnect_request(store(), writer, test::as_root("old"), 3, 4);
    ASSERT_TRUE(request) << request.error().describe();
    auto done = record_root_normal_disconnect(store(), writer, *request);
    ASSERT_TRUE(done) << done.error().describe();
  }

  // 63 retired roots beside the disconnected current one: no room left.
  void fill_registry() {
    settle();
    RootSwitchRegistry full = *stored();
    for (int i = 0; full.roots.size() < max_registry_roots; ++i) {
      const std::string key = "gone-" + std::to_string(10 + i);
      RetainedRootBinding e = retired_binding(key, "F:\\Gone" + std::to_string(10 + i),
                                              static_cast<std::uint8_t>(0x40 + i), 1);
      add_authority(key, e, 1, false);
      add_platform(key, e);
      full.roots.push_back(e);
    }
    full.revision += 1;
    const std::string text = *serialize_root_switch_registry(full);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    run("UPDATE root_switch_registry SET revision = ?1, document = ?2",
        {static_cast<std::int64_t>(full.revision), sql::blob(bytes)});
  }

  S state() {
    auto s = read_root_switch_state(store());
    EXPECT_TRUE(s) << s.error().describe();
    return s ? s->kind : S::absent;
  }
};

TEST_F(RootSwitchFlow, a_switch_retires_the_old_root_and_records_the_new_one) {
  settle();
  const RootSwitchRegistry before = *stored();
  const RootSwitchTarget target = target_at("E:\\New", 9);
  auto checked = check_root_switch_target(store(), own, resolver(target));
  ASSERT_TRUE(checked) << checked.error().describe();

  auto switched = begin_root_switch(store(), own, resolver(target));
  ASSERT_TRUE(switched) << switched.error().describe();
  EXPECT_EQ(switched->root_key, "new");
  const auto doc = stored();  // the read proves the old root's retirement
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, switched->registry);
  EXPECT_EQ(doc->revision, before.revision + 1);
  ASSERT_EQ(doc->roots.size(), 2u);
  const RetainedRootBinding& old_root = doc->roots[0];
  EXPECT_EQ(old_root.phase, P::retired);
  EXPECT_FALSE(old_root.normal_disconnect);
  EXPECT_EQ(old_root.retirement_facts, before.roots[0].normal_disconnect);
  EXPECT_EQ(old_root.retirement_receipt, *owned_root_retirement_digest(old_root, *old_root.retirement_facts));
  const RetainedRootBinding& new_root = doc->roots[1];
  EXPECT_EQ(new_root.phase, P::registration_pending);
  EXPECT_EQ(new_root.root_key_digest, sha256(std::string_view("new")));
  EXPECT_EQ(new_root.canonical_path, "E:\\New");
  EXPECT_EQ(new_root.directory_identity, folder_key(9));
  EXPECT_TRUE(held_under(new_root, own));
  EXPECT_EQ(new_root.provider_version, old_root.provider_version);
  EXPECT_NE(new_root.registration_tag, RootTag{});
  EXPECT_EQ(state(), S::switch_registration_pending);
  EXPECT_TRUE(confirm_root_switch_registration(store(), *doc));

  auto resumed = resume_root_switch_registration(store(), own, resolver(target));
  ASSERT_TRUE(resumed) << resumed.error().describe();
  EXPECT_EQ(resumed->root_key, "new");
  EXPECT_EQ(resumed->registry, *doc);

  auto moved = resume_root_switch_registration(store(), own, resolver(target_at("E:\\New", 0x33)));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), K::target_overlap);
  auto foreign = resume_root_switch_registration(store(), other_account, resolver(target));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind(), K::retirement_unproven);
}

TEST_F(RootSwitchFlow, a_committed_switch_holds_the_new_root_under_the_callers_bindings) {
  settle();
  auto switched = commit_root_switch(store(), other_account, resolver(target_at("E:\\New", 9)));
  ASSERT_TRUE(switched) << switched.error().describe();
  EXPECT_TRUE(held_under(switched->registry.roots[1], other_account));
  EXPECT_EQ(state(), S::switch_registration_pending);
}

TEST_F(RootSwitchFlow, refusals_change_nothing) {
  using Switch = std::function<std::expected<RootSwitchRecord, RootSwitchStoreError>(
      StateStore&, const RootSwitchBindings&, const RootSwitchTargetResolver&)>;
  const std::vector<std::pair<const char*, Switch>> switches = {
      {"begin", &begin_root_switch},
      {"commit", &commit_root_switch},
      {"prepare",
       [](StateStore& s, const RootSwitchBindings& b, const RootSwitchTargetResolver& r)
           -> std::expected<RootSwitchRecord, RootSwitchStoreError> {
         auto p = prepare_root_switch(s, b, r);
         if (!p) return std::unexpected(std::move(p.error()));
         return RootSwitchRecord{};
       }},
  };
  struct Case {
    const char* name;
    std::function<void(RootSwitchFlow&)> setup;
    RootSwitchTargetResolver resolve;
    K begin, commit;  // prepare answers as commit
  };
  const std::vector<Case> cases = {
      {"current root still connected", [](auto& t) { t.settle(false); }, resolver(target_at("E:\\New", 9)),
       K::retirement_unproven, K::retirement_unproven},
      {"no registry", [](auto&) {}, resolver(target_at("E:\\New", 9)), K::retirement_unproven,
       K::retirement_unproven},
      {"resolver failure", [](auto& t) { t.settle(); },
       []() -> std::expected<RootSwitchTarget, RootSwitchStoreError> { return std::unexpected(K::target_not_empty); },
       K::target_not_empty, K::target_not_empty},
      {"root key of 2049 bytes", [](auto& t) { t.settle(); },
       resolver(target_at("E:\\New", 9, std::string(2049, 'k'))), K::registry_invalid, K::registry_invalid},
      {"target inside the old root", [](auto& t) { t.settle(); }, resolver(target_at("C:\\Roots\\Old\\Sub", 9)),
       K::target_overlap, K::target_overlap},
      {"target containing the old root", [](auto& t) { t.settle(); }, resolver(target_at("C:\\Roots", 9)),
       K::target_overlap, K::target_overlap},
      {"target is the old root's folder under another path", [](auto& t) { t.settle(); },
       resolver(target_at("E:\\Elsewhere", 7)), K::target_overlap, K::target_overlap},
      {"target path that does not split", [](auto& t) { t.settle(); }, resolver(target_at("relative\\path", 9)),
       K::registry_invalid, K::registry_invalid},
      {"a retirement in progress beside the current root",
       [](auto& t) {
         t.settle();
         RootSwitchRegistry next = *t.stored();
         next.roots.push_back(binding("going", "G:\\Going", 8, P::retirement_pending));
         t.add_platform("going", next.roots.back());
         next.revision += 1;
         ASSERT_TRUE(write_root_switch_registry(t.store(), next.revision - 1, next));
       },
       resolver(target_at("E:\\New", 9)), K::retirement_unproven, K::retirement_unproven},
      {"no room for another root", [](auto& t) { t.fill_registry(); }, resolver(target_at("E:\\New", 9)),
       K::registry_capacity, K::retirement_unproven},
  };
  for (const auto& c : cases) {
    for (const auto& [name, run_switch] : switches) {
      SCOPED_TRACE(std::string(c.name) + " / " + name);
      std::filesystem::remove(path());
      open();
      c.setup(*this);
      const std::string before = image();
      auto r = run_switch(store(), own, c.resolve);
      ASSERT_FALSE(r) << "switch was accepted";
      EXPECT_EQ(r.error().kind(), std::string_view(name) == "begin" ? c.begin : c.commit) << r.error().describe();
      EXPECT_EQ(image(), before);
    }
  }
}

TEST_F(RootSwitchFlow, a_registry_that_moved_during_the_switch_is_stale) {
  settle();
  // Another writer adds a pending entry while the resolver inspects the folder.
  RootSwitchRegistry theirs;
  const RootSwitchTargetResolver racing = [&]() -> std::expected<RootSwitchTarget, RootSwitchStoreError> {
    theirs = *stored();
    theirs.roots.push_back(binding("other", "H:\\Other", 8, P::registration_pending));
    theirs.revision += 1;
    auto w = write_root_switch_registry(store(), theirs.revision - 1, theirs);
    EXPECT_TRUE(w) << w.error().describe();
    return target_at("E:\\New", 9);
  };
  auto r = commit_root_switch(store(), own, racing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::registry_stale);
  EXPECT_EQ(*stored(), theirs);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
