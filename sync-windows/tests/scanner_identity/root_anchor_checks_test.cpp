#include "scanner_identity/root_anchor_checks.h"

#include <gtest/gtest.h>

#include "scanner_identity/opened_source.h"
#include "sim/sim_test.h"
#include "support/sync_root.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using OpenedSourceTest = winsim::SimTest;
using RootAnchorChecksTest = winsim::SimTest;

constexpr SyncRootIdentity registered_tag{1, 2, 3, 4};

RootAnchor anchor_at(std::string_view path) {
  auto anchor = open_root_anchor(path);
  EXPECT_TRUE(anchor);
  return std::move(*anchor);
}

TEST_F(OpenedSourceTest, relative_paths_that_could_leave_the_root_are_refused_before_anything_opens) {
  sim().make_directory(u"C:\\Root");
  sim().make_directory(u"C:\\Root\\a");
  sim().write_file(u"C:\\Root\\a\\b.txt", "b");
  const RootAnchor anchor = anchor_at("C:\\Root");
  struct Case {
    const char* path;
    bool accepted;
  };
  const Case cases[] = {{"", false},          {"..", false},       {"a\\..\\a\\b.txt", false}, {"\\a\\b.txt", false},
                        {"C:a\\b.txt", false}, {"C:\\Root\\a", false}, {"\\\\srv\\share\\x", false},
                        {"a\\b.txt", true},    {".\\a\\b.txt", true}, {"a/./b.txt", true},       {"A\\B.TXT", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto source = open_source_under_root(anchor, c.path, OpenOptions{});
    if (c.accepted) {
      EXPECT_TRUE(source) << int(source.error());
    } else {
      ASSERT_FALSE(source);
      EXPECT_EQ(source.error(), IdentityFailure::invalid_relative_path);
    }
  }
}

TEST_F(OpenedSourceTest, the_stable_parent_is_the_root_or_the_folder_and_only_a_folder_handle_is_held) {
  sim().make_directory(u"C:\\Root");
  sim().make_directory(u"C:\\Root\\a");
  sim().write_file(u"C:\\Root\\top.txt", "t");
  sim().write_file(u"C:\\Root\\a\\b.txt", "b");
  const RootAnchor anchor = anchor_at("C:\\Root");

  const auto top = open_source_under_root(anchor, "top.txt", OpenOptions{.deny_delete_sharing = true});
  ASSERT_TRUE(top) << int(top.error());
  EXPECT_FALSE(top->identity.stable_parent_is_directory);
  EXPECT_EQ(top->identity.stable_parent_key, anchor.key);
  EXPECT_EQ(top->parent_handle.get(), nullptr);
  EXPECT_TRUE(top->identity.usn);

  const auto nested = open_source_under_root(anchor, "a\\b.txt", OpenOptions{.deny_delete_sharing = true});
  ASSERT_TRUE(nested) << int(nested.error());
  EXPECT_TRUE(nested->identity.stable_parent_is_directory);
  EXPECT_NE(nested->identity.stable_parent_key, anchor.key);
  EXPECT_NE(nested->parent_handle.get(), nullptr);
  // The held parent keeps it from being renamed away.
  EXPECT_NE(sim().explorer_rename(u"C:\\Root\\a", u"C:\\Root\\z"), win::ERROR_SUCCESS);

  const auto key = platform_key_of_relative_path(anchor, "a\\b.txt");
  ASSERT_TRUE(key);
  EXPECT_TRUE(std::equal(key->begin(), key->end(), nested->identity.key.view().begin()));
  EXPECT_FALSE(platform_key_of_relative_path(anchor, "a\\missing.txt"));
}

TEST_F(OpenedSourceTest, an_item_through_a_junction_or_outside_the_root_is_refused) {
  sim().make_directory(u"C:\\Root");
  sim().make_directory(u"C:\\Elsewhere");
  sim().write_file(u"C:\\Elsewhere\\x.txt", "x");
  sim().make_link(u"C:\\Root\\link", u"C:\\Elsewhere", true);
  const RootAnchor anchor = anchor_at("C:\\Root");
  const auto through = open_source_under_root(anchor, "link\\x.txt", OpenOptions{});
  // The simulator refuses to walk through the link at all; either way the
  // item is never taken as one of the root's.
  EXPECT_FALSE(through);
  EXPECT_EQ(open_source_under_root(anchor, "link", OpenOptions{}).error(), IdentityFailure::reparse);
}

TEST_F(RootAnchorChecksTest, a_renamed_or_recreated_root_fails_every_check) {
  test::register_sync_root(sim(), u"C:\\Sync");
  const RootAnchor anchor = anchor_at("C:\\Sync");
  ASSERT_TRUE(verify_root_anchor(anchor));
  ASSERT_TRUE(verify_root_registration(anchor, registered_tag));
  EXPECT_TRUE(root_anchor_matches_binding(anchor, anchor.key.view(), anchor.created, registered_tag));
  EXPECT_TRUE(root_anchor_matches_registration(anchor, anchor.key.view(), anchor.created, registered_tag));
  auto clone = clone_verified_root_anchor(anchor, registered_tag);
  ASSERT_TRUE(clone);
  EXPECT_NE(clone->handle.get(), anchor.handle.get());

  SyncRootIdentity other = registered_tag;
  other[15] = 9;
  EXPECT_EQ(verify_root_registration(anchor, other).error(), IdentityFailure::mismatch);
  EXPECT_FALSE(root_anchor_matches_binding(anchor, anchor.key.view(), 0, registered_tag));
  EXPECT_FALSE(root_anchor_matches_registration(anchor, anchor.key.view(), 0, registered_tag));
  auto file_kind = anchor.key.bytes();
  file_kind[5] = 1;
  EXPECT_FALSE(root_anchor_matches_binding(anchor, file_kind, anchor.created, registered_tag));
  EXPECT_FALSE(root_anchor_matches_binding(anchor, std::span(anchor.key.view().data(), 31), anchor.created,
                                           registered_tag));

  ASSERT_EQ(sim().explorer_rename(u"C:\\Sync", u"C:\\Moved"), win::ERROR_SUCCESS);
  EXPECT_EQ(verify_root_anchor(anchor).error(), IdentityFailure::mismatch);
  EXPECT_EQ(verify_root_registration(anchor, registered_tag).error(), IdentityFailure::mismatch);
  EXPECT_FALSE(clone_verified_root_anchor(anchor, registered_tag));
}

TEST_F(RootAnchorChecksTest, a_final_path_differing_only_in_case_fails) {
  sim().make_directory(u"C:\\Root");
  const RootAnchor anchor = anchor_at("C:\\Root");
  ASSERT_EQ(sim().explorer_rename(u"C:\\Root", u"C:\\Other"), win::ERROR_SUCCESS);
  ASSERT_EQ(sim().explorer_rename(u"C:\\Other", u"C:\\root"), win::ERROR_SUCCESS);
  EXPECT_EQ(verify_root_anchor(anchor).error(), IdentityFailure::mismatch);
}

TEST_F(RootAnchorChecksTest, opening_by_id_uses_the_extended_descriptor_and_closes_its_handle) {
  sim().make_directory(u"C:\\Root");
  sim().make_directory(u"C:\\Root\\d");
  sim().write_file(u"C:\\Root\\d\\f.txt", "f");
  sim().write_file(u"C:\\Root\\g.txt", "g");
  const RootAnchor anchor = anchor_at("C:\\Root");
  const auto folder = open_source_under_root(anchor, "d", OpenOptions{});
  ASSERT_TRUE(folder);

  const auto child = open_by_file_id_verified(anchor, folder->identity.key, folder->identity.created, "f.txt");
  ASSERT_TRUE(child) << int(child.error());
  EXPECT_EQ(child->relative_path, "d\\f.txt");
  EXPECT_EQ(child->identity.stable_parent_key, folder->identity.key);
  const auto log = sim().open_by_id_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].descriptor_size, 24u);
  EXPECT_EQ(log[0].id_type, 2);
  EXPECT_EQ(log[0].access, 0x80u);
  EXPECT_EQ(log[0].share, 7u);
  EXPECT_EQ(log[0].flags, 0x2300000u);
  EXPECT_TRUE(log[0].hint_is_open_file);

  // The root's own key resolves a child directly in it.
  const auto in_root = open_by_file_id_verified(anchor, anchor.key, anchor.created, "g.txt");
  ASSERT_TRUE(in_root) << int(in_root.error());
  EXPECT_EQ(in_root->relative_path, "g.txt");

  for (const std::string_view bad : {std::string_view("a/b"), std::string_view("a\\b"), std::string_view("a\0b", 3)}) {
    EXPECT_EQ(open_by_file_id_verified(anchor, folder->identity.key, folder->identity.created, bad).error(),
              IdentityFailure::mismatch);
  }
  EXPECT_EQ(sim().open_by_id_log().size(), 2u);  // nothing opened for the bad names
  EXPECT_EQ(open_by_file_id_verified(anchor, folder->identity.key, folder->identity.created + 1, "f.txt").error(),
            IdentityFailure::mismatch);

  // The folder moved out of the root keeps its key but no longer qualifies.
  ASSERT_EQ(sim().explorer_rename(u"C:\\Root\\d", u"C:\\Outside"), win::ERROR_SUCCESS);
  EXPECT_EQ(open_by_file_id_verified(anchor, folder->identity.key, folder->identity.created, "f.txt").error(),
            IdentityFailure::mismatch);
}

TEST_F(RootAnchorChecksTest, a_preserved_item_is_gone_only_when_deleted_from_the_volume) {
  sim().make_directory(u"C:\\Root");
  sim().make_directory(u"C:\\Other");
  sim().write_file(u"C:\\Root\\moved.txt", "m");
  sim().write_file(u"C:\\Root\\deleted.txt", "d");
  const RootAnchor anchor = anchor_at("C:\\Root");
  const auto moved = open_source_under_root(anchor, "moved.txt", OpenOptions{});
  const auto deleted = open_source_under_root(anchor, "deleted.txt", OpenOptions{});
  ASSERT_TRUE(moved && deleted);
  const core::PlatformKey moved_key = moved->identity.key;
  const core::PlatformKey deleted_key = deleted->identity.key;

  EXPECT_EQ(verify_preserved_identity(anchor, moved_key), false);
  ASSERT_EQ(sim().explorer_rename(u"C:\\Root\\moved.txt", u"C:\\Other\\moved.txt"), win::ERROR_SUCCESS);
  EXPECT_EQ(verify_preserved_identity(anchor, moved_key), false);
  ASSERT_EQ(sim().explorer_delete(u"C:\\Root\\deleted.txt"), win::ERROR_SUCCESS);
  EXPECT_EQ(verify_preserved_identity(anchor, deleted_key), true);
  EXPECT_EQ(verify_preserved_identity(anchor, anchor.key).error(), IdentityFailure::mismatch);  // not a file

  // The three not-found answers count as gone; any other failure is passed on.
  struct Case {
    win::DWORD error;
    std::optional<bool> gone;
  };
  for (const Case c : {Case{2, true}, Case{3, true}, Case{87, true}, Case{5, std::nullopt}}) {
    SCOPED_TRACE(c.error);
    int calls = 0;
    sim().before("OpenFileById", [&calls, c]() -> std::optional<winsim::FaultResult> {
      // The root is reopened by id before and after the probe of the item.
      if (++calls != 2) return std::nullopt;
      return winsim::FaultResult{reinterpret_cast<std::intptr_t>(win::INVALID_HANDLE_VALUE), c.error, {}};
    });
    const auto answer = verify_preserved_identity(anchor, moved_key);
    if (c.gone) {
      EXPECT_EQ(answer, *c.gone);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), IdentityFailure::access_denied);
    }
  }
}

TEST_F(RootAnchorChecksTest, a_root_replaced_during_the_probe_gives_mismatch) {
  sim().make_directory(u"C:\\Root");
  sim().write_file(u"C:\\Root\\f.txt", "f");
  const RootAnchor anchor = anchor_at("C:\\Root");
  const auto file = open_source_under_root(anchor, "f.txt", OpenOptions{});
  ASSERT_TRUE(file);
  const core::PlatformKey key = file->identity.key;
  int calls = 0;
  sim().after("OpenFileById", [&calls](std::int64_t result) -> std::optional<winsim::FaultResult> {
    // Right after the item's probe, another root takes the old one's place.
    if (++calls == 2) {
      EXPECT_EQ(winsim::machine().explorer_rename(u"C:\\Root", u"C:\\Old"), win::ERROR_SUCCESS);
      winsim::machine().make_directory(u"C:\\Root");
    }
    (void)result;
    return std::nullopt;
  });
  const auto answer = verify_preserved_identity(anchor, key);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), IdentityFailure::mismatch);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
