#include "preoperation/root_folder_guard.h"

#include <gtest/gtest.h>

#include "raw/api/files.h"
#include "sim/sim_test.h"
#include "support/placeholder_root.h"
#include "wide_text.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

core::PlatformKey with_byte(const core::PlatformKey& key, std::size_t at, std::uint8_t value) {
  auto bytes = key.bytes();
  bytes[at] = value;
  return core::PlatformKey(bytes);
}

class RootFolderGuard : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim().make_directory(u"C:\\Data");
    sim().make_directory(u"C:\\Data\\Sync");
  }

  SyncRootFolderGuard prepared_guard() {
    auto prepared = prepare_root_binding("C:\\Data\\Sync", "root-1");
    EXPECT_TRUE(prepared.has_value());
    auto guard = SyncRootFolderGuard::from_prepared(std::move(*prepared));
    EXPECT_TRUE(guard.has_value());
    return std::move(*guard);
  }

  static RootObservationRequest proof(bool forbid_registration = false) {
    RootObservationRequest request;
    request.correlation = {0xC0, 0xDE};
    request.expected_identity = test::root_tag;
    request.forbid_registration = forbid_registration;
    return request;
  }

  // A record of the kind the root switch retains, matching the folder as it
  // is now (registered under the test tag).
  core::RetainedRootBinding record_for_registered_root(const AuthorityBindings& bindings) {
    core::RetainedRootBinding record;
    record.root_key_digest = core::sha256(std::string_view("root-1"));
    record.canonical_path = "C:\\Data\\Sync";
    record.directory_identity = test::facts_of(u"C:\\Data\\Sync").key;
    record.ancestor_identities = {test::facts_of(u"C:\\Data").key, test::facts_of(u"C:\\").key};
    record.account_binding = bindings.account_binding;
    record.environment_binding = bindings.environment_binding;
    record.registration_tag = test::root_tag;
    record.provider_version = 1;
    record.phase = core::RootPlatformState::current;
    return record;
  }
};

TEST_F(RootFolderGuard, an_empty_prepared_folder_is_registered_by_the_observation_and_proven) {
  RootFolderGuardPort port(prepared_guard());
  EXPECT_TRUE(port.available());
  ASSERT_TRUE(port.bind(test::root_tag));
  const auto facts = port.current_facts();
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->path, "C:\\Data\\Sync");
  EXPECT_EQ(facts->root_key, test::facts_of(u"C:\\Data\\Sync").key);
  EXPECT_EQ(facts->ancestor_keys.size(), 2u);

  const auto observed = port.observe_root(proof());
  EXPECT_EQ(observed.status, RootObservationStatus::root_proven);
  EXPECT_EQ(observed.correlation, (std::vector<std::uint8_t>{0xC0, 0xDE}));
  EXPECT_EQ(observed.key, test::facts_of(u"C:\\Data\\Sync").key);
  EXPECT_EQ(sim().placeholder_state(u"C:\\Data\\Sync").sync_root, true);
  // The observation took the root: nothing left to observe or describe.
  EXPECT_FALSE(port.current_facts().has_value());
  EXPECT_EQ(port.observe_root(proof()).status, RootObservationStatus::root_unavailable);
}

TEST_F(RootFolderGuard, a_file_copied_in_before_bind_makes_the_guard_refuse) {
  SyncRootFolderGuard guard = prepared_guard();
  sim().write_file(u"C:\\Data\\Sync\\copied.txt", "x");
  EXPECT_FALSE(guard.bind(test::root_tag));
  EXPECT_TRUE(guard.has_root());  // the prepared root stays as it was
  EXPECT_EQ(guard.observe_root(proof()).status, RootObservationStatus::root_unavailable);
  EXPECT_FALSE(sim().placeholder_state(u"C:\\Data\\Sync").sync_root);
}

TEST_F(RootFolderGuard, registering_forbidden_leaves_an_unregistered_folder_unproven) {
  SyncRootFolderGuard guard = prepared_guard();
  ASSERT_TRUE(guard.bind(test::root_tag));
  EXPECT_EQ(guard.observe_root(proof(true)).status, RootObservationStatus::root_unavailable);
  EXPECT_FALSE(sim().placeholder_state(u"C:\\Data\\Sync").sync_root);
  EXPECT_FALSE(guard.has_root());
}

TEST_F(RootFolderGuard, a_root_registered_under_another_identity_is_a_mismatch_or_refused) {
  test::register_sync_root(sim(), u"C:\\Data\\Sync");
  SyncRootFolderGuard guard = SyncRootFolderGuard::new_unbound("C:\\Data\\Sync");
  EXPECT_FALSE(guard.current_facts().has_value());
  EXPECT_FALSE(guard.bind(SyncRootIdentity{9}));  // registered, but not with this identity
  ASSERT_TRUE(guard.bind(test::root_tag));
  RootObservationRequest other = proof();
  other.expected_identity = SyncRootIdentity{9};
  EXPECT_EQ(guard.observe_root(other).status, RootObservationStatus::root_unavailable);
}

TEST_F(RootFolderGuard, a_switch_target_needs_a_current_record_that_fits_in_every_field) {
  test::register_sync_root(sim(), u"C:\\Data\\Sync");
  AuthorityBindingKey key;
  key.bytes[0] = 1;
  const AuthorityBindings bindings = compute_authority_binding(key, "alice", "prod");
  const auto good = record_for_registered_root(bindings);
  struct Case {
    std::string_view name;
    std::function<void(core::RetainedRootBinding&)> change;
    bool guard;
  };
  const Case cases[] = {
      {"as recorded", [](auto&) {}, true},
      {"registration pending", [](auto& r) { r.phase = core::RootPlatformState::registration_pending; }, false},
      {"provider version 2", [](auto& r) { r.provider_version = 2; }, false},
      {"another account", [](auto& r) { r.account_binding[0] ^= 1; }, false},
      {"another environment", [](auto& r) { r.environment_binding[31] ^= 1; }, false},
      {"another root key", [](auto& r) { r.root_key_digest = core::sha256(std::string_view("root-2")); }, false},
      {"another path", [](auto& r) { r.canonical_path = "C:\\Data\\Other"; }, false},
      {"a file key as the folder", [](auto& r) { r.directory_identity = with_byte(r.directory_identity, 5, 1); }, false},
      {"a malformed ancestor", [](auto& r) { r.ancestor_identities[1] = with_byte(r.ancestor_identities[1], 0, 'X'); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = good;
    c.change(record);
    auto guard = SyncRootFolderGuard::for_switch_target("C:\\Data\\Sync", "root-1", record, bindings);
    EXPECT_EQ(guard.has_value(), c.guard);
  }

  auto guard = SyncRootFolderGuard::for_switch_target("c:\\data\\sync", "root-1", good, bindings);
  EXPECT_FALSE(guard.has_value()) << "paths compare component by component, exactly";

  // Bind checks the identity against the record and the ancestors' keys.
  auto target = SyncRootFolderGuard::for_switch_target("C:\\Data\\Sync", "root-1", good, bindings);
  ASSERT_TRUE(target.has_value());
  EXPECT_FALSE(target->bind(SyncRootIdentity{9}));
  auto moved_ancestor = good;
  moved_ancestor.ancestor_identities[0] = test::facts_of(u"C:\\Data\\Sync").key;
  auto wrong_above = SyncRootFolderGuard::for_switch_target("C:\\Data\\Sync", "root-1", moved_ancestor, bindings);
  ASSERT_TRUE(wrong_above.has_value());
  EXPECT_FALSE(wrong_above->bind(test::root_tag));
  ASSERT_TRUE(target->bind(test::root_tag));
  EXPECT_EQ(target->observe_root(proof()).status, RootObservationStatus::root_proven);
}

TEST_F(RootFolderGuard, a_switch_successor_must_match_the_expected_certificate) {
  auto prepared = prepare_root_binding("C:\\Data\\Sync", "root-1");
  ASSERT_TRUE(prepared.has_value());
  const auto certificate = certify_prepared_root(*prepared);
  ASSERT_TRUE(certificate.has_value());
  prepared = std::unexpected(RootBindingFailure::invalid_target);  // close its handles

  auto successor = SyncRootFolderGuard::for_switch_successor("C:\\Data\\Sync", "root-1", *certificate);
  ASSERT_TRUE(successor.has_value());
  ASSERT_TRUE(successor->bind(test::root_tag));
  auto other = *certificate;
  other.ancestor_identities.pop_back();
  EXPECT_EQ(SyncRootFolderGuard::for_switch_successor("C:\\Data\\Sync", "root-1", other).error(),
            RootBindingFailure::identity_mismatch);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
