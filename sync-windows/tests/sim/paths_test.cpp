#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "raw/api/api.h"
#include "sim/sim_test.h"

namespace velmora::winsim {
namespace {
namespace VELMORA_UNITY_ID {

class PathSim : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim().make_directory(u"C:\\Sync");
    sim().write_file(u"C:\\Sync\\Readme.TXT", "hello");
  }

  static win::HANDLE open(std::u16string_view path, win::DWORD flags = win::FILE_FLAG_BACKUP_SEMANTICS) {
    return win::CreateFileW(std::u16string(path).c_str(), win::FILE_READ_ATTRIBUTES, 7, nullptr, win::OPEN_EXISTING,
                            flags, nullptr);
  }
};

TEST_F(PathSim, every_path_form_names_the_same_item_or_is_refused) {
  const std::u16string guid = sim().volume_guid_path(u'C');  // "\\?\Volume{…}\"
  struct Case {
    std::u16string name;
    std::u16string path;
    win::DWORD error;  // 0: opens Sync\Readme.TXT
  };
  const Case cases[] = {
      {u"drive path", u"C:\\Sync\\Readme.TXT", 0},
      {u"other letter case", u"c:\\SYNC\\readme.txt", 0},
      {u"forward slashes, dot segments", u"C:/Sync/./x/../Readme.TXT", 0},
      {u"trailing dot and space dropped", u"C:\\Sync\\Readme.TXT. ", 0},
      {u"verbatim drive path", u"\\\\?\\C:\\Sync\\Readme.TXT", 0},
      {u"volume GUID path", guid + u"Sync\\Readme.TXT", 0},
      {u"rooted without a drive", u"\\Sync\\Readme.TXT", 0},
      {u"relative to the current directory", u"Sync\\Readme.TXT", 0},
      {u"dot-dot stops at the volume root", u"C:\\..\\..\\Sync\\Readme.TXT", 0},
      {u"verbatim path with dot-dot", u"\\\\?\\C:\\Sync\\..\\Sync\\Readme.TXT", win::ERROR_INVALID_NAME},
      {u"verbatim path with an empty component", u"\\\\?\\C:\\Sync\\\\Readme.TXT", win::ERROR_INVALID_NAME},
      {u"forbidden character", u"C:\\Sync\\Read?me.TXT", win::ERROR_INVALID_NAME},
      {u"unknown share", u"\\\\srv\\other\\x", win::ERROR_BAD_NETPATH},
      {u"verbatim unknown share", u"\\\\?\\UNC\\nosrv\\share\\x", win::ERROR_BAD_NETPATH},
      {u"unknown volume", u"Q:\\x", win::ERROR_PATH_NOT_FOUND},
      {u"missing folder", u"C:\\Nope\\Readme.TXT", win::ERROR_PATH_NOT_FOUND},
      {u"missing file", u"C:\\Sync\\nope.txt", win::ERROR_FILE_NOT_FOUND},
      {u"name over 255 units", u"C:\\Sync\\" + std::u16string(256, u'a'), win::ERROR_INVALID_NAME},
  };
  const auto expected = *sim().host_path(u"C:\\Sync\\Readme.TXT");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    win::HANDLE h = open(c.path);
    if (c.error != 0) {
      EXPECT_EQ(h, win::INVALID_HANDLE_VALUE);
      EXPECT_EQ(win::GetLastError(), c.error);
      continue;
    }
    ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
    win::WCHAR buffer[512];
    const win::DWORD n = win::GetFinalPathNameByHandleW(h, buffer, 512, 0);
    EXPECT_EQ(std::u16string(buffer, n), u"\\\\?\\C:\\Sync\\Readme.TXT");  // the on-disk case
    EXPECT_EQ(*sim().host_path(c.path), expected);
    win::CloseHandle(h);
  }
}

TEST_F(PathSim, a_network_share_is_reached_by_both_unc_forms) {
  sim().add_share(u"srv", u"share");
  sim().make_directory(u"\\\\srv\\share\\Team");
  sim().write_file(u"\\\\SRV\\Share\\Team\\a.txt", "a");
  for (const char16_t* path : {u"\\\\srv\\share\\Team\\a.txt", u"//srv/share/team/A.TXT",
                               u"\\\\?\\UNC\\srv\\share\\Team\\a.txt"}) {
    win::HANDLE h = open(path);
    ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
    win::WCHAR buffer[256];
    const win::DWORD n = win::GetFinalPathNameByHandleW(h, buffer, 256, 0);
    EXPECT_EQ(std::u16string(buffer, n), u"\\\\?\\UNC\\srv\\share\\Team\\a.txt");
    win::CloseHandle(h);
  }
  win::WCHAR root[261];
  ASSERT_TRUE(win::GetVolumePathNameW(u"\\\\srv\\share\\Team\\a.txt", root, 261));
  EXPECT_EQ(std::u16string(root), u"\\\\srv\\share\\");
  EXPECT_TRUE(sim().host_path(u"\\\\srv\\share\\Team")->string().starts_with(sim_root().string()));
}

TEST_F(PathSim, links_are_never_followed_out_of_the_simulator_root) {
  const auto link = *sim().host_path(u"C:\\Sync") / "outside";
  ASSERT_EQ(::symlink("/etc", link.c_str()), 0);
  EXPECT_EQ(open(u"C:\\Sync\\outside\\passwd"), win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_CANT_ACCESS_FILE);
  EXPECT_EQ(open(u"C:\\Sync\\outside"), win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_CANT_ACCESS_FILE);

  // With the reparse-point flag the link itself opens, as a reparse point.
  win::HANDLE h = open(u"C:\\Sync\\outside", win::FILE_FLAG_BACKUP_SEMANTICS | win::FILE_FLAG_OPEN_REPARSE_POINT);
  ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
  win::FILE_ATTRIBUTE_TAG_INFO tag{};
  ASSERT_TRUE(win::GetFileInformationByHandleEx(h, win::FileAttributeTagInfo, &tag, sizeof tag));
  EXPECT_EQ(tag.ReparseTag, win::IO_REPARSE_TAG_SYMLINK);
  EXPECT_NE(tag.FileAttributes & win::FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  win::CloseHandle(h);

  // Links made through the simulator carry the tag they were made with.
  sim().make_link(u"C:\\Junction", u"C:\\Sync", true);
  h = open(u"C:\\Junction", win::FILE_FLAG_BACKUP_SEMANTICS | win::FILE_FLAG_OPEN_REPARSE_POINT);
  ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
  ASSERT_TRUE(win::GetFileInformationByHandleEx(h, win::FileAttributeTagInfo, &tag, sizeof tag));
  EXPECT_EQ(tag.ReparseTag, win::IO_REPARSE_TAG_MOUNT_POINT);
  EXPECT_NE(tag.FileAttributes & win::FILE_ATTRIBUTE_DIRECTORY, 0u);
  win::CloseHandle(h);
  EXPECT_EQ(open(u"C:\\Junction\\Readme.TXT"), win::INVALID_HANDLE_VALUE);
}

TEST_F(PathSim, compare_string_ordinal_folds_letter_case_only_when_asked) {
  struct Case {
    std::u16string a;
    std::u16string b;
    win::BOOL ignore_case;
    int expected;
  };
  const Case cases[] = {
      {u"Readme.TXT", u"readme.txt", win::TRUE, win::CSTR_EQUAL},
      {u"Readme.TXT", u"readme.txt", win::FALSE, win::CSTR_LESS_THAN},
      {u"\u00e9t\u00e9", u"\u00c9T\u00c9", win::TRUE, win::CSTR_EQUAL},
      {u"a", u"ab", win::TRUE, win::CSTR_LESS_THAN},
      {u"b", u"A", win::TRUE, win::CSTR_GREATER_THAN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win::CompareStringOrdinal(c.a.c_str(), -1, c.b.c_str(), static_cast<int>(c.b.size()), c.ignore_case),
              c.expected);
  }
}

TEST_F(PathSim, each_thread_enters_one_runtime_apartment) {
  std::thread([] {
    EXPECT_EQ(win::RoInitialize(win::RO_INIT_MULTITHREADED), win::S_OK);
    EXPECT_EQ(win::RoInitialize(win::RO_INIT_MULTITHREADED), win::S_FALSE);
    EXPECT_EQ(win::RoInitialize(win::RO_INIT_SINGLETHREADED), win::RPC_E_CHANGED_MODE);
  }).join();
}

TEST_F(PathSim, volume_queries_answer_for_the_volume_root) {
  win::WCHAR root[261];
  ASSERT_TRUE(win::GetVolumePathNameW(u"C:\\Sync\\Readme.TXT", root, 261));
  EXPECT_EQ(std::u16string(root), u"C:\\");
  win::WCHAR fs[32];
  win::DWORD serial = 0;
  ASSERT_TRUE(win::GetVolumeInformationW(root, nullptr, 0, &serial, nullptr, nullptr, fs, 32));
  EXPECT_EQ(std::u16string(fs), u"NTFS");
  EXPECT_EQ(serial, static_cast<win::DWORD>(sim().volume_serial(u'C')));
  sim().add_volume(u'F', u"FAT32");
  sim().make_directory(u"F:\\Stick");
  ASSERT_TRUE(win::GetVolumeInformationW(u"F:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, 32));
  EXPECT_EQ(std::u16string(fs), u"FAT32");
  EXPECT_FALSE(win::GetVolumeInformationW(u"C:\\Sync\\", nullptr, 0, nullptr, nullptr, nullptr, fs, 32));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::winsim
