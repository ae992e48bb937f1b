#include "preservation/preservation_step.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "preservation/tree_copy.h"
#include "sim/oplock_driver.h"
#include "sim/sim_test.h"
#include "support/held_source.h"
#include "support/preservation_root.h"
#include "support/sync_root.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using namespace preservation_code;
using core::PreservationPhase;

const RootBinding binding = test::registered_binding;
core::RecoveryRegistrationFacts registration() { return test::recovery_registration(); }

// A local item of the root preserved into the recovered-files folder beside
// it, or into a folder inside the root, one phase per request, recording
// each next state as the conflict service would.
class PreservationStep : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    test::register_sync_root(sim(), u"C:\\Sync");
    auto built = test::registered_preservation_root("C:\\Sync", binding);
    ASSERT_TRUE(built.has_value()) << int(built.error());
    root = *built;
    const auto area = establish_recovered_files_folder(root, registration());
    ASSERT_TRUE(area.has_value()) << int(area.error());
    area_key = *core::PlatformKey::from_bytes(area->directory_identity());
  }

  core::PlatformKey key_of(const char* path) {
    auto opened = open_handle_for_identity(path);
    EXPECT_TRUE(opened.has_value()) << path;
    return opened ? platform_key_of_handle(opened->get()).value_or(core::PlatformKey{}) : core::PlatformKey{};
  }
  std::string digest_of(const char* path, bool folder) {
    auto opened = open_handle_for_identity(path);
    EXPECT_TRUE(opened.has_value()) << path;
    return opened ? tree_digest_hex(opened->get(), folder).value_or("") : "";
  }

  // The request for the item `name` directly in the root.
  PreservationStepRequest request_for(const std::string& name, bool folder, const std::string& content = "") {
    const std::string path = "C:\\Sync\\" + name;
    PreservationStepRequest r;
    r.root_binding = binding;
    r.state.facts.frozen_fingerprint = digest_of(path.c_str(), folder);
    r.source = RecordedSource{RecordedFolderPath{""}, name, key_of(path.c_str()), content.size(), folder};
    r.creation_token = {'o', 'p', '-', '1'};
    r.temporary_component = ".velmora-" + name + ".partial";
    r.destination = StepDestination{RecoveredFilesParent{area_key, registration(), 1}, name};
    return r;
  }

  // One request; on success the caller's record moves on.
  std::uint8_t advance(PreservationStepRequest& r) {
    const auto next = advance_preservation(root, r);
    if (!next) return next.error();
    EXPECT_EQ(static_cast<int>(next->entering()), static_cast<int>(r.state.phase) + 1);
    r.state.phase = next->entering();
    if (r.state.phase == PreservationPhase::destination_created) r.recorded_destination = next->record();
    return success;
  }

  // The same item frozen as a stable snapshot of its current content.
  PreservationStepRequest snapshot_request_for(const std::string& name, const std::string& content) {
    auto r = request_for(name, false, content);
    r.stable_source = test::snapshot_binding_of("C:\\Sync", name, content);
    EXPECT_TRUE(r.stable_source.has_value());
    r.recorded_root_key = key_of("C:\\Sync");
    return r;
  }

  bool exists(std::u16string_view path) { return std::filesystem::exists(*sim().host_path(path)); }
  std::filesystem::file_time_type written(std::u16string_view path) {
    return std::filesystem::last_write_time(*sim().host_path(path));
  }

  PreservationRoot root;
  core::PlatformKey area_key;
};

TEST_F(PreservationStep, a_local_file_is_placed_in_the_recovered_files_folder_one_phase_per_request) {
  sim().write_file(u"C:\\Sync\\report.txt", "local edits");
  auto r = request_for("report.txt", false, "local edits");
  const std::u16string temporary = u"C:\\Sync Recovered Files\\.velmora-report.txt.partial";
  const std::u16string placed = u"C:\\Sync Recovered Files\\report.txt";

  ASSERT_EQ(advance(r), success);  // to preserving_local: nothing is made
  EXPECT_FALSE(exists(temporary));
  ASSERT_EQ(advance(r), success);  // to destination_created
  EXPECT_EQ(sim().read_host_file(temporary), "");
  ASSERT_TRUE(r.recorded_destination.has_value());
  EXPECT_EQ(r.recorded_destination->destination_parent_identity(),
            std::vector<std::uint8_t>(area_key.bytes().begin(), area_key.bytes().end()));

  const auto at_created = r;
  ASSERT_EQ(advance(r), success);  // to content_copied
  EXPECT_EQ(sim().read_host_file(temporary), "local edits");
  // Asked again (the answer was lost): the copy is found, not made again.
  const auto written = std::filesystem::last_write_time(*sim().host_path(temporary));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto repeated = at_created;
  ASSERT_EQ(advance(repeated), success);
  EXPECT_EQ(std::filesystem::last_write_time(*sim().host_path(temporary)), written);
  EXPECT_EQ(sim().read_host_file(temporary), "local edits");

  for (const auto phase : {PreservationPhase::content_verified, PreservationPhase::identity_detached}) {
    ASSERT_EQ(advance(r), success);
    EXPECT_EQ(r.state.phase, phase);
    EXPECT_TRUE(exists(temporary));
    EXPECT_FALSE(exists(placed));
  }
  const auto at_detached = r;
  ASSERT_EQ(advance(r), success);  // to platform_acknowledged: placed under its final name
  EXPECT_FALSE(exists(temporary));
  EXPECT_EQ(sim().read_host_file(placed), "local edits");
  EXPECT_EQ(sim().read_host_file(u"C:\\Sync\\report.txt"), "local edits");
  EXPECT_TRUE(exists(u"C:\\Sync Recovered Files\\.velmora-recovery-area-v1"));

  // Placement repeated after an interruption takes the placed copy as done.
  auto again = at_detached;
  ASSERT_EQ(advance(again), success);
  EXPECT_EQ(again.state.phase, PreservationPhase::platform_acknowledged);
  // Nothing follows on this road.
  EXPECT_EQ(advance(r), platform_operation_failed);
  EXPECT_EQ(sim().read_host_file(placed), "local edits");
}

TEST_F(PreservationStep, a_temporary_entry_the_user_replaced_is_refused_and_left_alone) {
  sim().write_file(u"C:\\Sync\\report.txt", "local edits");
  auto r = request_for("report.txt", false, "local edits");
  ASSERT_EQ(advance(r), success);
  ASSERT_EQ(advance(r), success);
  const std::u16string temporary = u"C:\\Sync Recovered Files\\.velmora-report.txt.partial";
  std::filesystem::remove(*sim().host_path(temporary));
  sim().write_file(temporary, "the user's own file");

  for (int attempt = 0; attempt < 2; ++attempt) EXPECT_EQ(advance(r), verification_failed);
  EXPECT_EQ(r.state.phase, PreservationPhase::destination_created);
  EXPECT_EQ(sim().read_host_file(temporary), "the user's own file");
  EXPECT_EQ(clean_up_step_destination(root, r).error(), verification_failed);
  EXPECT_EQ(sim().read_host_file(temporary), "the user's own file");
  EXPECT_FALSE(exists(u"C:\\Sync Recovered Files\\report.txt"));
}

TEST_F(PreservationStep, a_folder_tree_is_preserved_into_a_folder_inside_the_root) {
  sim().make_directory(u"C:\\Sync\\Kept");
  sim().make_directory(u"C:\\Sync\\Project");
  sim().make_directory(u"C:\\Sync\\Project\\src");
  sim().write_file(u"C:\\Sync\\Project\\src\\main.c", "int main;");
  sim().write_file(u"C:\\Sync\\Project\\notes", "n");
  auto r = request_for("Project", true);
  r.destination = StepDestination{RecordedFolderParent{RecordedFolderPath{"/Kept/"}}, "Project (local)"};
  while (r.state.phase != PreservationPhase::platform_acknowledged) ASSERT_EQ(advance(r), success);
  EXPECT_EQ(sim().read_host_file(u"C:\\Sync\\Kept\\Project (local)\\src\\main.c"), "int main;");
  EXPECT_EQ(digest_of("C:\\Sync\\Kept\\Project (local)", true), r.state.facts.frozen_fingerprint);
}

TEST_F(PreservationStep, refusals_come_before_any_change) {
  sim().write_file(u"C:\\Sync\\a.txt", "aaa");
  sim().write_file(u"C:\\Sync Recovered Files\\.velmora-a.txt.partial", "left over");

  auto other_root = request_for("a.txt", false, "aaa");
  other_root.root_binding.registration_value = 2;
  EXPECT_EQ(advance(other_root), stale_action);

  auto changed = request_for("a.txt", false, "aaa");
  changed.state.facts.frozen_fingerprint = std::string(64, '0');
  EXPECT_EQ(advance(changed), source_changed);
  auto resized = request_for("a.txt", false, "aa");
  EXPECT_EQ(advance(resized), source_changed);

  // A leftover of the temporary name is never reused.
  auto collides = request_for("a.txt", false, "aaa");
  ASSERT_EQ(advance(collides), success);
  EXPECT_EQ(advance(collides), destination_collision);
  EXPECT_EQ(sim().read_host_file(u"C:\\Sync Recovered Files\\.velmora-a.txt.partial"), "left over");

  // A recovered-files folder that is not the recorded one.
  auto elsewhere = request_for("a.txt", false, "aaa");
  std::get<RecoveredFilesParent>(elsewhere.destination.parent).folder_key = key_of("C:\\Sync");
  elsewhere.temporary_component = "fresh";
  ASSERT_EQ(advance(elsewhere), success);
  EXPECT_EQ(advance(elsewhere), recovery_area_unavailable);
  EXPECT_FALSE(exists(u"C:\\Sync Recovered Files\\fresh"));

  // A step asked at a phase it is not in.
  auto stale = request_for("a.txt", false, "aaa");
  stale.state.phase = PreservationPhase::content_copied;
  EXPECT_EQ(advance(stale), stale_action);  // no record of a destination
  stale.state.phase = PreservationPhase::local_copy_durable;
  EXPECT_EQ(advance(stale), stale_action);
}

TEST_F(PreservationStep, placement_never_replaces_and_a_clean_up_removes_only_its_own_entry) {
  sim().write_file(u"C:\\Sync\\a.txt", "aaa");
  auto r = request_for("a.txt", false, "aaa");
  while (r.state.phase != PreservationPhase::identity_detached) ASSERT_EQ(advance(r), success);
  sim().write_file(u"C:\\Sync Recovered Files\\a.txt", "someone else");
  EXPECT_EQ(advance(r), verification_failed);
  EXPECT_EQ(sim().read_host_file(u"C:\\Sync Recovered Files\\a.txt"), "someone else");
  EXPECT_TRUE(exists(u"C:\\Sync Recovered Files\\.velmora-a.txt.partial"));

  EXPECT_EQ(clean_up_step_destination(root, r), CleanupOutcome::removed);
  EXPECT_FALSE(exists(u"C:\\Sync Recovered Files\\.velmora-a.txt.partial"));
  EXPECT_EQ(clean_up_step_destination(root, r), CleanupOutcome::absent);
  EXPECT_EQ(sim().read_host_file(u"C:\\Sync\\a.txt"), "aaa");
}

TEST_F(PreservationStep, a_snapshot_is_copied_under_its_oplock_and_placed_one_phase_per_request) {
  const std::string content = std::string(1'048'576, 'x') + "tail";
  sim().write_file(u"C:\\Sync\\big.bin", content);
  auto r = snapshot_request_for("big.bin", content);
  const std::u16string temporary = u"C:\\Sync Recovered Files\\.velmora-big.bin.partial";
  const std::u16string placed = u"C:\\Sync Recovered Files\\big.bin";

  ASSERT_EQ(advance(r), success);  // to preserving_local: nothing is opened
  EXPECT_FALSE(exists(temporary));
  ASSERT_EQ(advance(r), success);  // to destination_created
  EXPECT_EQ(sim().read_host_file(temporary), "");
  const auto at_created = r;
  ASSERT_EQ(advance(r), success);  // to content_copied
  EXPECT_EQ(sim().read_host_file(temporary), content);
  EXPECT_EQ(winsim::pending_oplocks(), 0u);
  // Asked again: the copy already there is recognised, not made again.
  const auto first_write = written(temporary);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto repeated = at_created;
  ASSERT_EQ(advance(repeated), success);
  EXPECT_EQ(written(temporary), first_write);

  for (const auto phase : {PreservationPhase::content_verified, PreservationPhase::identity_detached}) {
    ASSERT_EQ(advance(r), success);
    EXPECT_EQ(r.state.phase, phase);
    EXPECT_FALSE(exists(placed));
  }
  const auto at_detached = r;
  ASSERT_EQ(advance(r), success);  // to platform_acknowledged, under its final name
  EXPECT_FALSE(exists(temporary));
  EXPECT_EQ(sim().read_host_file(placed), content);
  EXPECT_EQ(sim().read_host_file(u"C:\\Sync\\big.bin"), content);
  auto again = at_detached;
  ASSERT_EQ(advance(again), success);
  EXPECT_EQ(advance(r), stale_action);  // nothing follows in this form
}

TEST_F(PreservationStep, a_snapshot_copy_into_a_folder_inside_the_root_is_proven_there) {
  sim().make_directory(u"C:\\Sync\\Kept");
  sim().write_file(u"C:\\Sync\\a.txt", "aaa");
  auto r = snapshot_request_for("a.txt", "aaa");
  r.destination = StepDestination{RecordedFolderParent{RecordedFolderPath{"/Kept/"}}, "a (local).txt"};
  while (r.state.phase != PreservationPhase::platform_acknowledged) ASSERT_EQ(advance(r), success);
  EXPECT_EQ(sim().read_host_file(u"C:\\Sync\\Kept\\a (local).txt"), "aaa");
}

TEST_F(PreservationStep, a_snapshot_step_refuses_what_no_longer_fits) {
  sim().write_file(u"C:\\Sync\\a.txt", "aaa");
  const std::u16string temporary = u"C:\\Sync Recovered Files\\.velmora-a.txt.partial";
  // Up to destination_created, then the case's change, then the copy.
  const auto created = [&](const std::string& content) {
    auto r = snapshot_request_for("a.txt", content);
    EXPECT_EQ(advance(r), success);
    EXPECT_EQ(advance(r), success);
    return r;
  };
  struct Case {
    const char* name;
    std::function<void(PreservationStepRequest&)> change;
    std::uint8_t code;
  };
  const Case cases[] = {
      {"content not known", [](PreservationStepRequest& r) { r.stable_source->content_known = false; },
       source_changed},
      {"source written since the snapshot",
       [&](PreservationStepRequest&) { sim().write_file(u"C:\\Sync\\a.txt", "bbb"); }, source_changed},
      {"source gone", [&](PreservationStepRequest&) { std::filesystem::remove(*sim().host_path(u"C:\\Sync\\a.txt")); },
       source_changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim().write_file(u"C:\\Sync\\a.txt", "aaa");
    auto r = created("aaa");
    c.change(r);
    EXPECT_EQ(advance(r), c.code);
    EXPECT_EQ(r.state.phase, PreservationPhase::destination_created);
    EXPECT_EQ(sim().read_host_file(temporary), "");
    EXPECT_EQ(winsim::pending_oplocks(), 0u);
    std::filesystem::remove(*sim().host_path(temporary));
  }

  // A leftover temporary entry is never reused; a later phase is stale.
  sim().write_file(u"C:\\Sync\\a.txt", "aaa");
  sim().write_file(temporary, "left over");
  auto collides = snapshot_request_for("a.txt", "aaa");
  ASSERT_EQ(advance(collides), success);
  EXPECT_EQ(advance(collides), destination_collision);
  EXPECT_EQ(sim().read_host_file(temporary), "left over");
  auto late = snapshot_request_for("a.txt", "aaa");
  late.state.phase = PreservationPhase::platform_acknowledged;
  EXPECT_EQ(advance(late), stale_action);
}

TEST_F(PreservationStep, a_copy_the_user_replaced_after_it_was_verified_is_refused) {
  sim().write_file(u"C:\\Sync\\a.txt", "aaa");
  auto r = snapshot_request_for("a.txt", "aaa");
  while (r.state.phase != PreservationPhase::content_copied) ASSERT_EQ(advance(r), success);
  const std::u16string temporary = u"C:\\Sync Recovered Files\\.velmora-a.txt.partial";
  // Same content, another file: the recorded key no longer names it.
  std::filesystem::remove(*sim().host_path(temporary));
  sim().write_file(temporary, "aaa");
  EXPECT_EQ(advance(r), verification_failed);
  EXPECT_EQ(sim().read_host_file(temporary), "aaa");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
