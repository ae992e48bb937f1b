#include "remote_apply/apply_worker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "sim/sim_test.h"
#include "support/prepared_artifact.h"
#include "support/sync_root.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

// The generation test::refresh_artifact is prepared under.
constexpr std::uint64_t generation = 1;

class ApplyWorkerTest : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim().make_directory(u"C:\\AppData");
    context = new_apply_connection_context(u"C:\\Sync", gate, nullptr, generation, nullptr);
  }

  std::expected<ApplyWorker, ApplyError> inspect(const PreparedArtifact& artifact,
                                                 const std::u16string& path = u"C:\\Sync\\doc.bin") {
    return inspect_for_remote_apply(context, artifact, port, path);
  }

  // Nobody holds the gate when it can be closed; it is opened again after.
  bool gate_idle() {
    if (!gate->close_if_idle()) return false;
    context->gate = gate = ActivityGate::create();
    return true;
  }

  std::shared_ptr<FileHandlePort> port = windows_file_handle_port();
  std::shared_ptr<ActivityGate> gate = ActivityGate::create();
  std::shared_ptr<ApplyConnectionContext> context;
  std::optional<std::u16string> base = u"C:\\AppData\\hydration";
  std::vector<std::uint8_t> content = test::content_bytes(5000);
};

TEST_F(ApplyWorkerTest, a_worker_holds_the_gate_until_it_ends_and_only_for_its_own_generation) {
  auto artifact = test::refresh_artifact(content);
  artifact.facts.checkpoint.effect = core::RemoteApplyEffect::create_placeholder;
  {
    auto worker = inspect(artifact);
    ASSERT_TRUE(worker.has_value());
    EXPECT_FALSE(gate->close_if_idle());  // held while the worker lives
  }
  EXPECT_TRUE(gate_idle());

  auto older = artifact;
  older.provider_generation = generation + 1;
  EXPECT_EQ(inspect(older).error().category, RemoteApplyFailure::unavailable);
  EXPECT_TRUE(gate_idle());  // left at once
  ASSERT_TRUE(gate->close_if_idle());
  EXPECT_EQ(inspect(artifact).error().category, RemoteApplyFailure::unavailable);
}

TEST_F(ApplyWorkerTest, the_first_step_without_a_handle_by_effect) {
  using core::RemoteApplyEffect;
  auto artifact = test::refresh_artifact(content);
  artifact.facts.checkpoint.effect = RemoteApplyEffect::dehydrate_residency;
  auto worker = inspect(artifact);
  ASSERT_TRUE(worker.has_value());
  ASSERT_TRUE(worker->pending_dehydrate);
  EXPECT_EQ(worker->pending_dehydrate->connection_generation, generation);
  EXPECT_EQ(worker->pending_dehydrate->placeholder_generation, artifact.facts.prior_identity_generation);
  EXPECT_TRUE(std::equal(worker->pending_dehydrate->identity.begin(), worker->pending_dehydrate->identity.end(),
                         artifact.facts.checkpoint.link_token.bytes().begin()));

  // Without the connection's registrations and verified folders no
  // relocation or removal is started; nor is an update whose placeholder
  // cannot be opened.
  for (const auto effect : {RemoteApplyEffect::relocate_same_link, RemoteApplyEffect::remove_same_link}) {
    artifact.facts.checkpoint.effect = effect;
    EXPECT_EQ(inspect(artifact).error().category, RemoteApplyFailure::unavailable);
  }
  artifact.facts.checkpoint.effect = RemoteApplyEffect::update_online_only;
  EXPECT_EQ(inspect(artifact).error().category, RemoteApplyFailure::platform);
  EXPECT_FALSE(worker->placeholder);
}

TEST_F(ApplyWorkerTest, an_update_is_done_once_on_the_placeholder_the_artifact_found) {
  using core::RemoteApplyEffect;
  test::register_sync_root(sim(), u"C:\\Sync");
  sim().make_placeholder(u"C:\\Sync\\doc.bin", 5000, test::artifact_identity_blob(4), true);
  auto artifact = test::refresh_artifact(content);
  artifact.facts.checkpoint.effect = RemoteApplyEffect::update_online_only;
  artifact.facts.checkpoint.expected_prior_presence = core::ContentPresence::online_only;
  {
    auto worker = inspect(artifact);
    ASSERT_TRUE(worker.has_value()) << int(worker.error().category);
    ASSERT_TRUE(worker->placeholder);
    EXPECT_EQ(apply_refresh_resident(*worker), PlaceholderClass::before_effect);
    EXPECT_EQ(apply_prepared_effect(*worker), PlaceholderClass::after_effect);
    EXPECT_EQ(sim().placeholder_state(u"C:\\Sync\\doc.bin").identity, test::artifact_identity_blob(5));
    EXPECT_EQ(apply_refresh_resident(*worker), PlaceholderClass::after_effect);
  }
  EXPECT_TRUE(gate_idle());
  // Asked again after an interruption: found done, nothing is repeated.
  auto again = inspect(artifact);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(apply_prepared_effect(*again), PlaceholderClass::after_effect);

  // A refresh wants its content whole on disk: a dehydrated file is stale.
  sim().make_placeholder(u"C:\\Sync\\cold.bin", 5000, test::artifact_identity_blob(4), true);
  auto refresh = test::refresh_artifact(content);
  refresh.facts.checkpoint.expected_prior_presence = core::ContentPresence::online_only;
  auto refreshing = inspect(refresh, u"C:\\Sync\\cold.bin");
  ASSERT_TRUE(refreshing.has_value());
  EXPECT_EQ(apply_refresh_resident(*refreshing), PlaceholderClass::stale_facts);

  // Another placeholder under the same name is refused before any change.
  const auto foreign = test::artifact_identity_blob(4, test::artifact_link_token(9));
  sim().make_placeholder(u"C:\\Sync\\other.bin", 5000, foreign, true);
  EXPECT_EQ(inspect(artifact, u"C:\\Sync\\other.bin").error().category, RemoteApplyFailure::refused);
  EXPECT_EQ(sim().placeholder_state(u"C:\\Sync\\other.bin").identity, foreign);
}

TEST_F(ApplyWorkerTest, the_lease_facts_are_the_artifacts_once_it_is_inspected) {
  auto artifact = test::refresh_artifact(content);
  artifact.facts.checkpoint.effect = core::RemoteApplyEffect::dehydrate_residency;
  {
    auto lease = build_remote_apply_lease_facts(context, artifact, port, u"C:\\Sync\\doc.bin");
    ASSERT_TRUE(lease.has_value());
    EXPECT_EQ(lease->facts, artifact.facts);
    EXPECT_TRUE(lease->worker.pending_dehydrate);
  }
  auto older = artifact;
  older.provider_generation = generation + 1;
  EXPECT_EQ(build_remote_apply_lease_facts(context, older, port, u"C:\\Sync\\doc.bin").error().category,
            RemoteApplyFailure::unavailable);
  auto unnamed = artifact;
  unnamed.facts.protected_component.clear();
  EXPECT_EQ(build_remote_apply_lease_facts(context, unnamed, port, u"C:\\Sync\\doc.bin").error().category,
            RemoteApplyFailure::invalid);
  EXPECT_TRUE(gate_idle());
}

TEST_F(ApplyWorkerTest, a_leased_effect_runs_only_with_the_facts_it_was_leased_with) {
  using core::RemoteApplyEffect;
  test::register_sync_root(sim(), u"C:\\Sync");
  sim().make_placeholder(u"C:\\Sync\\doc.bin", 5000, test::artifact_identity_blob(4), true);
  sim().make_placeholder(u"C:\\Sync\\cold.bin", 5000, test::artifact_identity_blob(4), true);
  const auto leased_otherwise = [](PreparedArtifact a) {
    a.facts.caller_value += 1;
    return test::seal_of(a);
  };

  auto update = test::refresh_artifact(content);
  update.facts.checkpoint.effect = RemoteApplyEffect::update_online_only;
  update.facts.checkpoint.expected_prior_presence = core::ContentPresence::online_only;
  auto updating = inspect(update);
  ASSERT_TRUE(updating.has_value());
  EXPECT_EQ(apply_remote_effect(*updating, update, leased_otherwise(update)).error().category,
            RemoteApplyFailure::unavailable);
  EXPECT_EQ(sim().placeholder_state(u"C:\\Sync\\doc.bin").identity, test::artifact_identity_blob(4));
  EXPECT_EQ(apply_remote_effect(*updating, update, test::seal_of(update)), PlaceholderClass::after_effect);

  // A leased refresh refuses a placeholder not wholly on disk, or found elsewhere.
  auto refresh = test::refresh_artifact(content);
  refresh.facts.checkpoint.expected_prior_presence = core::ContentPresence::online_only;
  auto refreshing = inspect(refresh, u"C:\\Sync\\cold.bin");
  ASSERT_TRUE(refreshing.has_value());
  const auto path = port->final_path_of_handle(refreshing->placeholder->get());
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(apply_leased_refresh(*refreshing, refresh, leased_otherwise(refresh), *path).error().category,
            RemoteApplyFailure::unavailable);
  EXPECT_EQ(apply_leased_refresh(*refreshing, update, test::seal_of(update), *path).error().category,
            RemoteApplyFailure::unavailable);
  auto elsewhere = *path;
  elsewhere.back() = "doc.bin";
  EXPECT_EQ(apply_leased_refresh(*refreshing, refresh, test::seal_of(refresh), elsewhere).error().category,
            RemoteApplyFailure::refused);
  EXPECT_EQ(apply_leased_refresh(*refreshing, refresh, test::seal_of(refresh), *path).error().category,
            RemoteApplyFailure::refused);
  EXPECT_EQ(apply_refresh_resident(*refreshing), PlaceholderClass::stale_facts);  // the unleased answer
}

TEST_F(ApplyWorkerTest, refresh_content_is_installed_only_when_it_is_the_artifacts) {
  const auto artifact = test::refresh_artifact(content);
  struct Case {
    const char* name;
    std::function<void(PreparedArtifact&)> change;
  };
  const Case cases[] = {
      {"no exact content", [](PreparedArtifact& a) { a.facts.exact_content_binding.reset(); }},
      {"another effect",
       [](PreparedArtifact& a) { a.facts.checkpoint.effect = core::RemoteApplyEffect::update_online_only; }},
      {"another length", [](PreparedArtifact& a) { a.facts.exact_content_binding->logical_size += 1; }},
      {"another binding stamp", [](PreparedArtifact& a) { a.facts.exact_content_binding->content_version += 1; }},
      {"another checksum",
       [&](PreparedArtifact& a) {
         a.facts.exact_content_binding->fingerprint = core::ContentFingerprint::sha256(core::sha256(content));
       }},
  };
  auto worker = ApplyWorker::enter(context, artifact);
  ASSERT_TRUE(worker.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto other = artifact;
    c.change(other);
    auto sealed = test::sealed_content(base, content);
    const auto host = *sim().host_path(sealed.path());
    EXPECT_EQ(install_refresh_content(*worker, other, std::move(sealed)).error().category,
              RemoteApplyFailure::invalid);
    EXPECT_FALSE(std::filesystem::exists(host));  // a refused file goes
    EXPECT_FALSE(context->content_cache->file);
  }

  ASSERT_TRUE(install_refresh_content(*worker, artifact, test::sealed_content(base, content)).has_value());
  ASSERT_TRUE(worker->refresh_lease);
  ASSERT_TRUE(context->content_cache->file);
  EXPECT_EQ(context->content_cache->placeholder_generation, artifact.facts.prior_identity_generation);
  // One refresh per worker.
  EXPECT_EQ(
      install_refresh_content(*worker, artifact, test::sealed_content(base, content, "idem-0002")).error().category,
      RemoteApplyFailure::invalid);
  worker->refresh_lease.reset();
  EXPECT_FALSE(context->content_cache->file);
}

TEST_F(ApplyWorkerTest, an_uploads_registration_counts_only_while_the_connection_holds_it) {
  EXPECT_EQ(check_upload_registration(*context, generation, 1).error().category, RemoteApplyFailure::unavailable);
  context->registrations = std::make_shared<PreoperationRegistrations>();
  ExpectedChange change;
  change.content_key = {'k', 'e', 'y', '-', '1'};
  change.identity.fill(7);
  change.prior_generation = 1;
  change.target_generation = 2;
  change.deletion = true;
  const auto number = register_expected_preoperation(*context, change, generation);
  ASSERT_TRUE(number.has_value());
  EXPECT_TRUE(check_upload_registration(*context, generation, *number).has_value());
  EXPECT_EQ(check_upload_registration(*context, generation + 1, *number).error().category,
            RemoteApplyFailure::unavailable);
  EXPECT_EQ(check_upload_registration(*context, generation, *number + 1).error().category,
            RemoteApplyFailure::unavailable);
  ASSERT_TRUE(context->registrations->take_remote_apply(*number));
  EXPECT_EQ(check_upload_registration(*context, generation, *number).error().category,
            RemoteApplyFailure::unavailable);
}

TEST_F(ApplyWorkerTest, a_gated_port_call_is_made_once_inside_the_gate_and_its_failure_mapped) {
  int calls = 0;
  const auto answering = [&](FileResult<std::optional<int>> answer) {
    return [&calls, answer] {
      ++calls;
      return answer;
    };
  };
  EXPECT_EQ(run_gated_port_call<int>(*gate, true, answering(std::optional<int>(7))), 7);
  EXPECT_EQ(run_gated_port_call<int>(*gate, false, answering(std::optional<int>(7))).error().category,
            RemoteApplyFailure::unavailable);
  EXPECT_EQ(calls, 1);

  const win::HRESULT denied = static_cast<win::HRESULT>(0x80070005u);
  struct Case {
    const char* name;
    FileResult<std::optional<int>> answer;
    ApplyError error;
  };
  const Case cases[] = {
      {"windows error", std::unexpected(FileHandleError::platform(denied)),
       ApplyError{RemoteApplyFailure::platform, denied, 0}},
      {"protected handle gone", std::unexpected(FileHandleError::unavailable()),
       ApplyError{RemoteApplyFailure::refused}},
      {"bad argument", std::unexpected(FileHandleError::invalid()),
       ApplyError{RemoteApplyFailure::io, 0,
                  static_cast<std::uint8_t>(FileHandleError::Kind::InvalidArgument)}},
      {"no value", std::optional<int>(), ApplyError{RemoteApplyFailure::io}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_gated_port_call<int>(*gate, true, answering(c.answer)).error(), c.error);
  }
  EXPECT_EQ(calls, 5);
  EXPECT_TRUE(gate_idle());
  ASSERT_TRUE(gate->close_if_idle());
  EXPECT_EQ(run_gated_port_call<int>(*gate, true, answering(std::optional<int>(7))).error().category,
            RemoteApplyFailure::unavailable);
  EXPECT_EQ(calls, 5);  // a closed gate sees no call
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
