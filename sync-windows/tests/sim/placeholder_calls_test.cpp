#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "raw/api/api.h"
#include "sim/provider.h"
#include "sim/sim_test.h"

namespace velmora::winsim {
namespace {
namespace VELMORA_UNITY_ID {

using testing::CloudFiles;
using testing::Provider;

// The nine entry points linked at load time, and conversion.
class PlaceholderCallsSim : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    cf = CloudFiles::load();
    sim().make_directory(u"C:\\Sync");
    ASSERT_EQ(testing::register_root(cf, u"C:\\Sync"), win::S_OK);
  }

  static win::HANDLE open(const char16_t* path, win::ACCESS_MASK access = win::GENERIC_READ | win::GENERIC_WRITE) {
    return win::CreateFileW(path, access, 7, nullptr, win::OPEN_EXISTING,
                            win::FILE_FLAG_BACKUP_SEMANTICS | win::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  }

  static std::vector<std::pair<std::int64_t, std::int64_t>> ranges(win::HANDLE h, win::CF_PLACEHOLDER_RANGE_INFO_CLASS c) {
    std::vector<win::CF_FILE_RANGE> buffer(16);
    win::DWORD returned = 0;
    EXPECT_EQ(win::CfGetPlaceholderRangeInfo(h, c, win::large_integer(0), win::large_integer(-1), buffer.data(),
                                             static_cast<win::DWORD>(buffer.size() * sizeof(win::CF_FILE_RANGE)),
                                             &returned),
              win::S_OK);
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (win::DWORD i = 0; i < returned / sizeof(win::CF_FILE_RANGE); ++i) {
      out.emplace_back(buffer[i].StartingOffset.QuadPart, buffer[i].Length.QuadPart);
    }
    return out;
  }

  CloudFiles cf;
};

TEST_F(PlaceholderCallsSim, conversion_makes_a_plain_file_a_resident_placeholder) {
  sim().write_file(u"C:\\Sync\\plain.txt", std::string(10000, 'p'));
  sim().make_directory(u"C:\\Outside");
  sim().write_file(u"C:\\Outside\\x.txt", "x");
  const std::vector<std::uint8_t> identity(64, 9);
  win::HANDLE h = open(u"C:\\Sync\\plain.txt");
  win::USN usn = 0;
  struct Case {
    const char* name;
    std::uint32_t length;
    win::DWORD flags;
    win::HRESULT expected;
  };
  const win::DWORD dehydrating = win::CF_CONVERT_FLAG_MARK_IN_SYNC | win::CF_CONVERT_FLAG_DEHYDRATE;
  for (const Case& c : {Case{"no identity for a file that dehydrates", 0, dehydrating, win::E_INVALIDARG},
                        Case{"4097 bytes", 4097, win::CF_CONVERT_FLAG_MARK_IN_SYNC, win::E_INVALIDARG}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes(std::max<std::uint32_t>(c.length, 1));
    EXPECT_EQ(cf.convert(h, bytes.data(), c.length, c.flags, &usn, nullptr), c.expected);
  }
  ASSERT_EQ(cf.convert(h, identity.data(), 64, win::CF_CONVERT_FLAG_MARK_IN_SYNC, &usn, nullptr), win::S_OK);
  EXPECT_GT(usn, 0);
  const auto state = sim().placeholder_state(u"C:\\Sync\\plain.txt");
  EXPECT_TRUE(state.placeholder);
  EXPECT_TRUE(state.in_sync);
  EXPECT_EQ(state.on_disk, 10000);
  EXPECT_EQ(cf.convert(h, identity.data(), 64, 0, &usn, nullptr),
            win::HRESULT_FROM_WIN32(win::ERROR_CLOUD_FILE_INVALID_REQUEST));  // already one
  win::CloseHandle(h);
  win::HANDLE outside = open(u"C:\\Outside\\x.txt");
  EXPECT_EQ(cf.convert(outside, identity.data(), 64, 0, &usn, nullptr),
            win::HRESULT_FROM_WIN32(win::ERROR_NOT_A_CLOUD_SYNC_ROOT));
  win::CloseHandle(outside);
}

TEST_F(PlaceholderCallsSim, updates_follow_their_flags_and_usn_precondition) {
  const std::int64_t size = 3 * 4096;
  sim().make_placeholder(u"C:\\Sync\\a.bin", size, std::vector<std::uint8_t>(64, 1), true);
  Provider provider(cf);
  provider.data = testing::content(size);
  ASSERT_EQ(provider.connect(u"C:\\Sync"), win::S_OK);
  win::HANDLE h = open(u"C:\\Sync\\a.bin");
  ASSERT_EQ(win::CfHydratePlaceholder(h, win::large_integer(0), win::large_integer(-1), 0, nullptr), win::S_OK);
  EXPECT_EQ(ranges(h, win::CF_PLACEHOLDER_RANGE_INFO_ONDISK), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, size}}));

  // Dehydrating the middle block leaves two ranges on disk.
  win::CF_FILE_RANGE middle{win::large_integer(4096), win::large_integer(4096)};
  win::USN usn = 0;
  ASSERT_EQ(win::CfUpdatePlaceholder(h, nullptr, nullptr, 0, &middle, 1, 0, &usn, nullptr), win::S_OK);
  EXPECT_EQ(ranges(h, win::CF_PLACEHOLDER_RANGE_INFO_ONDISK),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 4096}, {8192, 4096}}));

  // A stale USN refuses the update; the current one passes.
  win::USN stale = usn - 1;
  const std::vector<std::uint8_t> next(64, 2);
  EXPECT_EQ(win::CfUpdatePlaceholder(h, nullptr, next.data(), 64, nullptr, 0, win::CF_UPDATE_FLAG_MARK_IN_SYNC, &stale,
                                     nullptr),
            win::HRESULT_FROM_WIN32(win::ERROR_CLOUD_FILE_NOT_IN_SYNC));
  EXPECT_EQ(win::CfUpdatePlaceholder(h, nullptr, next.data(), 64, nullptr, 0, win::CF_UPDATE_FLAG_MARK_IN_SYNC, &usn,
                                     nullptr),
            win::S_OK);
  EXPECT_EQ(sim().placeholder_state(u"C:\\Sync\\a.bin").identity, next);

  // A local write makes it dirty: VERIFY_IN_SYNC and dehydration are refused.
  win::DWORD written = 0;
  ASSERT_TRUE(win::WriteFile(h, "zz", 2, &written, nullptr));
  EXPECT_EQ(ranges(h, win::CF_PLACEHOLDER_RANGE_INFO_MODIFIED), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 2}}));
  EXPECT_EQ(win::CfUpdatePlaceholder(h, nullptr, nullptr, 0, nullptr, 0, win::CF_UPDATE_FLAG_VERIFY_IN_SYNC, nullptr,
                                     nullptr),
            win::HRESULT_FROM_WIN32(win::ERROR_CLOUD_FILE_NOT_IN_SYNC));
  EXPECT_EQ(win::CfUpdatePlaceholder(h, nullptr, nullptr, 0, nullptr, 0, win::CF_UPDATE_FLAG_DEHYDRATE, nullptr, nullptr),
            win::HRESULT_FROM_WIN32(win::ERROR_CLOUD_FILE_NOT_IN_SYNC));
  ASSERT_EQ(win::CfSetInSyncState(h, win::CF_IN_SYNC_STATE_IN_SYNC, 0, nullptr), win::S_OK);
  EXPECT_TRUE(ranges(h, win::CF_PLACEHOLDER_RANGE_INFO_MODIFIED).empty());
  EXPECT_EQ(win::CfUpdatePlaceholder(h, nullptr, nullptr, 0, nullptr, 0, win::CF_UPDATE_FLAG_DEHYDRATE, nullptr, nullptr),
            win::S_OK);
  EXPECT_TRUE(ranges(h, win::CF_PLACEHOLDER_RANGE_INFO_ONDISK).empty());
  win::CloseHandle(h);

  sim().write_file(u"C:\\Sync\\plain.txt", "p");
  win::HANDLE plain = open(u"C:\\Sync\\plain.txt");
  EXPECT_EQ(win::CfSetInSyncState(plain, win::CF_IN_SYNC_STATE_IN_SYNC, 0, nullptr),
            win::HRESULT_FROM_WIN32(win::ERROR_NOT_A_CLOUD_FILE));
  win::CloseHandle(plain);
}

// An exclusive protected open shares nothing and holds a read-handle
// oplock: opens for attributes leave it alone; an open for data, execute or
// delete breaks it, and the platform closes the handle for its owner.
TEST_F(PlaceholderCallsSim, an_exclusive_protected_open_breaks_only_for_conflicting_opens) {
  sim().make_placeholder(u"C:\\Sync\\a.bin", 10, std::vector<std::uint8_t>(64, 1), true);
  struct Case {
    const char* name;
    win::ACCESS_MASK access;
    bool breaks;
  };
  const Case cases[] = {
      {"attributes only", win::FILE_READ_ATTRIBUTES | win::SYNCHRONIZE, false},
      {"attributes written", win::FILE_WRITE_ATTRIBUTES, false},
      {"read data", win::FILE_READ_DATA, true},
      {"write data", win::FILE_WRITE_DATA, true},
      {"append data", win::FILE_APPEND_DATA, true},
      {"execute", win::FILE_EXECUTE, true},
      {"delete", win::DELETE, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    win::HANDLE protected_handle = nullptr;
    ASSERT_EQ(win::CfOpenFileWithOplock(u"C:\\Sync\\a.bin",
                                        win::CF_OPEN_FILE_FLAG_EXCLUSIVE | win::CF_OPEN_FILE_FLAG_WRITE_ACCESS,
                                        &protected_handle),
              win::S_OK);
    const win::HANDLE borrowed = win::CfGetWin32HandleFromProtectedHandle(protected_handle);
    ASSERT_NE(borrowed, nullptr);
    const win::HANDLE other = sim().open_as(321, u"C:\\Sync\\a.bin", c.access, 7);
    EXPECT_NE(other, win::INVALID_HANDLE_VALUE);
    const bool usable = win::CfReferenceProtectedHandle(protected_handle) != 0;
    EXPECT_EQ(usable, !c.breaks);
    if (usable) {
      win::FILE_STANDARD_INFO standard{};
      EXPECT_TRUE(win::GetFileInformationByHandleEx(borrowed, win::FileStandardInfo, &standard, sizeof standard));
      EXPECT_EQ(standard.EndOfFile.QuadPart, 10);
      win::CfReleaseProtectedHandle(protected_handle);
    } else {
      // Closed by the platform on the owner's behalf.
      EXPECT_FALSE(win::CloseHandle(borrowed));
    }
    win::CloseHandle(other);
    win::CfCloseHandle(protected_handle);
    EXPECT_EQ(win::CfGetWin32HandleFromProtectedHandle(protected_handle), nullptr);
  }
}

TEST_F(PlaceholderCallsSim, an_exclusive_protected_open_meets_a_sharing_violation_from_an_open_for_data) {
  sim().make_placeholder(u"C:\\Sync\\a.bin", 10, std::vector<std::uint8_t>(64, 1), true);
  struct Case {
    const char* name;
    win::ACCESS_MASK held;
    win::HRESULT expected;
  };
  const Case cases[] = {
      {"held for reading", win::GENERIC_READ, win::HRESULT_FROM_WIN32(win::ERROR_SHARING_VIOLATION)},
      {"held for writing", win::GENERIC_WRITE, win::HRESULT_FROM_WIN32(win::ERROR_SHARING_VIOLATION)},
      {"held for delete", win::DELETE, win::HRESULT_FROM_WIN32(win::ERROR_SHARING_VIOLATION)},
      {"held for attributes only", win::FILE_READ_ATTRIBUTES, win::S_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const win::HANDLE other = sim().open_as(321, u"C:\\Sync\\a.bin", c.held, 7);
    ASSERT_NE(other, win::INVALID_HANDLE_VALUE);
    win::HANDLE protected_handle = nullptr;
    EXPECT_EQ(win::CfOpenFileWithOplock(u"C:\\Sync\\a.bin", win::CF_OPEN_FILE_FLAG_EXCLUSIVE, &protected_handle),
              c.expected);
    if (c.expected == win::S_OK) win::CfCloseHandle(protected_handle);
    win::CloseHandle(other);
  }
  // Without the exclusive flag the open shares everything.
  const win::HANDLE reader = sim().open_as(321, u"C:\\Sync\\a.bin", win::GENERIC_READ, 7);
  win::HANDLE shared = nullptr;
  EXPECT_EQ(win::CfOpenFileWithOplock(u"C:\\Sync\\a.bin", win::CF_OPEN_FILE_FLAG_NONE, &shared), win::S_OK);
  win::CfCloseHandle(shared);
  win::CloseHandle(reader);
}

// While the owner holds a reference, a conflicting open waits for it: the
// handle is closed (and the open goes on) only once the reference is let go.
TEST_F(PlaceholderCallsSim, a_conflicting_open_waits_until_the_owner_lets_its_reference_go) {
  sim().make_placeholder(u"C:\\Sync\\a.bin", 10, std::vector<std::uint8_t>(64, 1), true);
  win::HANDLE protected_handle = nullptr;
  ASSERT_EQ(win::CfOpenFileWithOplock(u"C:\\Sync\\a.bin", win::CF_OPEN_FILE_FLAG_EXCLUSIVE, &protected_handle),
            win::S_OK);
  ASSERT_TRUE(win::CfReferenceProtectedHandle(protected_handle));
  std::atomic<bool> opened{false};
  win::HANDLE other = nullptr;
  std::thread opener([&] {
    other = sim().open_as(321, u"C:\\Sync\\a.bin", win::GENERIC_READ, 7);
    opened = true;
  });
  // The break shows as soon as the opener arrived: no new reference is given.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up && win::CfReferenceProtectedHandle(protected_handle)) {
    win::CfReleaseProtectedHandle(protected_handle);
    std::this_thread::yield();
  }
  EXPECT_FALSE(opened.load());
  const win::HANDLE borrowed = win::CfGetWin32HandleFromProtectedHandle(protected_handle);
  win::FILE_STANDARD_INFO standard{};
  EXPECT_TRUE(win::GetFileInformationByHandleEx(borrowed, win::FileStandardInfo, &standard, sizeof standard));
  win::CfReleaseProtectedHandle(protected_handle);
  opener.join();
  EXPECT_TRUE(opened.load());
  EXPECT_NE(other, win::INVALID_HANDLE_VALUE);
  EXPECT_FALSE(win::CloseHandle(borrowed));
  win::CloseHandle(other);
  win::CfCloseHandle(protected_handle);
}

// A shared protected open holds a read oplock: an open for writing leaves it,
// the first write through another handle breaks it.
TEST_F(PlaceholderCallsSim, a_shared_protected_open_breaks_at_the_first_write_not_the_open) {
  sim().make_placeholder(u"C:\\Sync\\a.bin", 10, std::vector<std::uint8_t>(64, 1), true);
  win::HANDLE protected_handle = nullptr;
  ASSERT_EQ(win::CfOpenFileWithOplock(u"C:\\Sync\\a.bin", win::CF_OPEN_FILE_FLAG_NONE, &protected_handle), win::S_OK);
  const win::HANDLE writer = sim().open_as(321, u"C:\\Sync\\a.bin", win::GENERIC_WRITE, 7);
  ASSERT_NE(writer, win::INVALID_HANDLE_VALUE);
  ASSERT_TRUE(win::CfReferenceProtectedHandle(protected_handle));
  win::CfReleaseProtectedHandle(protected_handle);
  win::DWORD written = 0;
  ASSERT_TRUE(win::WriteFile(writer, "x", 1, &written, nullptr));
  EXPECT_FALSE(win::CfReferenceProtectedHandle(protected_handle));
  win::CloseHandle(writer);
  win::CfCloseHandle(protected_handle);
}

TEST_F(PlaceholderCallsSim, a_program_read_of_a_placeholder_hydrates_unless_opened_without_recall) {
  const std::int64_t size = 6000;
  sim().make_placeholder(u"C:\\Sync\\a.bin", size, std::vector<std::uint8_t>(64, 1), true);
  Provider provider(cf);
  provider.data = testing::content(size);
  ASSERT_EQ(provider.connect(u"C:\\Sync"), win::S_OK);
  win::HANDLE no_recall = win::CreateFileW(u"C:\\Sync\\a.bin", win::GENERIC_READ, 7, nullptr, win::OPEN_EXISTING,
                                           win::FILE_FLAG_OPEN_NO_RECALL, nullptr);
  std::vector<std::uint8_t> buffer(size);
  win::DWORD read = 0;
  EXPECT_FALSE(win::ReadFile(no_recall, buffer.data(), 100, &read, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_CLOUD_FILE_UNSUCCESSFUL);
  win::CloseHandle(no_recall);
  win::HANDLE h = win::CreateFileW(u"C:\\Sync\\a.bin", win::GENERIC_READ, 7, nullptr, win::OPEN_EXISTING, 0, nullptr);
  ASSERT_TRUE(win::ReadFile(h, buffer.data(), static_cast<win::DWORD>(size), &read, nullptr));
  EXPECT_EQ(read, static_cast<win::DWORD>(size));
  EXPECT_EQ(buffer, provider.data);
  win::CloseHandle(h);
}


// Setting a placeholder's in-sync state or updating it takes a handle with
// write-data or write-DAC access; one opened to read is refused.
TEST_F(PlaceholderCallsSim, placeholder_state_changes_need_write_data_or_write_dac_access) {
  sim().make_placeholder(u"C:\\Sync\\a.bin", 10, std::vector<std::uint8_t>(64, 1), false);
  struct Case {
    const char* name;
    win::ACCESS_MASK access;
    win::HRESULT expected;
  };
  const Case cases[] = {
      {"read only", win::GENERIC_READ, win::E_ACCESSDENIED},
      {"attributes written", win::FILE_READ_ATTRIBUTES | win::FILE_WRITE_ATTRIBUTES, win::E_ACCESSDENIED},
      {"write data", win::FILE_READ_ATTRIBUTES | win::FILE_WRITE_DATA, win::S_OK},
      {"write DAC", win::FILE_READ_ATTRIBUTES | win::WRITE_DAC, win::S_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const win::HANDLE h = open(u"C:\\Sync\\a.bin", c.access);
    ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(win::CfSetInSyncState(h, win::CF_IN_SYNC_STATE_NOT_IN_SYNC, 0, nullptr), c.expected);
    EXPECT_EQ(win::CfUpdatePlaceholder(h, nullptr, nullptr, 0, nullptr, 0, win::CF_UPDATE_FLAG_NONE, nullptr, nullptr),
              c.expected);
    win::CloseHandle(h);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::winsim
