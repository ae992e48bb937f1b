#include "remote_apply/effect_steps.h"

#include <gtest/gtest.h>

#include "sim/sim_test.h"
#include "support/placeholder_root.h"
#include "support/sync_root.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using core::RemoteApplyEffect;

class UpdateEffects : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    test::register_sync_root(sim(), u"C:\\Sync");
    sim().make_placeholder(u"C:\\Sync\\doc.txt", 4096, test::item_blob(7, 1), true);
    sim().before("CfUpdatePlaceholder", [this]() -> std::optional<winsim::FaultResult> {
      ++updates;
      return std::nullopt;
    });
  }
  void TearDown() override {
    if (handle != nullptr) port->close_handle(handle);
    SimTest::TearDown();
  }
  win::HANDLE open() {
    if (handle == nullptr) handle = port->open_for_write_data(u"C:\\Sync\\doc.txt").value_or(nullptr);
    EXPECT_NE(handle, nullptr);
    return handle;
  }
  ExpectedPlaceholder expected(RemoteApplyEffect effect) {
    ExpectedPlaceholder e;
    e.effect = effect;
    e.prior_blob = test::item_blob(7, 1);
    e.target_blob = test::item_blob(7, 2);
    e.allowed_kinds = 1u << static_cast<unsigned>(core::PlatformKeyKind::file);
    e.logical_size = 4096;
    e.state = 0;  // nothing on disk
    return e;
  }

  std::shared_ptr<FileHandlePort> port = windows_file_handle_port();
  win::HANDLE handle = nullptr;
  std::atomic<int> updates{0};
};

TEST_F(UpdateEffects, an_effect_is_one_placeholder_update_and_is_not_repeated_once_done) {
  const auto inspected = inspect_through_port(*port, open());
  ASSERT_TRUE(std::holds_alternative<PresentPlaceholder>(inspected));
  EXPECT_EQ(std::get<PresentPlaceholder>(inspected).identity, test::item_blob(7, 1));

  EXPECT_EQ(apply_update_effect(*port, open(), expected(RemoteApplyEffect::update_online_only)),
            PlaceholderClass::after_effect);
  EXPECT_EQ(updates.load(), 1);
  EXPECT_EQ(sim().placeholder_state(u"C:\\Sync\\doc.txt").identity, test::item_blob(7, 2));
  // Asked again after an interruption: found done, nothing is sent.
  EXPECT_EQ(apply_update_effect(*port, open(), expected(RemoteApplyEffect::update_online_only)),
            PlaceholderClass::after_effect);
  EXPECT_EQ(updates.load(), 1);
}

TEST_F(UpdateEffects, refused_and_stale_placeholders_are_left_alone) {
  auto foreign = expected(RemoteApplyEffect::update_online_only);
  foreign.prior_blob = test::item_blob(8, 1);
  foreign.target_blob = test::item_blob(8, 2);
  EXPECT_EQ(apply_update_effect(*port, open(), foreign), PlaceholderClass::refused);
  auto newer = expected(RemoteApplyEffect::update_online_only);
  newer.minimum_usn = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(apply_update_effect(*port, open(), newer), PlaceholderClass::stale_facts);
  // A refresh wants the content fully on disk; this placeholder has none.
  EXPECT_EQ(apply_update_effect(*port, open(), expected(RemoteApplyEffect::refresh_resident)),
            PlaceholderClass::stale_facts);
  auto negative = expected(RemoteApplyEffect::update_online_only);
  negative.logical_size = -1;
  EXPECT_EQ(apply_update_effect(*port, open(), negative).error().category, RemoteApplyFailure::unavailable);
  EXPECT_EQ(apply_update_effect(*port, open(), expected(RemoteApplyEffect::remove_same_link)).error().category,
            RemoteApplyFailure::invalid);
  EXPECT_EQ(updates.load(), 0);
  EXPECT_EQ(sim().placeholder_state(u"C:\\Sync\\doc.txt").identity, test::item_blob(7, 1));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
