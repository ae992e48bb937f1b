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

TEST_F(DesktopActionChecksTest, a_placeholder_binding_is_read_and_resolved_only_for_the_bound_item) {
  test::register_sync_root(sim(), u"C:\\Sync");
  sim().make_directory(u"C:\\Sync\\Docs");
  core::PlaceholderIdentity bound;
  bound.root_tag = {1, 2, 3, 4};
  bound.identity_generation = 6;
  const auto blob = core::write_placeholder_identity_blob(bound);
  sim().make_placeholder(u"C:\\Sync\\Docs\\p.bin", 4096, {blob.begin(), blob.end()}, true);
  sim().write_file(u"C:\\Sync\\plain.txt", "p");
  const auto anchor = open_root_anchor("C:\\Sync");
  ASSERT_TRUE(anchor);
  const SyncRootIdentity registration{1, 2, 3, 4};

  const auto binding = read_placeholder_binding(*anchor, "Docs\\p.bin", registration);
  ASSERT_TRUE(binding) << int(binding.error());
  EXPECT_EQ(binding->name, "p.bin");
  EXPECT_EQ(binding->generation, 6u);
  const auto path = resolve_placeholder_binding(*anchor, *binding, registration);
  ASSERT_TRUE(path) << int(path.error());
  EXPECT_TRUE(path->ends_with("\\Sync\\Docs\\p.bin"));

  EXPECT_EQ(read_placeholder_binding(*anchor, "plain.txt", registration).error(), IdentityFailure::mismatch);
  SyncRootIdentity other = registration;
  other[0] = 9;
  EXPECT_EQ(read_placeholder_binding(*anchor, "Docs\\p.bin", other).error(), IdentityFailure::mismatch);
  EXPECT_EQ(resolve_placeholder_binding(*anchor, *binding, other).error(), IdentityFailure::mismatch);
  PlaceholderBinding renamed = *binding;
  renamed.generation = 7;
  EXPECT_EQ(resolve_placeholder_binding(*anchor, renamed, registration).error(), IdentityFailure::mismatch);
  ASSERT_EQ(sim().explorer_rename(u"C:\\Sync\\Docs\\p.bin", u"C:\\Sync\\Docs\\q.bin"), win::ERROR_SUCCESS);
  EXPECT_FALSE(resolve_placeholder_binding(*anchor, *binding, registration));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
