#include "scanner_identity/desktop_action_checks.h"

#include <gtest/gtest.h>

#include "sim/sim_test.h"
#include "support/sync_root.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using DesktopActionChecksTest = winsim::SimTest;

TEST_F(DesktopActionChecksTest, a_reveal_target_opens_only_the_item_it_names) {
  sim().make_directory(u"C:\\Root");
  sim().make_directory(u"C:\\Root\\Docs");
  sim().write_file(u"C:\\Root\\Docs\\a.txt", "a");
  const auto anchor = open_root_anchor("C:\\Root");
  ASSERT_TRUE(anchor);
  const auto item = open_source_under_root(*anchor, "Docs\\a.txt", OpenOptions{});
  const auto folder = open_source_under_root(*anchor, "Docs", OpenOptions{});
  ASSERT_TRUE(item && folder);
  const auto& id = item->identity;
  auto target = RevealTarget::make("Docs\\a.txt", anchor->key.view(), anchor->created, id.key.view(), id.created,
                                   id.stable_parent_key.view(), id.stable_parent_created, core::PlatformKeyKind::file,
                                   true);
  ASSERT_TRUE(target);
  EXPECT_EQ(RevealTarget::make("Docs\\a.txt", anchor->key.view(), anchor->created, id.key.view(), id.created,
                               id.stable_parent_key.view(), id.stable_parent_created, core::PlatformKeyKind::folder,
                               true)
                .error(),
            IdentityFailure::mismatch);
  // A folder directly in the root names the root as its parent.
  const auto& f = folder->identity;
  EXPECT_TRUE(RevealTarget::make("Docs", anchor->key.view(), anchor->created, f.key.view(), f.created,
                                 anchor->key.view(), anchor->created, core::PlatformKeyKind::folder, false));
  EXPECT_FALSE(RevealTarget::make("Docs", anchor->key.view(), anchor->created, f.key.view(), f.created,
                                  f.key.view(), f.created, core::PlatformKeyKind::folder, false));

  EXPECT_TRUE(open_reveal_target(*anchor, *target));
  // Replaced by another file of the same name.
  ASSERT_EQ(sim().explorer_delete(u"C:\\Root\\Docs\\a.txt"), win::ERROR_SUCCESS);
  sim().write_file(u"C:\\Root\\Docs\\a.txt", "other");
  EXPECT_EQ(open_reveal_target(*anchor, *target).error(), IdentityFailure::mismatch);
}

TEST_F(DesktopActionChecksTest, a_snapshot_is_reopened_exclusively_and_checked_for_full_presence) {
  test::register_sync_root(sim(), u"C:\\Sync");
  sim().write_file(u"C:\\Sync\\plain.txt", "p");
  sim().make_placeholder(u"C:\\Sync\\p.bin", 4096, std::vector<std::uint8_t>(64, 7), true);
  const auto anchor = open_root_anchor("C:\\Sync");
  ASSERT_TRUE(anchor);
  auto snapshot_of = [&](std::string_view path) {
    const auto source = open_source_under_root(*anchor, path, OpenOptions{});
    EXPECT_TRUE(source);
    return *FileIdentitySnapshot::with_path(*anchor, path, source->identity);
  };
  const auto plain = snapshot_of("plain.txt");
  EXPECT_TRUE(reopen_snapshot(*anchor, plain));
  {
    const win::HANDLE elsewhere = sim().open_as(6001, u"C:\\Sync\\plain.txt", win::GENERIC_READ, 7);
    EXPECT_EQ(reopen_snapshot(*anchor, plain).error(), IdentityFailure::in_use);
    EXPECT_TRUE(reopen_snapshot_relaxed(*anchor, plain));
    win::CloseHandle(elsewhere);
  }
  // A dehydrated placeholder is not fully present.
  const auto placeholder = snapshot_of("p.bin");
  EXPECT_EQ(reopen_snapshot_hydrated_in_sync(*anchor, placeholder, placeholder.identity.usn->usn).error(),
            IdentityFailure::mismatch);
  EXPECT_EQ(reopen_snapshot_hydrated_in_sync(*anchor, plain, plain.identity.usn->usn).error(),
            IdentityFailure::mismatch);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
