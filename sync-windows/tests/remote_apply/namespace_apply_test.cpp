#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "connection/sync_root_connection.h"
#include "placeholders/parent_resolver/parent_resolver.h"
#include "remote_apply/apply_worker.h"
#include "sim/sim_test.h"
#include "support/expected_host.h"
#include "support/next_request.h"
#include "support/placeholder_root.h"
#include "support/prepared_artifact.h"
#include "support/sync_root.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using core::RemoteApplyEffect;

// The generation test::refresh_artifact is prepared under.
constexpr std::uint64_t generation = 1;
constexpr const char16_t* root = u"C:\\Sync";
constexpr const char16_t* doc = u"C:\\Sync\\doc.bin";
constexpr const char16_t* moved = u"C:\\Sync\\dest\\moved.bin";

// Relocations and removals of the system's own placeholders in a connected
// root, carried out by an apply worker; a stand-in provider host answers the
// notifications they raise through the connection's registrations.
class NamespaceApply : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    connection = test::registered_connection(sim(), root, generation);
    ASSERT_NE(connection, nullptr);
    context = new_apply_connection_context(root, gate, nullptr, generation, connection->ingress().shared_from_this());
    context->registrations = connection->shared_registrations();
    context->connection_value = connection->connection_value();
    context->parent_resolver = new_placeholder_parent_resolver(root, test::root_tag, generation);
    ASSERT_NE(context->parent_resolver, nullptr);
    // The destination: a placeholder folder of the root.
    PlaceholderItemRequest folder;
    folder.name = "dest";
    folder.kind = item_kind_folder;
    folder.identity = test::item_blob(11);
    ASSERT_EQ(context->parent_resolver->resolve_parent(std::string())->create_placeholders({folder})->processed, 1u);
    sim().make_placeholder(doc, size, test::artifact_identity_blob(4), true);
  }
  void TearDown() override {
    context.reset();
    connection.reset();
    SimTest::TearDown();
  }

  PreparedArtifact relocation(core::PreparedDestinationParent parent = core::ScopeRootRelativeParent{"/dest"}) {
    auto artifact = test::refresh_artifact(test::content_bytes(size));
    artifact.facts.checkpoint.effect = RemoteApplyEffect::relocate_same_link;
    artifact.facts.protected_component = "moved.bin";
    artifact.facts.destination_parent = std::move(parent);
    return artifact;
  }
  PreparedArtifact removal() {
    auto artifact = test::refresh_artifact(test::content_bytes(size));
    artifact.facts.checkpoint.effect = RemoteApplyEffect::remove_same_link;
    return artifact;
  }
  core::PlatformIdentityParent destination_by_key() {
    core::PlatformIdentityParent parent;
    parent.platform_key = test::facts_of(u"C:\\Sync\\dest").key;
    const auto blob = test::item_blob(11);
    std::copy(blob.begin(), blob.end(), parent.expected_identity.begin());
    return parent;
  }

  std::expected<ApplyWorker, ApplyError> inspect(const PreparedArtifact& artifact, const std::u16string& path = doc) {
    return inspect_for_remote_apply(context, artifact, port, path);
  }

  std::thread answer_next(CallbackKind kind, ExpectedAnswer& answer) {
    return test::answer_expected(*connection, *context, kind, answer);
  }
  // A host that puts the notification before the application, which says no.
  std::thread deny_next(CallbackKind kind) {
    return std::thread([this, kind] {
      const auto request = test::next_request(connection->lanes(), connection->ingress(), kind);
      const std::uint8_t no = kind == CallbackKind::rename ? outcome::deny_rename : outcome::deny_delete;
      connection->ingress().submit_outcome({no, 0}, request.sequence);
    });
  }

  // Counts the calls that rename, delete or re-stamp an item.
  std::atomic<int>& count_changes() {
    for (const char* call : {"CfUpdatePlaceholder", "SetFileInformationByHandle", "NtSetInformationFile"})
      sim().before(call, [this]() -> std::optional<winsim::FaultResult> {
        ++changes;
        return std::nullopt;
      });
    return changes;
  }

  bool exists(std::u16string_view path) { return std::filesystem::exists(*sim().host_path(path)); }
  std::vector<std::uint8_t> identity_at(std::u16string_view path) { return sim().placeholder_state(path).identity; }

  static constexpr std::int64_t size = 5000;
  std::unique_ptr<SyncRootConnection> connection;
  std::shared_ptr<ActivityGate> gate = ActivityGate::create();
  std::shared_ptr<ApplyConnectionContext> context;
  std::shared_ptr<FileHandlePort> port = windows_file_handle_port();
  std::atomic<int> changes{0};
};

TEST_F(NamespaceApply, a_relocation_moves_the_placeholder_once_through_its_registration) {
  {
    auto worker = inspect(relocation());
    ASSERT_TRUE(worker.has_value()) << int(worker.error().category);
    EXPECT_EQ(connection->registrations().size(), 1u);
    ExpectedAnswer answer;
    auto host = answer_next(CallbackKind::rename, answer);
    const auto done = apply_prepared_effect(*worker);
    host.join();
    ASSERT_TRUE(done.has_value()) << int(done.error().category);
    EXPECT_EQ(*done, PlaceholderClass::after_effect);
    EXPECT_EQ(answer, (ExpectedAnswer{true, ingress_code::done}));
    EXPECT_EQ(worker->expectation->current_outcome(), NotificationExpectation::accepted);
    EXPECT_FALSE(exists(doc));
    EXPECT_EQ(identity_at(moved), test::artifact_identity_blob(5));
    EXPECT_EQ(connection->registrations().size(), 0u);  // it served once
  }
  EXPECT_TRUE(gate->close_if_idle());  // the worker left the gate
  context->gate = gate = ActivityGate::create();

  // Asked again at its new place: found done, nothing is changed, and the
  // unused registration goes with the worker.
  auto& calls = count_changes();
  {
    auto again = inspect(relocation(), moved);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(apply_prepared_effect(*again), PlaceholderClass::after_effect);
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(connection->registrations().size(), 0u);
}

TEST_F(NamespaceApply, a_destination_named_by_its_key_and_identity_is_proven_before_the_move) {
  auto worker = inspect(relocation(destination_by_key()));
  ASSERT_TRUE(worker.has_value()) << int(worker.error().category);
  ExpectedAnswer answer;
  auto host = answer_next(CallbackKind::rename, answer);
  EXPECT_EQ(apply_prepared_effect(*worker), PlaceholderClass::after_effect);
  host.join();
  EXPECT_EQ(identity_at(moved), test::artifact_identity_blob(5));

  // A folder carrying another identity under that key is no destination.
  auto other = destination_by_key();
  other.expected_identity[40] = 12;
  sim().make_placeholder(u"C:\\Sync\\second.bin", size, test::artifact_identity_blob(4), true);
  EXPECT_EQ(inspect(relocation(other), u"C:\\Sync\\second.bin").error().category, RemoteApplyFailure::unavailable);
}

TEST_F(NamespaceApply, a_relocation_that_cannot_be_made_as_prepared_changes_nothing) {
  auto& calls = count_changes();
  struct Case {
    const char* what;
    std::function<void(PreparedArtifact&)> change;
    RemoteApplyFailure failure;
  };
  const std::vector<Case> cases = {
      {"destination missing", [](auto& a) { a.facts.destination_parent = core::ScopeRootRelativeParent{"/nope"}; },
       RemoteApplyFailure::unavailable},
      {"destination not rooted", [](auto& a) { a.facts.destination_parent = core::ScopeRootRelativeParent{"dest"}; },
       RemoteApplyFailure::invalid},
      {"no destination", [](auto& a) { a.facts.destination_parent.reset(); }, RemoteApplyFailure::unavailable},
      {"older connection", [](auto& a) { a.provider_generation = generation + 1; }, RemoteApplyFailure::unavailable},
      {"source key that is no key", [](auto& a) { a.facts.source_local_identity = std::vector<std::uint8_t>{1, 2}; },
       RemoteApplyFailure::refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto artifact = relocation();
    c.change(artifact);
    const auto worker = inspect(artifact);
    ASSERT_FALSE(worker.has_value());
    EXPECT_EQ(worker.error().category, c.failure);
    EXPECT_EQ(connection->registrations().size(), 0u);
  }
  // Without the connection's verified folders, or while another
  // expectation is alive.
  context->parent_resolver.reset();
  EXPECT_EQ(inspect(relocation()).error().category, RemoteApplyFailure::unavailable);
  context->parent_resolver = new_placeholder_parent_resolver(root, test::root_tag, generation);
  {
    auto held = expect_notification(*context, {}, 9, std::string("x"));
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(inspect(relocation()).error().category, RemoteApplyFailure::unavailable);
    EXPECT_EQ(connection->registrations().size(), 0u);
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(identity_at(doc), test::artifact_identity_blob(4));
}

TEST_F(NamespaceApply, a_placeholder_other_than_the_prepared_one_is_left_where_it_is) {
  auto& calls = count_changes();
  sim().make_placeholder(u"C:\\Sync\\foreign.bin", size, test::artifact_identity_blob(4, test::artifact_link_token(9)),
                         true);
  sim().make_placeholder(u"C:\\Sync\\shorter.bin", size - 1, test::artifact_identity_blob(4), true);
  struct Case {
    std::u16string path;
    std::function<void(PreparedArtifact&)> change;
    PlaceholderClass found;
  };
  const auto other_key = test::facts_of(u"C:\\Sync\\shorter.bin").key;
  const std::vector<Case> cases = {
      {u"C:\\Sync\\foreign.bin", [](auto&) {}, PlaceholderClass::refused},
      {u"C:\\Sync\\shorter.bin", [](auto&) {}, PlaceholderClass::refused},
      {doc,
       [&](auto& a) {
         a.facts.source_local_identity = std::vector<std::uint8_t>(other_key.view().begin(), other_key.view().end());
       },
       PlaceholderClass::refused},
      {doc, [](auto& a) { a.facts.expected_usn = std::uint64_t{1} << 40; }, PlaceholderClass::stale_facts},
  };
  for (const bool relocating : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(relocating ? "relocation" : "removal");
      auto artifact = relocating ? relocation() : removal();
      c.change(artifact);
      auto worker = inspect(artifact, c.path);
      ASSERT_TRUE(worker.has_value());
      EXPECT_EQ(apply_prepared_effect(*worker), c.found);
    }
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(exists(u"C:\\Sync\\foreign.bin"));
  EXPECT_TRUE(exists(u"C:\\Sync\\shorter.bin"));
  EXPECT_EQ(identity_at(doc), test::artifact_identity_blob(4));
}

TEST_F(NamespaceApply, a_relocation_refused_by_the_application_is_finished_by_the_next_run) {
  {
    auto worker = inspect(relocation());
    ASSERT_TRUE(worker.has_value());
    auto host = deny_next(CallbackKind::rename);
    const auto done = apply_prepared_effect(*worker);
    host.join();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().category, RemoteApplyFailure::platform);
  }
  // Re-stamped but not moved: the next run only renames.
  EXPECT_EQ(identity_at(doc), test::artifact_identity_blob(5));
  EXPECT_EQ(connection->registrations().size(), 0u);
  auto worker = inspect(relocation());
  ASSERT_TRUE(worker.has_value());
  ExpectedAnswer answer;
  auto host = answer_next(CallbackKind::rename, answer);
  EXPECT_EQ(apply_prepared_effect(*worker), PlaceholderClass::after_effect);
  host.join();
  EXPECT_EQ(answer, (ExpectedAnswer{true, ingress_code::done}));
  EXPECT_EQ(identity_at(moved), test::artifact_identity_blob(5));
}

TEST_F(NamespaceApply, a_leased_relocation_needs_its_lease_and_the_usn_it_recorded) {
  auto& calls = count_changes();
  auto artifact = relocation();
  artifact.facts.expected_usn = static_cast<std::uint64_t>(test::facts_of(doc).usn);
  auto other = artifact;
  other.facts.caller_value = 2;
  {
    auto worker = inspect(artifact);
    ASSERT_TRUE(worker.has_value());
    EXPECT_EQ(apply_remote_effect(*worker, artifact, test::seal_of(other)).error().category,
              RemoteApplyFailure::unavailable);
  }
  // Written since the lease: its USN moved on.
  sim().force_usn(doc, test::facts_of(doc).usn + 10);
  {
    auto worker = inspect(artifact);
    ASSERT_TRUE(worker.has_value());
    EXPECT_EQ(apply_remote_effect(*worker, artifact, test::seal_of(artifact)).error().category,
              RemoteApplyFailure::refused);
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(identity_at(doc), test::artifact_identity_blob(4));

  artifact.facts.expected_usn = static_cast<std::uint64_t>(test::facts_of(doc).usn);
  auto worker = inspect(artifact);
  ASSERT_TRUE(worker.has_value());
  ExpectedAnswer answer;
  auto host = answer_next(CallbackKind::rename, answer);
  EXPECT_EQ(apply_remote_effect(*worker, artifact, test::seal_of(artifact)), PlaceholderClass::after_effect);
  host.join();
  EXPECT_EQ(identity_at(moved), test::artifact_identity_blob(5));
}

TEST_F(NamespaceApply, a_removal_deletes_the_placeholder_once_its_notification_is_acknowledged) {
  auto artifact = removal();
  {
    auto worker = inspect(artifact);
    ASSERT_TRUE(worker.has_value()) << int(worker.error().category);
    ExpectedAnswer answer;
    auto host = answer_next(CallbackKind::delete_item, answer);
    EXPECT_EQ(apply_remote_effect(*worker, artifact, test::seal_of(artifact)), PlaceholderClass::after_effect);
    host.join();
    EXPECT_EQ(answer, (ExpectedAnswer{true, ingress_code::done}));
    EXPECT_EQ(worker->expectation->current_outcome(), NotificationExpectation::accepted);
  }
  EXPECT_FALSE(exists(doc));
  EXPECT_EQ(connection->registrations().size(), 0u);

  // Refused by the application: the delete fails, the placeholder stays
  // (re-stamped) and the registration is gone.
  sim().make_placeholder(doc, size, test::artifact_identity_blob(4), true);
  auto worker = inspect(artifact);
  ASSERT_TRUE(worker.has_value());
  auto host = deny_next(CallbackKind::delete_item);
  const auto refused = apply_prepared_effect(*worker);
  host.join();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().category, RemoteApplyFailure::io);
  EXPECT_TRUE(exists(doc));
  EXPECT_EQ(identity_at(doc), test::artifact_identity_blob(5));
  EXPECT_EQ(connection->registrations().size(), 0u);
}

TEST_F(NamespaceApply, a_prepared_namespace_step_is_handed_out_once) {
  auto artifact = removal();
  artifact.facts.checkpoint.effect = RemoteApplyEffect::create_placeholder;
  auto worker = inspect(artifact);
  ASSERT_TRUE(worker.has_value());
  EXPECT_EQ(take_prepared_namespace_step(*worker).error().category, RemoteApplyFailure::unavailable);
  core::PreparedNamespaceRestoration step;
  step.operation_id = "restore-1";
  step.apply_target.step = core::RestorationApplyStep::final_effect;
  worker->namespace_step = step;
  const auto taken = take_prepared_namespace_step(*worker);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->operation_id, "restore-1");
  EXPECT_EQ(take_prepared_namespace_step(*worker).error().category, RemoteApplyFailure::unavailable);
  step.apply_target.step = core::RestorationApplyStep::nothing;  // no platform step to hand out
  worker->namespace_step = step;
  EXPECT_EQ(take_prepared_namespace_step(*worker).error().category, RemoteApplyFailure::unavailable);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
