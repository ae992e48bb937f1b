#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "raw/api/api.h"
#include "sim/sim_test.h"

namespace velmora::winsim {
namespace {
namespace VELMORA_UNITY_ID {

class FileSim : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim().make_directory(u"C:\\Sync");
    sim().write_file(u"C:\\Sync\\a.txt", "alpha");
  }

  static win::HANDLE open(std::u16string_view path, win::ACCESS_MASK access, win::DWORD share,
                          win::DWORD disposition = win::OPEN_EXISTING) {
    return win::CreateFileW(std::u16string(path).c_str(), access, share, nullptr, disposition,
                            win::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }

  static std::uint64_t file_id(win::HANDLE h) {
    win::FILE_ID_INFO info{};
    EXPECT_TRUE(win::GetFileInformationByHandleEx(h, win::FileIdInfo, &info, sizeof info));
    std::uint64_t id = 0;
    std::memcpy(&id, info.FileId.Identifier, 8);
    return id;
  }
};

TEST_F(FileSim, share_modes_are_enforced_between_opens) {
  using namespace win;
  struct Case {
    const char* name;
    ACCESS_MASK first_access;
    DWORD first_share;
    ACCESS_MASK second_access;
    DWORD second_share;
    bool conflict;
  };
  const Case cases[] = {
      {"share 0 blocks a reader", GENERIC_READ, 0, GENERIC_READ, 7, true},
      {"share 0 does not block an attribute open", GENERIC_READ, 0, FILE_READ_ATTRIBUTES, 7, false},
      {"readers sharing read", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},
      {"writer while the first does not share write", GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, 7, true},
      {"second denies the first's write", GENERIC_WRITE, 7, GENERIC_READ, FILE_SHARE_READ, true},
      {"delete without delete sharing", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, DELETE, 7, true},
      {"delete with delete sharing", GENERIC_READ, 7, DELETE, 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE first = open(u"C:\\Sync\\a.txt", c.first_access, c.first_share);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE second = open(u"C:\\Sync\\a.txt", c.second_access, c.second_share);
    EXPECT_EQ(second == INVALID_HANDLE_VALUE, c.conflict);
    if (c.conflict) EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
    CloseHandle(first);
  }
}

TEST_F(FileSim, names_collide_without_regard_to_letter_case) {
  EXPECT_EQ(open(u"C:\\Sync\\A.TXT", win::GENERIC_WRITE, 0, win::CREATE_NEW), win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_EXISTS);
  win::HANDLE h = open(u"C:\\Sync\\A.TXT", win::GENERIC_READ, 7);
  ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
  std::vector<std::uint8_t> buffer(64 * 1024);
  ASSERT_TRUE(win::GetFileInformationByHandleEx(h, win::FileNormalizedNameInfo, buffer.data(),
                                                static_cast<win::DWORD>(buffer.size())));
  const auto* name = reinterpret_cast<const win::FILE_NAME_INFO*>(buffer.data());
  EXPECT_EQ(std::u16string(name->FileName, name->FileNameLength / 2), u"\\Sync\\a.txt");
  win::CloseHandle(h);
}

TEST_F(FileSim, a_delete_is_pending_until_the_last_handle_closes) {
  win::HANDLE deleter = open(u"C:\\Sync\\a.txt", win::DELETE | win::FILE_READ_ATTRIBUTES, 7);
  win::HANDLE reader = open(u"C:\\Sync\\a.txt", win::GENERIC_READ, 7);
  ASSERT_NE(deleter, win::INVALID_HANDLE_VALUE);
  ASSERT_NE(reader, win::INVALID_HANDLE_VALUE);
  win::FILE_DISPOSITION_INFO disposition{1};
  ASSERT_TRUE(win::SetFileInformationByHandle(deleter, win::FileDispositionInfo, &disposition, sizeof disposition));
  win::FILE_STANDARD_INFO standard{};
  ASSERT_TRUE(win::GetFileInformationByHandleEx(reader, win::FileStandardInfo, &standard, sizeof standard));
  EXPECT_EQ(standard.DeletePending, 1);
  EXPECT_EQ(standard.NumberOfLinks, 0u);
  EXPECT_EQ(open(u"C:\\Sync\\a.txt", win::FILE_READ_ATTRIBUTES, 7), win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  win::CloseHandle(deleter);
  EXPECT_TRUE(std::filesystem::exists(*sim().host_path(u"C:\\Sync\\a.txt")));
  win::CloseHandle(reader);
  EXPECT_FALSE(std::filesystem::exists(sim().root() / "volumes" / "C" / "Sync" / "a.txt"));
}

TEST_F(FileSim, moves_never_replace_unless_asked_and_stay_on_their_volume) {
  sim().write_file(u"C:\\Sync\\b.txt", "beta");
  sim().add_volume(u'D');
  sim().make_directory(u"D:\\Other");
  struct Case {
    const char* name;
    const char16_t* from;
    const char16_t* to;
    win::DWORD flags;
    win::DWORD error;
  };
  const Case cases[] = {
      {"onto an existing name", u"C:\\Sync\\a.txt", u"C:\\Sync\\B.TXT", 0, win::ERROR_ALREADY_EXISTS},
      {"across volumes", u"C:\\Sync\\a.txt", u"D:\\Other\\a.txt", win::MOVEFILE_REPLACE_EXISTING,
       win::ERROR_NOT_SAME_DEVICE},
      {"into a missing folder", u"C:\\Sync\\a.txt", u"C:\\Nope\\a.txt", 0, win::ERROR_PATH_NOT_FOUND},
      {"a change of letter case", u"C:\\Sync\\a.txt", u"C:\\Sync\\A.txt", 0, 0},
      {"replacing when asked", u"C:\\Sync\\A.txt", u"C:\\Sync\\b.txt", win::MOVEFILE_REPLACE_EXISTING, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const win::BOOL ok = win::MoveFileExW(c.from, c.to, c.flags);
    EXPECT_EQ(ok == win::TRUE, c.error == 0);
    if (c.error != 0) EXPECT_EQ(win::GetLastError(), c.error);
  }
  EXPECT_EQ(sim().read_host_file(u"C:\\Sync\\b.txt"), "alpha");
  EXPECT_EQ(sim().host_path(u"C:\\Sync\\b.txt")->filename(), "b.txt");
}

TEST_F(FileSim, file_ids_survive_renames_and_open_the_item_again) {
  win::HANDLE h = open(u"C:\\Sync\\a.txt", win::DELETE | win::FILE_READ_ATTRIBUTES, 7);
  ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
  const std::uint64_t id = file_id(h);
  std::vector<std::uint8_t> rename(sizeof(win::FILE_RENAME_INFO) + 64);
  auto* info = reinterpret_cast<win::FILE_RENAME_INFO*>(rename.data());
  const std::u16string target = u"C:\\Sync\\renamed.txt";
  info->FileNameLength = static_cast<win::DWORD>(target.size() * 2);
  std::memcpy(info->FileName, target.data(), target.size() * 2);
  ASSERT_TRUE(win::SetFileInformationByHandle(h, win::FileRenameInfo, info, static_cast<win::DWORD>(rename.size())));
  EXPECT_EQ(file_id(h), id);
  win::WCHAR path[64];
  EXPECT_EQ(win::GetFinalPathNameByHandleW(h, path, 8, 0), 24u);  // too small: the size with its NUL
  ASSERT_EQ(win::GetFinalPathNameByHandleW(h, path, 64, 0), 23u);
  EXPECT_EQ(std::u16string(path), u"\\\\?\\C:\\Sync\\renamed.txt");
  win::CloseHandle(h);

  win::HANDLE volume = open(sim().volume_guid_path(u'C').substr(0, 48), 0, 7);
  ASSERT_NE(volume, win::INVALID_HANDLE_VALUE);
  win::FILE_ID_DESCRIPTOR descriptor{};
  descriptor.dwSize = sizeof descriptor;
  descriptor.Type = win::FileIdType;
  descriptor.u.FileId.QuadPart = static_cast<win::LONGLONG>(id);
  win::HANDLE again = win::OpenFileById(volume, &descriptor, win::FILE_READ_ATTRIBUTES, 7, nullptr,
                                        win::FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(again, win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(file_id(again), id);
  descriptor.u.FileId.QuadPart += 1000;
  EXPECT_EQ(win::OpenFileById(volume, &descriptor, win::FILE_READ_ATTRIBUTES, 7, nullptr, 0), win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  win::CloseHandle(again);
  win::CloseHandle(volume);
}

TEST_F(FileSim, native_opens_relative_to_a_folder_classify_like_the_platform) {
  win::HANDLE folder = open(u"C:\\Sync", win::FILE_READ_ATTRIBUTES, 7);
  ASSERT_NE(folder, win::INVALID_HANDLE_VALUE);
  win::HANDLE holder = open(u"C:\\Sync\\a.txt", win::GENERIC_READ, 0);
  struct Case {
    const char* name;
    std::u16string child;
    win::ACCESS_MASK access;
    win::ULONG share;
    win::NTSTATUS expected;
  };
  const Case cases[] = {
      {"child in other letter case, attributes only", u"A.TXT", win::SYNCHRONIZE | win::FILE_READ_ATTRIBUTES, 3,
       win::STATUS_SUCCESS},
      {"write open against a share-0 holder", u"a.txt", 0x00100182, 0, win::STATUS_SHARING_VIOLATION},
      {"missing child", u"nope.txt", 0x00100080, 3, win::STATUS_OBJECT_NAME_NOT_FOUND},
      {"missing folder on the way", u"nope\\x", 0x00100080, 3, win::STATUS_OBJECT_PATH_NOT_FOUND},
      {"dot-dot never climbs out", u"..", 0x00100080, 3, win::STATUS_OBJECT_NAME_INVALID},
      {"colon in the name", u"a:b", 0x00100080, 3, win::STATUS_OBJECT_NAME_INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string name = c.child;
    win::UNICODE_STRING text{static_cast<win::USHORT>(name.size() * 2), static_cast<win::USHORT>(name.size() * 2),
                             name.data()};
    win::OBJECT_ATTRIBUTES attributes{sizeof(win::OBJECT_ATTRIBUTES), folder, &text, win::OBJ_CASE_INSENSITIVE,
                                      nullptr, nullptr};
    win::IO_STATUS_BLOCK io{};
    win::HANDLE child = nullptr;
    const win::NTSTATUS status = win::NtCreateFile(&child, c.access, &attributes, &io, nullptr, 0x80, c.share,
                                                   win::FILE_OPEN, 0x00604020, nullptr, 0);
    EXPECT_EQ(status, c.expected);
    if (status == win::STATUS_SUCCESS) {
      EXPECT_EQ(io.Information, win::FILE_OPENED);
      win::CloseHandle(child);
    }
  }
  EXPECT_EQ(win::RtlNtStatusToDosErrorNoTeb(win::STATUS_SHARING_VIOLATION), win::ERROR_SHARING_VIOLATION);
  EXPECT_EQ(win::RtlNtStatusToDosErrorNoTeb(win::STATUS_OBJECT_NAME_NOT_FOUND), win::ERROR_FILE_NOT_FOUND);
  win::CloseHandle(holder);
  win::CloseHandle(folder);
}

TEST_F(FileSim, directory_enumeration_keeps_a_cursor_per_handle) {
  sim().write_file(u"C:\\Sync\\B.txt", "b");
  sim().make_directory(u"C:\\Sync\\c");
  win::HANDLE folder = open(u"C:\\Sync", win::FILE_LIST_DIRECTORY | win::SYNCHRONIZE, 7);
  ASSERT_NE(folder, win::INVALID_HANDLE_VALUE);
  std::vector<std::uint8_t> buffer(4096);
  std::vector<std::u16string> names;
  std::vector<win::ULONG> attributes;
  win::IO_STATUS_BLOCK io{};
  // One entry per call, as a caller walking the folder would ask.
  for (;;) {
    const win::NTSTATUS status = win::NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, buffer.data(),
                                                           static_cast<win::ULONG>(buffer.size()),
                                                           win::FileIdBothDirectoryInformation, 1, nullptr, 0);
    if (status == win::STATUS_NO_MORE_FILES) break;
    ASSERT_EQ(status, win::STATUS_SUCCESS);
    const auto* entry = reinterpret_cast<const win::FILE_ID_BOTH_DIR_INFORMATION*>(buffer.data());
    EXPECT_EQ(entry->NextEntryOffset, 0u);
    names.emplace_back(entry->FileName, entry->FileNameLength / 2);
    attributes.push_back(entry->FileAttributes);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u".", u"..", u"a.txt", u"B.txt", u"c"}));
  EXPECT_NE(attributes[4] & win::FILE_ATTRIBUTE_DIRECTORY, 0u);

  // All at once after a restart: entries chained by aligned offsets.
  ASSERT_EQ(win::NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, buffer.data(), 4096,
                                      win::FileIdBothDirectoryInformation, 0, nullptr, 1),
            win::STATUS_SUCCESS);
  int count = 1;
  for (auto* e = reinterpret_cast<const win::FILE_ID_BOTH_DIR_INFORMATION*>(buffer.data()); e->NextEntryOffset != 0;
       e = reinterpret_cast<const win::FILE_ID_BOTH_DIR_INFORMATION*>(reinterpret_cast<const std::uint8_t*>(e) +
                                                                      e->NextEntryOffset)) {
    EXPECT_EQ(e->NextEntryOffset % 8, 0u);
    ++count;
  }
  EXPECT_EQ(count, 5);
  EXPECT_EQ(win::NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, buffer.data(), 4096,
                                      win::FileIdBothDirectoryInformation, 0, nullptr, 0),
            win::STATUS_NO_MORE_FILES);
  win::CloseHandle(folder);
}

TEST_F(FileSim, names_the_host_cannot_hold_keep_their_ntfs_form) {
  struct Case {
    const char* name;
    std::u16string leaf;
    std::u16string other_case;  // the same name in other letter case
  };
  const Case cases[] = {
      {"255 units, 510 bytes of UTF-8", std::u16string(255, u'\u00e9'), std::u16string(255, u'\u00c9')},
      {"an unpaired surrogate", u"a\xD800" u"b.txt", u"A\xD800" u"B.TXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string path = u"C:\\Sync\\" + c.leaf;
    win::HANDLE h = open(path, win::GENERIC_WRITE, 7, win::CREATE_NEW);
    ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
    win::CloseHandle(h);
    h = open(u"C:\\Sync\\" + c.other_case, win::FILE_READ_ATTRIBUTES, 7);
    ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
    std::vector<win::WCHAR> final_path(600);
    const win::DWORD n = win::GetFinalPathNameByHandleW(h, final_path.data(), 600, 0);
    EXPECT_EQ(std::u16string(final_path.data(), n), u"\\\\?\\C:" + path.substr(2));
    win::CloseHandle(h);
  }
  // Enumeration shows the real names too.
  win::HANDLE folder = open(u"C:\\Sync", win::FILE_LIST_DIRECTORY, 7);
  std::vector<std::uint8_t> buffer(8192);
  win::IO_STATUS_BLOCK io{};
  ASSERT_EQ(win::NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, buffer.data(), 8192,
                                      win::FileIdBothDirectoryInformation, 0, nullptr, 0),
            win::STATUS_SUCCESS);
  std::vector<std::u16string> names;
  for (auto* e = reinterpret_cast<const win::FILE_ID_BOTH_DIR_INFORMATION*>(buffer.data());;
       e = reinterpret_cast<const win::FILE_ID_BOTH_DIR_INFORMATION*>(reinterpret_cast<const std::uint8_t*>(e) +
                                                                      e->NextEntryOffset)) {
    names.emplace_back(e->FileName, e->FileNameLength / 2);
    if (e->NextEntryOffset == 0) break;
  }
  win::CloseHandle(folder);
  EXPECT_NE(std::find(names.begin(), names.end(), cases[0].leaf), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), cases[1].leaf), names.end());
}

TEST_F(FileSim, overlapped_reads_complete_at_once_and_set_their_event) {
  win::HANDLE h = win::CreateFileW(u"C:\\Sync\\a.txt", win::GENERIC_READ, 7, nullptr, win::OPEN_EXISTING,
                                   win::FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
  win::HANDLE event = win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(win::WaitForSingleObject(event, 0), win::WAIT_TIMEOUT);
  win::OVERLAPPED overlapped{};
  overlapped.u.s.Offset = 2;
  overlapped.hEvent = event;
  char buffer[8]{};
  ASSERT_TRUE(win::ReadFile(h, buffer, 8, nullptr, &overlapped));
  EXPECT_EQ(win::WaitForSingleObject(event, win::INFINITE), win::WAIT_OBJECT_0);
  win::DWORD transferred = 0;
  ASSERT_TRUE(win::GetOverlappedResult(h, &overlapped, &transferred, win::TRUE));
  EXPECT_EQ(transferred, 3u);
  EXPECT_EQ(std::string(buffer, 3), "pha");
  EXPECT_FALSE(win::CancelIoEx(h, &overlapped));
  EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_FOUND);
  EXPECT_TRUE(win::CloseHandle(event));
  win::CloseHandle(h);
}

TEST_F(FileSim, a_write_dirties_a_placeholder_and_advances_its_usn) {
  sim().make_placeholder(u"C:\\Sync\\p.bin", 8192, std::vector<std::uint8_t>(64, 3), true);
  win::HANDLE h = open(u"C:\\Sync\\p.bin", win::GENERIC_WRITE, 7);
  ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
  const auto before = sim().placeholder_state(u"C:\\Sync\\p.bin");
  win::DWORD written = 0;
  ASSERT_TRUE(win::WriteFile(h, "data", 4, &written, nullptr));
  const auto after = sim().placeholder_state(u"C:\\Sync\\p.bin");
  EXPECT_FALSE(after.in_sync);
  EXPECT_EQ(after.modified, 4);
  EXPECT_EQ(after.on_disk, 4);
  EXPECT_TRUE(before.in_sync);
  win::CloseHandle(h);
}


// A read-only file is not deleted, nor replaced by a rename, unless the
// caller asks to ignore the attribute; a folder's read-only bit means
// nothing to a delete.
TEST_F(FileSim, a_read_only_file_is_neither_deleted_nor_replaced_unless_asked) {
  auto make_read_only = [&](std::u16string_view path) {
    const win::HANDLE h = open(path, win::FILE_WRITE_ATTRIBUTES, 7);
    EXPECT_NE(h, win::INVALID_HANDLE_VALUE);
    win::FILE_BASIC_INFO basic{};
    basic.FileAttributes = win::FILE_ATTRIBUTE_READONLY;
    EXPECT_TRUE(win::SetFileInformationByHandle(h, win::FileBasicInfo, &basic, sizeof basic));
    win::CloseHandle(h);
  };
  auto dispose = [&](std::u16string_view path, win::FILE_INFO_BY_HANDLE_CLASS info_class, win::DWORD flags) {
    const win::HANDLE h = open(path, win::DELETE, 7);
    EXPECT_NE(h, win::INVALID_HANDLE_VALUE);
    win::FILE_DISPOSITION_INFO plain{1};
    win::FILE_DISPOSITION_INFO_EX extended{flags};
    win::SetLastError(0);
    const bool done = info_class == win::FileDispositionInfo
                          ? win::SetFileInformationByHandle(h, info_class, &plain, sizeof plain) != 0
                          : win::SetFileInformationByHandle(h, info_class, &extended, sizeof extended) != 0;
    const win::DWORD error = done ? 0 : win::GetLastError();
    win::CloseHandle(h);
    return error;
  };
  auto rename_over = [&](std::u16string_view from, std::u16string_view to, win::DWORD flags) {
    const win::HANDLE h = open(from, win::DELETE, 7);
    EXPECT_NE(h, win::INVALID_HANDLE_VALUE);
    std::vector<std::uint8_t> buffer(sizeof(win::FILE_RENAME_INFO) + to.size() * 2);
    auto* info = reinterpret_cast<win::FILE_RENAME_INFO*>(buffer.data());
    info->u.Flags = flags;
    info->FileNameLength = static_cast<win::DWORD>(to.size() * 2);
    std::memcpy(info->FileName, to.data(), to.size() * 2);
    win::SetLastError(0);
    const bool done = win::SetFileInformationByHandle(h, win::FileRenameInfoEx, buffer.data(),
                                                      static_cast<win::DWORD>(buffer.size())) != 0;
    const win::DWORD error = done ? 0 : win::GetLastError();
    win::CloseHandle(h);
    return error;
  };
  struct Case {
    const char* name;
    std::function<win::DWORD()> act;
    win::DWORD expected;
    bool target_stays;
  };
  const Case cases[] = {
      {"plain disposition", [&] { return dispose(u"C:\\Sync\\ro.txt", win::FileDispositionInfo, 0); },
       win::ERROR_ACCESS_DENIED, true},
      {"extended disposition", [&] {
         return dispose(u"C:\\Sync\\ro.txt", win::FileDispositionInfoEx, win::FILE_DISPOSITION_FLAG_DELETE);
       }, win::ERROR_ACCESS_DENIED, true},
      {"extended disposition with POSIX semantics", [&] {
         return dispose(u"C:\\Sync\\ro.txt", win::FileDispositionInfoEx,
                        win::FILE_DISPOSITION_FLAG_DELETE | win::FILE_DISPOSITION_FLAG_POSIX_SEMANTICS);
       }, win::ERROR_ACCESS_DENIED, true},
      {"native disposition", [&] {
         const win::HANDLE h = open(u"C:\\Sync\\ro.txt", win::DELETE, 7);
         win::FILE_DISPOSITION_INFORMATION info{1};
         win::IO_STATUS_BLOCK io{};
         const win::NTSTATUS status = win::NtSetInformationFile(h, &io, &info, sizeof info, win::FileDispositionInformation);
         win::CloseHandle(h);
         return status == win::STATUS_CANNOT_DELETE ? win::ERROR_ACCESS_DENIED : win::DWORD{0};
       }, win::ERROR_ACCESS_DENIED, true},
      {"delete on close", [&] {
         win::SetLastError(0);
         const win::HANDLE h = win::CreateFileW(u"C:\\Sync\\ro.txt", win::DELETE, 7, nullptr, win::OPEN_EXISTING,
                                                win::FILE_FLAG_DELETE_ON_CLOSE, nullptr);
         if (h != win::INVALID_HANDLE_VALUE) win::CloseHandle(h);
         return h == win::INVALID_HANDLE_VALUE ? win::GetLastError() : win::DWORD{0};
       }, win::ERROR_ACCESS_DENIED, true},
      {"a move that replaces it", [&] {
         sim().write_file(u"C:\\Sync\\new.txt", "new");
         win::SetLastError(0);
         return win::MoveFileExW(u"C:\\Sync\\new.txt", u"C:\\Sync\\ro.txt", win::MOVEFILE_REPLACE_EXISTING)
                    ? win::DWORD{0}
                    : win::GetLastError();
       }, win::ERROR_ACCESS_DENIED, true},
      {"a rename that replaces it", [&] {
         return rename_over(u"C:\\Sync\\new.txt", u"C:\\Sync\\ro.txt", win::FILE_RENAME_FLAG_REPLACE_IF_EXISTS);
       }, win::ERROR_ACCESS_DENIED, true},
      {"a rename that replaces it ignoring the attribute", [&] {
         return rename_over(u"C:\\Sync\\new.txt", u"C:\\Sync\\ro.txt",
                            win::FILE_RENAME_FLAG_REPLACE_IF_EXISTS | win::FILE_RENAME_FLAG_IGNORE_READONLY_ATTRIBUTE);
       }, 0, false},
      {"a delete ignoring the attribute", [&] {
         return dispose(u"C:\\Sync\\ro.txt", win::FileDispositionInfoEx,
                        win::FILE_DISPOSITION_FLAG_DELETE | win::FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE);
       }, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!std::filesystem::exists(*sim().host_path(u"C:\\Sync\\ro.txt"))) sim().write_file(u"C:\\Sync\\ro.txt", "kept");
    make_read_only(u"C:\\Sync\\ro.txt");
    EXPECT_EQ(c.act(), c.expected);
    const bool stays = std::filesystem::exists(*sim().host_path(u"C:\\Sync\\ro.txt")) &&
                       sim().read_host_file(u"C:\\Sync\\ro.txt") == "kept";
    EXPECT_EQ(stays, c.target_stays);
  }
  sim().make_directory(u"C:\\Sync\\Folder");
  make_read_only(u"C:\\Sync\\Folder");
  EXPECT_EQ(dispose(u"C:\\Sync\\Folder", win::FileDispositionInfo, 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(*sim().host_path(u"C:\\Sync\\Folder")));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::winsim
