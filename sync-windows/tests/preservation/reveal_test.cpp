#include "preservation/reveal.h"

#include <gtest/gtest.h>

#include <thread>

#include "raw/api/shell.h"
#include "sim/sim_test.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using RevealTest = winsim::SimTest;

TEST(ShellDisplayPath, verbatim_forms_become_ordinary_and_others_are_refused) {
  struct Case {
    const char* path;
    const char16_t* shown;  // null: refused with 12
  };
  const Case cases[] = {
      {"\\\\?\\C:\\Data\\x.txt", u"C:\\Data\\x.txt"},
      {"\\\\?\\UNC\\srv\\share\\x", u"\\\\srv\\share\\x"},
      {"\\\\?\\unc\\srv\\share", u"\\\\srv\\share"},
      {"C:\\Data\\x.txt", u"C:\\Data\\x.txt"},
      {"\\\\srv\\share\\x", u"\\\\srv\\share\\x"},
      {"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x", nullptr},
      {"\\\\.\\pipe\\x", nullptr},
      {"\\\\?\\UNC\\srv", nullptr},
      {"\\\\?\\UNC\\\\share\\x", nullptr},
      {"\\\\srv\\\\x", nullptr},
      {"relative\\x", nullptr},
      {"C:x", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto shown = shell_display_path(c.path);
    if (c.shown) {
      ASSERT_TRUE(shown);
      EXPECT_EQ(*shown, c.shown);
    } else {
      ASSERT_FALSE(shown);
      EXPECT_EQ(shown.error(), 12);
    }
  }
  EXPECT_EQ(shell_display_path(std::string_view("C:\\a\0b", 6)).error(), 12);
}

TEST_F(RevealTest, an_item_is_selected_once_with_its_ordinary_path_and_the_apartment_is_left_as_found) {
  sim().make_directory(u"C:\\Data");
  sim().write_file(u"C:\\Data\\x.txt", "x");
  // A fresh thread: no apartment before the call and none after it.
  std::thread([] {
    EXPECT_EQ(reveal_in_explorer("\\\\?\\C:\\Data\\x.txt"), 255);
    EXPECT_EQ(win::CoInitializeEx(nullptr, win::COINIT_MULTITHREADED), win::S_OK);
    // A thread already in the multithreaded apartment still shows the item,
    // and its apartment is not left.
    EXPECT_EQ(reveal_in_explorer("C:\\Data\\x.txt"), 255);
    EXPECT_EQ(win::CoInitializeEx(nullptr, win::COINIT_MULTITHREADED), win::S_FALSE);
    win::CoUninitialize();
    win::CoUninitialize();
  }).join();
  EXPECT_EQ(sim().shell_selections(), (std::vector<std::u16string>{u"C:\\Data\\x.txt", u"C:\\Data\\x.txt"}));

  EXPECT_EQ(reveal_in_explorer("\\\\?\\Volume{x}\\Data\\x.txt"), 12);
  EXPECT_EQ(reveal_in_explorer("C:\\Data\\missing.txt"), 12);
  sim().fail_next("CoInitializeEx", 1, static_cast<std::int64_t>(win::E_OUTOFMEMORY));
  EXPECT_EQ(reveal_in_explorer("C:\\Data\\x.txt"), 11);
  sim().fail_next("SHOpenFolderAndSelectItems", 1, static_cast<std::int64_t>(win::E_FAIL));
  EXPECT_EQ(reveal_in_explorer("C:\\Data\\x.txt"), 12);
  EXPECT_EQ(sim().shell_selections().size(), 2u);
  EXPECT_TRUE(sim().process_log().empty());
}

TEST_F(RevealTest, an_opened_item_is_shown_only_while_it_is_still_the_item) {
  sim().make_directory(u"C:\\Root");
  sim().write_file(u"C:\\Root\\x.txt", "x");
  const auto anchor = open_root_anchor("C:\\Root");
  ASSERT_TRUE(anchor);
  auto source = open_source_under_root(*anchor, "x.txt", OpenOptions{});
  ASSERT_TRUE(source);
  EXPECT_EQ(reveal_target_in_explorer(*source), 2);
  EXPECT_EQ(sim().shell_selections(), std::vector<std::u16string>{u"C:\\Root\\x.txt"});
  // Written since it was opened: the strict form shows nothing, the relaxed one still does.
  sim().write_file(u"C:\\Root\\x.txt", "changed");
  EXPECT_EQ(reveal_target_in_explorer(*source), 0);
  EXPECT_EQ(reveal_target_in_explorer_relaxed(*source), 2);
  ASSERT_EQ(sim().explorer_rename(u"C:\\Root\\x.txt", u"C:\\Root\\y.txt"), win::ERROR_SUCCESS);
  EXPECT_EQ(reveal_target_in_explorer_relaxed(*source), 0);
  EXPECT_EQ(sim().shell_selections().size(), 2u);
}

TEST_F(RevealTest, explorer_is_started_from_windir_and_never_run) {
  sim().make_directory(u"C:\\Windows");
  sim().make_directory(u"C:\\Data");
  EXPECT_EQ(launch_explorer_on_folder("C:\\Data"), 11);  // no explorer.exe there
  sim().write_file(u"C:\\Windows\\explorer.exe", "MZ");
  EXPECT_EQ(launch_explorer_on_folder("C:\\Data"), 255);
  const auto log = sim().process_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].application, u"C:\\Windows\\explorer.exe");
  EXPECT_EQ(log[0].command_line, u"\"C:\\Windows\\explorer.exe\" \"C:\\Data\"");
  EXPECT_EQ(log[0].flags, win::CREATE_NO_WINDOW);

  sim().fail_next("CreateProcessW", 1, win::FALSE, win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(launch_explorer_on_folder("C:\\Data"), 12);
  EXPECT_EQ(launch_explorer_on_folder("C:\\Da\"ta"), 12);

  // Without WINDIR folders cannot be opened, but items are still selected.
  sim().set_environment(u"WINDIR", std::nullopt);
  EXPECT_EQ(launch_explorer_on_folder("C:\\Data"), 11);
  EXPECT_EQ(reveal_in_explorer("C:\\Data"), 255);
  EXPECT_EQ(sim().process_log().size(), 1u);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
