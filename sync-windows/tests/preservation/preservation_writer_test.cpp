#include "preservation/preservation_writer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "model/digest.h"
#include "preservation/tree_copy.h"
#include "sim/sim_test.h"
#include "support/held_source.h"
#include "support/preservation_root.h"
#include "support/snapshot_events.h"
#include "support/sync_root.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using namespace preservation_code;
using core::PreservationPhase;

const RootBinding binding = test::registered_binding;
core::RecoveryRegistrationFacts registration() { return test::recovery_registration(); }

class PreservationWriterTest : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    test::register_sync_root(sim(), u"C:\\Sync");
    auto built = test::registered_preservation_root("C:\\Sync", binding);
    ASSERT_TRUE(built.has_value()) << int(built.error());
    root = *built;
  }

  PreservationWriterOutcome run(auto work) {
    return execute_preservation_request(root, PreservationRequest{correlation, std::move(work)});
  }

  core::PlatformKey key_of(const char* path) {
    auto opened = open_handle_for_identity(path);
    return opened ? platform_key_of_handle(opened->get()).value_or(core::PlatformKey{}) : core::PlatformKey{};
  }

  PreservationStepRequest request_for(const std::string& name, const std::string& content) {
    const std::string path = "C:\\Sync\\" + name;
    PreservationStepRequest r;
    r.root_binding = binding;
    auto opened = open_handle_for_identity(path);
    r.state.facts.frozen_fingerprint = tree_digest_hex(opened->get(), false).value_or("");
    r.source = RecordedSource{RecordedFolderPath{""}, name, key_of(path.c_str()), content.size(), false};
    r.creation_token = {'o', 'p', '-', '1'};
    r.temporary_component = ".velmora-" + name + ".partial";
    r.destination = StepDestination{RecoveredFilesParent{area_key, registration(), 1}, name};
    return r;
  }

  bool exists(std::u16string_view path) { return std::filesystem::exists(*sim().host_path(path)); }

  PreservationRoot root;
  core::PlatformKey area_key;
  const AttemptCorrelation correlation{7, 9};
};

TEST_F(PreservationWriterTest, a_copy_is_registered_placed_finalized_and_revealed_one_request_at_a_time) {
  const auto ready = run(RegisterRecoveryArea{registration()});
  EXPECT_EQ(ready.correlation, correlation);
  const auto* area = std::get_if<RecoveryAreaReady>(&ready.result);
  ASSERT_NE(area, nullptr);
  area_key = *core::PlatformKey::from_bytes(area->facts.directory_identity());

  sim().write_file(u"C:\\Sync\\report.txt", "local edits");
  auto step = request_for("report.txt", "local edits");
  while (step.state.phase != PreservationPhase::platform_acknowledged) {
    const auto outcome = run(AdvancePreservation{step});
    const auto* done = std::get_if<StepCompleted>(&outcome.result);
    ASSERT_NE(done, nullptr) << int(std::get<Failed>(outcome.result).category);
    step.state.phase = done->step.entering();
    if (step.state.phase == PreservationPhase::destination_created) step.recorded_destination = done->step.record();
  }
  EXPECT_EQ(sim().read_host_file(u"C:\\Sync Recovered Files\\report.txt"), "local edits");

  const auto finalized = run(FinalizePreservation{step});
  const auto* proof = std::get_if<Finalized>(&finalized.result);
  ASSERT_NE(proof, nullptr) << int(std::get<Failed>(finalized.result).category);
  EXPECT_EQ(proof->record.final_name, "report.txt");
  EXPECT_EQ(proof->record.destination_parent, area_key);
  EXPECT_EQ(proof->record.identity.stable_parent_key, area_key);

  // Shown selected in its folder, under its ordinary path.
  EXPECT_EQ(reveal_in_explorer(proof->record.final_path), 255);
  EXPECT_EQ(sim().shell_selections(), std::vector<std::u16string>{u"C:\\Sync Recovered Files\\report.txt"});

  // The recovered-files folder opened in Explorer; without Explorer under
  // WINDIR that is "platform unavailable".
  const RevealPreserved reveal{RevealRecoveredFilesFolder{"C:\\Sync Recovered Files", binding, area_key}};
  EXPECT_EQ(std::get<RevealResult>(run(reveal).result), RevealResult::platform_unavailable);
  sim().make_directory(u"C:\\Windows");
  sim().write_file(u"C:\\Windows\\explorer.exe", "MZ");
  EXPECT_EQ(std::get<RevealResult>(run(reveal).result), RevealResult::revealed);
  ASSERT_EQ(sim().process_log().size(), 1u);
  EXPECT_EQ(sim().process_log()[0].command_line, u"\"C:\\Windows\\explorer.exe\" \"C:\\Sync Recovered Files\"");
  // A folder whose parent differs from the root's parent only in case is not shown.
  const RevealPreserved other_case{RevealRecoveredFilesFolder{"c:\\Sync Recovered Files", binding, area_key}};
  EXPECT_EQ(std::get<RevealResult>(run(other_case).result), RevealResult::failed);
  sim().fail_next("CreateProcessW", 1, win::FALSE, win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(std::get<RevealResult>(run(reveal).result), RevealResult::failed);
  EXPECT_EQ(sim().process_log().size(), 1u);

  // A placed copy is no abandoned destination: its clean-up is refused.
  const auto cleaned = run(CleanUpDestination{step});
  ASSERT_TRUE(std::holds_alternative<Failed>(cleaned.result));
  EXPECT_EQ(std::get<Failed>(cleaned.result).category, stale_action);
  EXPECT_TRUE(exists(u"C:\\Sync Recovered Files\\report.txt"));
}

TEST_F(PreservationWriterTest, an_occupied_candidate_is_its_own_outcome) {
  sim().make_directory(u"C:\\Sync Recovered Files");  // a folder the registration's marker is not in
  const auto outcome = run(RegisterRecoveryArea{registration()});
  EXPECT_TRUE(std::holds_alternative<RecoveryAreaCandidateOccupied>(outcome.result));
}

TEST_F(PreservationWriterTest, a_cancelled_gated_advance_leaves_the_disk_untouched) {
  const auto ready = run(RegisterRecoveryArea{registration()});
  area_key = *core::PlatformKey::from_bytes(std::get<RecoveryAreaReady>(ready.result).facts.directory_identity());
  sim().write_file(u"C:\\Sync\\report.txt", "local edits");
  auto step = request_for("report.txt", "local edits");
  step.state.phase = PreservationPhase::preserving_local;
  step.stable_source = test::snapshot_binding_of("C:\\Sync", "report.txt", "local edits");
  step.recorded_root_key = key_of("C:\\Sync");
  CancellationToken token;
  token.cancelled = true;
  const auto open = [] { return true; };
  const auto before = std::filesystem::last_write_time(*sim().host_path(u"C:\\Sync Recovered Files"));
  const auto outcome = execute_preservation_request_gated(root, PreservationRequest{correlation, AdvancePreservation{step}},
                                                          token, open, new_noop_hook());
  ASSERT_TRUE(std::holds_alternative<Failed>(outcome.result));
  EXPECT_EQ(std::get<Failed>(outcome.result).category, cancelled);
  EXPECT_FALSE(exists(u"C:\\Sync Recovered Files\\.velmora-report.txt.partial"));
  EXPECT_EQ(std::filesystem::last_write_time(*sim().host_path(u"C:\\Sync Recovered Files")), before);
  // A closed gate cancels the same way; the ungated entry does not look.
  token.cancelled = false;
  const auto closed = execute_preservation_request_gated(root, PreservationRequest{correlation, AdvancePreservation{step}},
                                                         token, [] { return false; }, new_noop_hook());
  EXPECT_EQ(std::get<Failed>(closed.result).category, cancelled);
  const auto ungated = run(AdvancePreservation{step});
  ASSERT_TRUE(std::holds_alternative<StepCompleted>(ungated.result));
  EXPECT_TRUE(exists(u"C:\\Sync Recovered Files\\.velmora-report.txt.partial"));
}

TEST_F(PreservationWriterTest, a_gate_closing_while_a_snapshot_is_copied_cancels_the_copy) {
  const auto ready = run(RegisterRecoveryArea{registration()});
  area_key = *core::PlatformKey::from_bytes(std::get<RecoveryAreaReady>(ready.result).facts.directory_identity());
  const std::string content(3 * 1'048'576, 'z');
  sim().write_file(u"C:\\Sync\\report.txt", content);
  auto step = request_for("report.txt", content);
  step.stable_source = test::snapshot_binding_of("C:\\Sync", "report.txt", content);
  step.recorded_root_key = key_of("C:\\Sync");
  CancellationToken token;
  for (int i = 0; i < 2; ++i) {
    const auto next = execute_preservation_request_gated(root, PreservationRequest{correlation, AdvancePreservation{step}},
                                                         token, [] { return true; }, new_noop_hook());
    ASSERT_TRUE(std::holds_alternative<StepCompleted>(next.result));
    step.state.phase = std::get<StepCompleted>(next.result).step.entering();
    step.recorded_destination = std::get<StepCompleted>(next.result).step.record();
  }
  // The gate is asked before every read: it closes once the copy has begun.
  int asked = 0;
  const auto closing = [&] { return ++asked < 7; };
  auto hook = std::make_shared<test::EventLog>();
  const auto outcome = execute_preservation_request_gated(
      root, PreservationRequest{correlation, AdvancePreservation{step}}, token, closing, hook);
  ASSERT_TRUE(std::holds_alternative<Failed>(outcome.result));
  EXPECT_EQ(std::get<Failed>(outcome.result).category, cancelled);
  EXPECT_TRUE(hook->saw(test::step(SnapshotStage::revalidate, SnapshotFailureCategory::cancelled)));
  EXPECT_LT(sim().read_host_file(u"C:\\Sync Recovered Files\\.velmora-report.txt.partial").size(), content.size());
  EXPECT_EQ(test::oplock_owner_threads(), 0);
}

TEST_F(PreservationWriterTest, content_digests_follow_the_token_and_refuse_folders) {
  sim().write_file(u"C:\\Sync\\empty.bin", "");
  sim().write_file(u"C:\\Sync\\data.bin", std::string(70000, 'x'));
  CancellationToken token;
  const auto open = [] { return true; };
  auto read_handle = [](const char16_t* path) {
    return OwnedHandle(win::CreateFileW(path, win::GENERIC_READ | win::FILE_READ_ATTRIBUTES, 7, nullptr,
                                        win::OPEN_EXISTING, win::FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  };
  const auto empty = read_handle(u"C:\\Sync\\empty.bin");
  const auto digests = content_digests_gated(empty.get(), token, open);
  ASSERT_TRUE(digests);
  EXPECT_EQ(digests->length, 0u);
  EXPECT_EQ(digests->sha256, core::sha256(std::string_view()));
  EXPECT_EQ(digests->md5, core::md5(std::span<const std::uint8_t>()));

  const auto data = read_handle(u"C:\\Sync\\data.bin");
  const auto full = content_digests_gated(data.get(), token, open);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->length, 70000u);
  EXPECT_EQ(full->sha256, core::sha256(std::string(70000, 'x')));
  token.cancelled = true;
  EXPECT_EQ(content_digests_gated(data.get(), token, open).error(), cancelled);
  token.cancelled = false;
  const auto folder = read_handle(u"C:\\Sync");
  EXPECT_EQ(content_digests_gated(folder.get(), token, open).error(), verification_failed);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
