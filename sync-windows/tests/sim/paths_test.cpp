#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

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


// Win32 paths that end in a DOS device name reach the device, never a file:
// NUL swallows what is written, the other devices do not exist here. A
// verbatim path names a file like any other.
TEST_F(PathSim, reserved_device_names_in_win32_paths_are_not_files) {
  struct Case {
    std::u16string name;
    win::DWORD error;  // 0: opens the null device
    bool device;       // false: an ordinary file is created
  };
  const Case cases[] = {
      {u"NUL", 0, true},
      {u"nul.txt", 0, true},
      {u"Nul .tar.gz", 0, true},
      {u"CON", win::ERROR_FILE_NOT_FOUND, true},
      {u"con.txt", win::ERROR_FILE_NOT_FOUND, true},
      {u"PRN", win::ERROR_FILE_NOT_FOUND, true},
      {u"aux.log", win::ERROR_FILE_NOT_FOUND, true},
      {u"COM1", win::ERROR_FILE_NOT_FOUND, true},
      {u"lpt9.doc", win::ERROR_FILE_NOT_FOUND, true},
      {u"COM0", 0, false},
      {u"LPT10", 0, false},
      {u"CONSOLE.txt", 0, false},
      {u"NULL", 0, false},
      {u"x.nul", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    const std::u16string path = u"C:\\Sync\\" + c.name;
    win::SetLastError(0);
    const win::HANDLE h = win::CreateFileW(path.c_str(), win::GENERIC_WRITE, 7, nullptr, win::CREATE_NEW, 0, nullptr);
    if (c.error != 0) {
      EXPECT_EQ(h, win::INVALID_HANDLE_VALUE);
      EXPECT_EQ(win::GetLastError(), c.error);
    } else {
      ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
      win::DWORD written = 0;
      EXPECT_TRUE(win::WriteFile(h, "data", 4, &written, nullptr));
      EXPECT_EQ(written, 4u);
      win::FILE_ID_INFO id{};
      EXPECT_EQ(win::GetFileInformationByHandleEx(h, win::FileIdInfo, &id, sizeof id) != 0, !c.device);
      win::CloseHandle(h);
    }
    const auto trimmed = std::u16string(c.name.begin(), c.name.end());
    EXPECT_EQ(std::filesystem::exists(*sim().host_path(u"\\\\?\\C:\\Sync\\" + trimmed)), !c.device);
    // The same name through a verbatim path is an ordinary file.
    const std::u16string verbatim = u"\\\\?\\C:\\Sync\\v-" + c.name;
    const win::HANDLE file = win::CreateFileW(verbatim.c_str(), win::GENERIC_WRITE, 7, nullptr, win::CREATE_NEW, 0, nullptr);
    EXPECT_NE(file, win::INVALID_HANDLE_VALUE);
    win::CloseHandle(file);
  }
  const std::u16string exact = u"\\\\?\\C:\\Sync\\CON";
  const win::HANDLE con = win::CreateFileW(exact.c_str(), win::GENERIC_WRITE, 7, nullptr, win::CREATE_NEW, 0, nullptr);
  EXPECT_NE(con, win::INVALID_HANDLE_VALUE);
  win::CloseHandle(con);
  EXPECT_TRUE(std::filesystem::exists(sim_root() / "volumes" / "C" / "Sync" / "CON"));
  EXPECT_FALSE(win::MoveFileExW(u"C:\\Sync\\Readme.TXT", u"C:\\Sync\\nul", 0));
  EXPECT_EQ(sim().read_host_file(u"C:\\Sync\\Readme.TXT"), "hello");
}

// Native opens match names ignoring case even without the case-insensitive
// attribute: the system's default makes every NTFS lookup ignore case.
TEST_F(PathSim, native_opens_ignore_case_with_or_without_the_attribute) {
  const win::HANDLE folder = open(u"C:\\Sync");
  ASSERT_NE(folder, win::INVALID_HANDLE_VALUE);
  struct Case {
    const char* name;
    std::u16string child;
    win::ULONG attributes;
    win::ULONG disposition;
    win::NTSTATUS expected;
  };
  const Case cases[] = {
      {"other case, attribute set", u"README.txt", win::OBJ_CASE_INSENSITIVE, win::FILE_OPEN, win::STATUS_SUCCESS},
      {"other case, attribute clear", u"README.txt", 0, win::FILE_OPEN, win::STATUS_SUCCESS},
      {"exact case, attribute clear", u"Readme.TXT", 0, win::FILE_OPEN, win::STATUS_SUCCESS},
      {"create in other case, attribute clear", u"readme.txt", 0, win::FILE_CREATE,
       win::STATUS_OBJECT_NAME_COLLISION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string name = c.child;
    win::UNICODE_STRING text{static_cast<win::USHORT>(name.size() * 2), static_cast<win::USHORT>(name.size() * 2),
                             name.data()};
    win::OBJECT_ATTRIBUTES attributes{sizeof(win::OBJECT_ATTRIBUTES), folder, &text, c.attributes, nullptr, nullptr};
    win::IO_STATUS_BLOCK io{};
    win::HANDLE child = nullptr;
    EXPECT_EQ(win::NtCreateFile(&child, win::FILE_READ_ATTRIBUTES | win::SYNCHRONIZE, &attributes, &io, nullptr, 0x80,
                                7, c.disposition, win::FILE_NON_DIRECTORY_FILE, nullptr, 0),
              c.expected);
    if (c.expected == win::STATUS_SUCCESS) {
      win::FILE_NAME_INFO* info = nullptr;
      std::vector<std::uint8_t> buffer(512);
      info = reinterpret_cast<win::FILE_NAME_INFO*>(buffer.data());
      ASSERT_TRUE(win::GetFileInformationByHandleEx(child, win::FileNameInfo, info, 512));
      EXPECT_EQ(std::u16string(info->FileName, info->FileNameLength / 2), u"\\Sync\\Readme.TXT");
      win::CloseHandle(child);
    }
  }
  win::CloseHandle(folder);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::winsim
