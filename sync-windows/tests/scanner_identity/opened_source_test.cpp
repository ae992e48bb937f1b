#include "scanner_identity/opened_source.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "raw/api/files.h"
#include "sim/sim_test.h"
#include "support/placeholder_root.h"
#include "support/snapshot_events.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

constexpr win::DWORD all_sharing = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE;
using Reason = SnapshotFailureReason;

class SourceRevalidation : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim().make_directory(u"C:\\Root");
    sim().make_directory(u"C:\\Root\\a");
    sim().write_file(u"C:\\Root\\a\\b.txt", "0123456789");
    sim().write_file(u"C:\\Root\\top.txt", "top");
    auto anchor = open_root_anchor("C:\\Root");
    ASSERT_TRUE(anchor);
    anchor_ = std::move(*anchor);
  }

  OpenedSource open(std::string_view path, OpenOptions options = {}) {
    auto source = open_source_under_root(anchor_, path, options);
    EXPECT_TRUE(source) << (source ? 0 : int(source.error()));
    return source ? std::move(*source) : OpenedSource{};
  }

  // Another program writes `bytes` at the start of the file.
  void write_elsewhere(std::u16string_view path, std::string_view bytes) {
    const win::HANDLE writer = sim().open_as(7001, path, win::GENERIC_WRITE, all_sharing);
    ASSERT_NE(writer, win::INVALID_HANDLE_VALUE);
    win::DWORD written = 0;
    EXPECT_TRUE(win::WriteFile(writer, bytes.data(), static_cast<win::DWORD>(bytes.size()), &written, nullptr));
    win::CloseHandle(writer);
  }

  RootAnchor anchor_;
};

std::optional<Reason> reason_of(const std::expected<FileIdentity, SourceRecheckFailure>& result) {
  if (result) return std::nullopt;
  return result.error().reason;
}

TEST_F(SourceRevalidation, an_untouched_source_passes_both_forms_with_its_parent_re_proven) {
  auto nested = open("a\\b.txt", OpenOptions{.deny_delete_sharing = true});
  for (const bool relaxed : {false, true}) {
    SCOPED_TRACE(relaxed);
    const auto fresh = nested.revalidate(relaxed);
    ASSERT_TRUE(fresh) << word(fresh.error().reason);
    EXPECT_EQ(fresh->key, nested.identity.key);
    EXPECT_EQ(fresh->stable_parent_key, nested.identity.stable_parent_key);
    EXPECT_TRUE(fresh->stable_parent_is_directory);
  }
  auto top = open("top.txt");
  const auto fresh = top.revalidate(false);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->stable_parent_key, anchor_.key);
  EXPECT_FALSE(fresh->stable_parent_is_directory);
  // ASCII case in the relative path is not a difference of the leaf.
  auto upper = open("A\\B.TXT");
  EXPECT_TRUE(upper.revalidate(false));
}

TEST_F(SourceRevalidation, a_written_ordinary_file_passes_only_the_relaxed_form) {
  auto same_size = open("a\\b.txt");
  write_elsewhere(u"C:\\Root\\a\\b.txt", "9876543210");
  EXPECT_TRUE(same_size.revalidate(true));
  EXPECT_EQ(reason_of(same_size.revalidate(false)), Reason::candidate_modified);

  // Only the size differs when the times are put back as they were.
  auto grown = open("top.txt");
  const win::HANDLE writer =
      sim().open_as(7001, u"C:\\Root\\top.txt", win::GENERIC_WRITE | win::FILE_WRITE_ATTRIBUTES, all_sharing);
  win::FILE_BASIC_INFO basic{};
  ASSERT_TRUE(win::GetFileInformationByHandleEx(writer, win::FileBasicInfo, &basic, sizeof basic));
  win::DWORD written = 0;
  win::LARGE_INTEGER end{};
  end.QuadPart = 3;
  ASSERT_TRUE(win::SetFilePointerEx(writer, end, nullptr, win::FILE_BEGIN));
  ASSERT_TRUE(win::WriteFile(writer, "more", 4, &written, nullptr));
  ASSERT_TRUE(win::SetFileInformationByHandle(writer, win::FileBasicInfo, &basic, sizeof basic));
  win::CloseHandle(writer);
  EXPECT_TRUE(grown.revalidate(true));
  EXPECT_EQ(reason_of(grown.revalidate(false)), Reason::candidate_size);
}

TEST_F(SourceRevalidation, moved_renamed_or_reparented_items_fail_at_their_stage) {
  // Each case works on a tree of its own: C:\T<n>\a\b.txt.
  struct Case {
    const char* name;
    std::function<void(winsim::Machine&, const std::u16string&)> change;
    Reason reason;
    Reason strict_reason;
  };
  const Case cases[] = {
      {"renamed in its folder",
       [](winsim::Machine& m, const std::u16string& r) {
         ASSERT_EQ(m.explorer_rename(r + u"\\a\\b.txt", r + u"\\a\\c.txt"), 0u);
       },
       Reason::candidate_placement, Reason::candidate_usn},
      {"moved to another folder",
       [](winsim::Machine& m, const std::u16string& r) {
         m.make_directory(r + u"\\other");
         ASSERT_EQ(m.explorer_rename(r + u"\\a\\b.txt", r + u"\\other\\b.txt"), 0u);
       },
       Reason::candidate_placement, Reason::candidate_usn},
      {"parent replaced by a folder of the same name",
       [](winsim::Machine& m, const std::u16string& r) {
         ASSERT_EQ(m.explorer_rename(r + u"\\a", r + u"\\old"), 0u);
         m.make_directory(r + u"\\a");
         ASSERT_EQ(m.explorer_rename(r + u"\\old\\b.txt", r + u"\\a\\b.txt"), 0u);
       },
       Reason::parent_identity, Reason::candidate_usn},
      {"root renamed",
       [](winsim::Machine& m, const std::u16string& r) { ASSERT_EQ(m.explorer_rename(r, r + u"-moved"), 0u); },
       Reason::root_placement, Reason::root_placement},
  };
  char16_t n = u'0';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string root = std::u16string(u"C:\\T") + n++;
    sim().make_directory(root);
    sim().make_directory(root + u"\\a");
    sim().write_file(root + u"\\a\\b.txt", "b");
    auto anchor = open_root_anchor(std::string("C:\\T") + static_cast<char>(root.back()));
    ASSERT_TRUE(anchor);
    auto source = open_source_under_root(*anchor, "a\\b.txt", OpenOptions{});
    ASSERT_TRUE(source);
    c.change(sim(), root);
    EXPECT_EQ(reason_of(source->revalidate(true)), c.reason);
    // A move of the item itself also moves its change-journal position,
    // which the strict form looks at first.
    EXPECT_EQ(reason_of(source->revalidate(false)), c.strict_reason);
  }
}

TEST_F(SourceRevalidation, a_recorded_parent_or_leaf_that_does_not_fit_is_refused) {
  struct Case {
    const char* name;
    const char* path;
    std::function<void(OpenedSource&)> change;
    Reason reason;
  };
  const Case cases[] = {
      {"in the root, recorded as below a folder", "top.txt",
       [](OpenedSource& s) { s.identity.stable_parent_is_directory = true; }, Reason::parent_kind},
      {"in the root, recorded under another parent", "top.txt",
       [](OpenedSource& s) { s.identity.stable_parent_key = s.identity.key; }, Reason::parent_identity},
      {"below a folder, recorded in the root", "a\\b.txt",
       [](OpenedSource& s) {
         s.identity.stable_parent_key = s.root_key;
         s.identity.stable_parent_created = s.root_created;
         s.identity.stable_parent_is_directory = false;
       },
       Reason::parent_identity},
      {"other parent creation time", "a\\b.txt", [](OpenedSource& s) { s.identity.stable_parent_created += 1; },
       Reason::parent_creation},
      {"other parent facts", "a\\b.txt", [](OpenedSource& s) { s.parent_facts = PlaceholderFacts{}; },
       Reason::parent_class},
      // Differs from the final name in a letter outside ASCII only by case.
      {"leaf in other non-ASCII case", "top.txt", [](OpenedSource& s) { s.relative_path = "t\xc3\x96p.txt"; },
       Reason::expected_leaf},
      {"other root facts", "top.txt", [](OpenedSource& s) { s.root_facts = PlaceholderFacts{}; }, Reason::root_class},
      {"other root creation time", "top.txt", [](OpenedSource& s) { s.root_created += 1; }, Reason::root_identity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = open(c.path);
    c.change(source);
    EXPECT_EQ(reason_of(source.revalidate(false)), c.reason);
  }
}

TEST_F(SourceRevalidation, only_a_failed_reporting_re_check_tells_the_observer_once) {
  auto source = open("a\\b.txt");
  auto log = std::make_shared<test::EventLog>();
  source.set_failure_observer(log);
  ASSERT_TRUE(source.revalidate_reporting());
  write_elsewhere(u"C:\\Root\\a\\b.txt", "changed!!!");
  EXPECT_FALSE(source.revalidate(false));  // the plain form tells nobody
  EXPECT_TRUE(log->steps().empty());
  const auto failed = source.revalidate_reporting();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().failure, IdentityFailure::mismatch);
  EXPECT_EQ(log->steps(), (std::vector<SnapshotStepEvent>{{SnapshotStage::revalidate,
                                                           SnapshotFailureCategory::superseded,
                                                           Reason::candidate_modified}}));
  // The relaxed USN read passes and tells nobody; the strict one tells.
  EXPECT_TRUE(source.current_usn(true));
  EXPECT_EQ(log->steps().size(), 1u);
  EXPECT_EQ(source.current_usn(false).error(), IdentityFailure::mismatch);
  EXPECT_EQ(log->steps().size(), 2u);

  // Without an observer nothing is told and nothing fails for want of one.
  source.set_failure_observer(nullptr);
  EXPECT_FALSE(source.revalidate_reporting());
  EXPECT_EQ(log->steps().size(), 2u);
}

TEST_F(SourceRevalidation, usn_and_final_path_come_from_the_re_proven_item) {
  auto source = open("a\\b.txt");
  const auto usn = source.current_usn(false);
  ASSERT_TRUE(usn);
  EXPECT_EQ(*usn, source.identity.usn->usn);
  EXPECT_EQ(source.current_final_path(false), "\\\\?\\C:\\Root\\a\\b.txt");
  sim().force_usn(u"C:\\Root\\a\\b.txt", 0);
  EXPECT_EQ(source.current_usn(true).error(), IdentityFailure::mismatch);
}

TEST_F(SourceRevalidation, presets_and_handle_tests) {
  auto read = open_source_for_read(anchor_, "a\\b.txt");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->ensure_single_link_file());
  ASSERT_TRUE(open_source_with_options(anchor_, "a", false, true));
  ASSERT_TRUE(open_source_for_read_with_recall(anchor_, "top.txt"));
  // Held exclusively, nobody else may open it; a folder is no single-link file.
  auto exclusive = open_single_link_file_exclusive(anchor_, "top.txt");
  ASSERT_TRUE(exclusive);
  EXPECT_EQ(open_single_link_file_exclusive(anchor_, "top.txt").error(), IdentityFailure::in_use);
  EXPECT_EQ(open_single_link_file(anchor_, "a").error(), IdentityFailure::mismatch);

  const win::HANDLE same = win::CreateFileW(u"C:\\Root\\a\\b.txt", win::FILE_READ_ATTRIBUTES, all_sharing, nullptr,
                                            win::OPEN_EXISTING, 0, nullptr);
  const win::HANDLE other = win::CreateFileW(u"C:\\Root\\top.txt", win::FILE_READ_ATTRIBUTES, all_sharing, nullptr,
                                             win::OPEN_EXISTING, 0, nullptr);
  const win::HANDLE folder = win::CreateFileW(u"C:\\Root\\a", win::FILE_READ_ATTRIBUTES, all_sharing, nullptr,
                                              win::OPEN_EXISTING, win::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  EXPECT_EQ(read->handle_matches_file(same), true);
  EXPECT_EQ(read->handle_matches_file(other), false);
  EXPECT_EQ(read->handle_matches_file(folder), false);
  for (const win::HANDLE h : {same, other, folder}) win::CloseHandle(h);
}

TEST_F(SourceRevalidation, a_written_placeholder_fails_even_the_relaxed_form) {
  test::register_sync_root(sim(), u"C:\\Sync");
  sim().make_placeholder(u"C:\\Sync\\p.bin", 0, test::item_blob(1), true);
  auto anchor = open_root_anchor("C:\\Sync");
  ASSERT_TRUE(anchor);
  auto source = open_source_under_root(*anchor, "p.bin", OpenOptions{.no_recall = true});
  ASSERT_TRUE(source) << int(source.error());
  ASSERT_TRUE(source->revalidate(true));
  write_elsewhere(u"C:\\Sync\\p.bin", "local");
  EXPECT_EQ(reason_of(source->revalidate(true)), Reason::candidate_class);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
