#include "shell_registration/item_custom_states.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "shell_registration/sync_root_port.h"
#include "sim/sim_test.h"
#include "support/placeholder_root.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

constexpr RegistrationTag marker_tag{0x5A, 0x11};
const std::u16string error_icon = u"C:\\Windows\\System32\\imageres.dll,-98";

bool done_with(const ShellMarkerOutcome& outcome, bool flag) {
  const auto* done = std::get_if<MarkerDone>(&outcome);
  return done != nullptr && done->flag == flag;
}

std::optional<ShellMarkerStage> refused_at(const ShellMarkerOutcome& outcome) {
  if (const auto* r = std::get_if<MarkerRefused>(&outcome)) return r->stage;
  return std::nullopt;
}

class UploadShellMarker : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim().make_directory(u"C:\\Sync");
    ASSERT_TRUE(new_windows_sync_root_port()->register_shell_sync_root("C:\\Sync", provider_identity(), marker_tag));
    sim().write_file(u"C:\\Sync\\a.txt", "content");
    registration_notices = sim().shell_notices().size();
  }

  OpenedSource take(std::string_view root = "C:\\Sync", std::string_view name = "a.txt") {
    auto anchor = open_root_anchor(root);
    EXPECT_TRUE(anchor.has_value());
    auto source = open_source_under_root(*anchor, name, OpenOptions{});
    EXPECT_TRUE(source.has_value());
    return std::move(*source);
  }

  ShellMarkerOutcome apply(OpenedSource&& s) { return apply(s); }
  ShellMarkerOutcome apply(OpenedSource& s) {
    return update_upload_shell_marker({MarkerSnapshotKind::just_found, s}, "C:\\Sync", marker_tag, true, flags());
  }
  ShellMarkerOutcome clear(OpenedSource&& s) { return clear(s); }
  ShellMarkerOutcome clear(OpenedSource& s) {
    return update_upload_shell_marker({MarkerSnapshotKind::recorded, s}, "C:\\Sync", marker_tag, false, flags());
  }
  MarkerFlags flags() { return {request, service}; }
  std::int64_t usn() { return test::facts_of(u"C:\\Sync\\a.txt").usn; }
  // Notices after the registration's own.
  std::size_t notices() { return sim().shell_notices().size() - registration_notices; }

  std::atomic<bool> request{true};
  std::atomic<bool> service{true};
  std::size_t registration_notices = 0;
};

TEST_F(UploadShellMarker, applied_state_reads_back_and_two_clears_leave_the_usn_alone_the_second_time) {
  {
    OpenedSource found = take();
    ASSERT_TRUE(done_with(apply(found), true));
    const std::vector<winsim::CustomStateRecord> marked{{1, std::u16string(upload_issue_text), error_icon}};
    EXPECT_EQ(sim().item_custom_states(u"C:\\Sync\\a.txt"), marked);
    const auto readback = custom_states_are_empty(u"C:\\Sync\\a.txt", {MarkerSnapshotKind::just_found, found},
                                                  flags(), false);
    ASSERT_TRUE(std::holds_alternative<ReadbackKnown>(readback));
    EXPECT_FALSE(std::get<ReadbackKnown>(readback).empty);
    ASSERT_EQ(notices(), 1u);
    EXPECT_EQ(sim().shell_notices().back(), std::make_pair(win::SHCNE_UPDATEITEM, std::u16string(u"C:\\Sync\\a.txt")));
  }
  {
    const std::int64_t before = usn();
    OpenedSource recorded = take();
    EXPECT_TRUE(done_with(clear(recorded), false));
    EXPECT_TRUE(sim().item_custom_states(u"C:\\Sync\\a.txt").empty());
    EXPECT_NE(usn(), before);  // clearing a list moves the USN once
  }
  const std::int64_t settled = usn();
  OpenedSource again = take();
  EXPECT_TRUE(done_with(clear(again), false));
  EXPECT_EQ(usn(), settled) << "nothing was written";
  // Apply 1; the first clear 2 (its write moved the USN, so it ran once
  // more); the second clear 1, although it wrote nothing.
  EXPECT_EQ(notices(), 4u);
}

TEST_F(UploadShellMarker, a_snapshot_of_the_wrong_kind_or_outside_the_root_is_refused) {
  OpenedSource found = take();
  EXPECT_EQ(refused_at(update_upload_shell_marker({MarkerSnapshotKind::recorded, found}, "C:\\Sync", marker_tag, true,
                                                  flags())),
            ShellMarkerStage::protected_source);
  EXPECT_EQ(refused_at(update_upload_shell_marker({MarkerSnapshotKind::just_found, found}, "C:\\Sync", marker_tag,
                                                  false, flags())),
            ShellMarkerStage::protected_source);
  sim().make_directory(u"C:\\Other");
  sim().write_file(u"C:\\Other\\a.txt", "x");
  OpenedSource outside = take("C:\\Other");
  EXPECT_EQ(refused_at(apply(outside)), ShellMarkerStage::protected_source);
  // The root must be this user's registered sync root.
  const auto unregistered =
      update_upload_shell_marker({MarkerSnapshotKind::just_found, outside}, "C:\\Other", marker_tag, true, flags());
  ASSERT_TRUE(std::holds_alternative<MarkerFailed>(unregistered));
  EXPECT_EQ(std::get<MarkerFailed>(unregistered).stage, ShellMarkerStage::root_definition);
  EXPECT_EQ(notices(), 0u);
  EXPECT_TRUE(sim().item_custom_states(u"C:\\Other\\a.txt").empty());
}

TEST_F(UploadShellMarker, a_file_replaced_after_its_snapshot_is_refused_not_marked) {
  OpenedSource found = take();
  std::filesystem::remove(*sim().host_path(u"C:\\Sync\\a.txt"));
  sim().write_file(u"C:\\Sync\\a.txt", "another file");
  EXPECT_TRUE(refused_at(apply(found)).has_value());
  EXPECT_TRUE(sim().item_custom_states(u"C:\\Sync\\a.txt").empty());
  EXPECT_EQ(notices(), 0u);
}

TEST_F(UploadShellMarker, a_clear_whose_usn_moves_again_after_the_repeat_is_refused) {
  ASSERT_TRUE(done_with(apply(take()), true));
  OpenedSource recorded = take();
  int readbacks = 0;
  sim().before("SHCreateItemFromParsingName", [&]() -> std::optional<winsim::FaultResult> {
    if (++readbacks == 2) sim().force_usn(u"C:\\Sync\\a.txt", usn() + 0x1000);  // someone else writes meanwhile
    return std::nullopt;
  });
  EXPECT_EQ(refused_at(clear(recorded)), ShellMarkerStage::idempotence_check);
  EXPECT_TRUE(sim().item_custom_states(u"C:\\Sync\\a.txt").empty()) << "the state is cleared all the same";
}

TEST_F(UploadShellMarker, a_stock_icon_path_without_its_nul_is_refused_for_apply_and_clear) {
  sim().set_stock_error_icon(std::u16string(win::MAX_PATH, u'x'), 1);
  EXPECT_EQ(refused_at(apply(take())), ShellMarkerStage::property_item);
  EXPECT_EQ(refused_at(clear(take())), ShellMarkerStage::property_item);
  sim().fail_next("SHGetStockIconInfo", 1, win::E_ACCESSDENIED);
  const auto failed = apply(take());
  ASSERT_TRUE(std::holds_alternative<MarkerFailed>(failed));
  EXPECT_EQ(std::get<MarkerFailed>(failed).result, win::E_ACCESSDENIED);
  EXPECT_TRUE(sim().item_custom_states(u"C:\\Sync\\a.txt").empty());
}

TEST_F(UploadShellMarker, the_write_is_awaited_by_polling_when_no_handler_can_be_registered) {
  sim().fail_next("AsyncAction_put_Completed", 1, win::E_FAIL);
  EXPECT_TRUE(done_with(apply(take()), true));
  EXPECT_EQ(sim().item_custom_states(u"C:\\Sync\\a.txt").size(), 1u);
}

TEST_F(UploadShellMarker, a_write_that_ends_badly_is_reported_at_its_await) {
  sim().before("StorageProviderItemProperties_Complete", [] {
    return std::optional<winsim::FaultResult>(winsim::FaultResult{win::AsyncStatus_Error, 0x80070020u, {}});
  });
  const auto outcome = apply(take());
  ASSERT_TRUE(std::holds_alternative<MarkerFailed>(outcome));
  EXPECT_EQ(std::get<MarkerFailed>(outcome).result, static_cast<win::HRESULT>(0x80070020u));
  EXPECT_EQ(std::get<MarkerFailed>(outcome).stage, ShellMarkerStage::await_set_async);
}

TEST_F(UploadShellMarker, a_continuation_flag_turned_false_stops_at_the_next_check) {
  request = false;
  EXPECT_TRUE(done_with(apply(take()), false));
  EXPECT_TRUE(sim().item_custom_states(u"C:\\Sync\\a.txt").empty());
  request = true;
  // Cleared while the write runs: the write is awaited to its end, then
  // the work stops before the shell notice.
  sim().before("StorageProviderItemProperties_Complete", [&]() -> std::optional<winsim::FaultResult> {
    service = false;
    return std::nullopt;
  });
  EXPECT_TRUE(done_with(apply(take()), false));
  EXPECT_EQ(sim().item_custom_states(u"C:\\Sync\\a.txt").size(), 1u);
  EXPECT_EQ(notices(), 0u);
}

TEST(ShellMarkerTexts, stages_have_their_words) {
  EXPECT_EQ(word(ShellMarkerStage::protected_source), "protected_source");
  EXPECT_EQ(word(ShellMarkerStage::storage_file_identity), "storage_file_identity");
  EXPECT_EQ(word(ShellMarkerStage::idempotence_check), "idempotence_check");
  EXPECT_EQ(word(ShellMarkerStage::owned_worker), "owned_worker");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
