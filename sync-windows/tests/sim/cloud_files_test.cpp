#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "raw/api/api.h"
#include "sim/sim_test.h"
#include "sim/provider.h"

namespace velmora::winsim {
namespace {
namespace VELMORA_UNITY_ID {

using testing::CloudFiles;
using testing::Provider;

constexpr std::int64_t kMiB = 1 << 20;

class CloudFilesSim : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    cf = CloudFiles::load();
    sim().make_directory(u"C:\\Sync");
    ASSERT_EQ(testing::register_root(cf, u"C:\\Sync"), win::S_OK);
  }

  CloudFiles cf;
};

TEST_F(CloudFilesSim, library_exports_follow_the_module_variant) {
  struct Case {
    const char* name;
    CloudFilesModule module;
    bool loads;
    const char* missing;  // export that must be absent, or null
  };
  const Case cases[] = {
      {"complete", CloudFilesModule::complete(), true, nullptr},
      {"last export dropped", CloudFilesModule::without({"CfConvertToPlaceholder"}), true, "CfConvertToPlaceholder"},
      {"first export dropped", CloudFilesModule::without({"CfGetPlatformInfo"}), true, "CfGetPlatformInfo"},
      {"library missing", CloudFilesModule::missing(), false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim().set_cloud_files_module(c.module);
    win::HMODULE m = win::LoadLibraryExW(u"CLDAPI.DLL", nullptr, win::LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_EQ(m != nullptr, c.loads);
    if (!c.loads) {
      EXPECT_EQ(win::GetLastError(), win::ERROR_MOD_NOT_FOUND);
      continue;
    }
    for (const char* name : win::CLOUD_FILES_EXPORTS) {
      const bool expected = c.missing == nullptr || std::string(name) != c.missing;
      EXPECT_EQ(win::GetProcAddress(m, name) != nullptr, expected) << name;
    }
  }
  EXPECT_EQ(sim().cloud_files_loads(), 4 + 1);  // and the one in SetUp
  EXPECT_EQ(win::LoadLibraryExW(u"kernel32.dll", nullptr, 0), nullptr);
}

TEST_F(CloudFilesSim, placeholder_queries_answer_as_the_platform) {
  const std::vector<std::uint8_t> identity(64, 0xAB);
  sim().make_placeholder(u"C:\\Sync\\a.bin", 10000, identity, true);
  sim().write_file(u"C:\\Sync\\plain.txt", "plain");
  auto open = [](const char16_t* path) {
    return win::CreateFileW(path, win::FILE_READ_ATTRIBUTES, 7, nullptr, win::OPEN_EXISTING,
                            win::FILE_FLAG_BACKUP_SEMANTICS | win::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  };
  std::vector<std::uint8_t> buffer(4156);
  win::DWORD returned = 0;

  win::HANDLE plain = open(u"C:\\Sync\\plain.txt");
  EXPECT_EQ(cf.placeholder_info(plain, win::CF_PLACEHOLDER_INFO_STANDARD, buffer.data(), 4156, &returned),
            win::HRESULT_FROM_WIN32(376));

  win::HANDLE item = open(u"C:\\Sync\\a.bin");
  ASSERT_EQ(cf.placeholder_info(item, win::CF_PLACEHOLDER_INFO_STANDARD, buffer.data(), 4156, &returned), win::S_OK);
  EXPECT_EQ(returned, 60u + 64u);
  const auto* info = reinterpret_cast<const win::CF_PLACEHOLDER_STANDARD_INFO*>(buffer.data());
  EXPECT_EQ(info->FileIdentityLength, 64u);
  EXPECT_EQ(info->OnDiskDataSize.QuadPart, 0);
  EXPECT_EQ(info->InSyncState, win::CF_IN_SYNC_STATE_IN_SYNC);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 60, buffer.begin() + 124), identity);

  struct Case {
    const char* name;
    win::HANDLE handle;
    win::CF_PLACEHOLDER_STATE expected;
  };
  win::HANDLE root = open(u"C:\\Sync");
  const Case cases[] = {
      {"plain file", plain, win::CF_PLACEHOLDER_STATE_NO_STATES},
      {"dehydrated placeholder in sync", item,
       win::CF_PLACEHOLDER_STATE_PLACEHOLDER | win::CF_PLACEHOLDER_STATE_IN_SYNC | win::CF_PLACEHOLDER_STATE_PARTIAL},
      {"sync root folder", root,
       win::CF_PLACEHOLDER_STATE_PLACEHOLDER | win::CF_PLACEHOLDER_STATE_SYNC_ROOT | win::CF_PLACEHOLDER_STATE_IN_SYNC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    win::FILE_ATTRIBUTE_TAG_INFO tag{};
    ASSERT_TRUE(win::GetFileInformationByHandleEx(c.handle, win::FileAttributeTagInfo, &tag, sizeof tag));
    EXPECT_EQ(cf.state_from_tag(tag.FileAttributes, tag.ReparseTag), c.expected);
    EXPECT_EQ((tag.FileAttributes & win::FILE_ATTRIBUTE_REPARSE_POINT) != 0, tag.ReparseTag != 0);
  }

  // The sync root folder answers as a placeholder without an identity.
  ASSERT_EQ(cf.placeholder_info(root, win::CF_PLACEHOLDER_INFO_STANDARD, buffer.data(), 4156, &returned), win::S_OK);
  EXPECT_EQ(returned, 60u);
  EXPECT_EQ(reinterpret_cast<const win::CF_PLACEHOLDER_STANDARD_INFO*>(buffer.data())->FileIdentityLength, 0u);

  std::vector<std::uint8_t> root_info(1072);
  ASSERT_EQ(cf.root_info_by_path(u"C:\\Sync\\a.bin", win::CF_SYNC_ROOT_INFO_STANDARD, root_info.data(), 1072, &returned),
            win::S_OK);
  EXPECT_EQ(returned, 1072u);
  const auto* root_reply = reinterpret_cast<const win::CF_SYNC_ROOT_STANDARD_INFO*>(root_info.data());
  EXPECT_EQ(std::u16string(root_reply->ProviderName), u"Test Provider");
  EXPECT_EQ(root_reply->SyncRootIdentityLength, 16u);
  sim().make_directory(u"C:\\Elsewhere");
  EXPECT_EQ(cf.root_info_by_path(u"C:\\Elsewhere", win::CF_SYNC_ROOT_INFO_STANDARD, root_info.data(), 1072, &returned),
            static_cast<win::HRESULT>(0x80070186u));
  for (win::HANDLE h : {plain, item, root}) win::CloseHandle(h);
}

TEST_F(CloudFilesSim, placeholder_batch_stops_at_the_first_failure) {
  sim().write_file(u"C:\\Sync\\Taken.txt", "x");
  std::vector<std::uint8_t> identity(64, 7);
  win::CF_PLACEHOLDER_CREATE_INFO entries[3]{};
  const char16_t* names[] = {u"new.txt", u"TAKEN.TXT", u"later.txt"};
  for (int i = 0; i < 3; ++i) {
    entries[i].RelativeFileName = names[i];
    entries[i].FsMetadata.BasicInfo.FileAttributes = win::FILE_ATTRIBUTE_NORMAL;
    entries[i].FsMetadata.FileSize.QuadPart = 5000;
    entries[i].FileIdentity = identity.data();
    entries[i].FileIdentityLength = 64;
    entries[i].Flags = win::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
  }
  win::DWORD processed = 0;
  const win::HRESULT hr = cf.create_placeholders(u"C:\\Sync", entries, 3, win::CF_CREATE_FLAG_STOP_ON_ERROR, &processed);
  EXPECT_EQ(hr, win::HRESULT_FROM_WIN32(win::ERROR_ALREADY_EXISTS));
  EXPECT_EQ(processed, 2u);
  EXPECT_EQ(entries[0].Result, win::S_OK);
  EXPECT_GT(entries[0].CreateUsn, 0);
  EXPECT_EQ(entries[1].Result, win::HRESULT_FROM_WIN32(win::ERROR_ALREADY_EXISTS));
  const auto created = sim().placeholder_state(u"C:\\Sync\\new.txt");
  EXPECT_TRUE(created.placeholder);
  EXPECT_EQ(created.size, 5000);
  EXPECT_EQ(created.on_disk, 0);
  EXPECT_FALSE(sim().host_path(u"C:\\Sync\\later.txt") && std::filesystem::exists(*sim().host_path(u"C:\\Sync\\later.txt")));
}

TEST_F(CloudFilesSim, a_fetched_placeholder_reads_back_exactly_in_valid_chunks) {
  const std::int64_t size = 3 * kMiB + 1000;
  sim().make_placeholder(u"C:\\Sync\\big.bin", size, std::vector<std::uint8_t>(64, 1), true);
  Provider provider(cf);
  provider.data = testing::content(size);
  ASSERT_EQ(provider.connect(u"C:\\Sync"), win::S_OK);

  const ReadResult read = sim().explorer_read(u"C:\\Sync\\big.bin", 0, size);
  ASSERT_EQ(read.error, win::ERROR_SUCCESS);
  EXPECT_EQ(read.bytes, provider.data);
  const auto log = sim().execute_log();
  ASSERT_EQ(log.size(), 4u);
  for (const auto& r : log) {
    EXPECT_EQ(r.result, win::S_OK) << r.refusal;
    EXPECT_EQ(r.param_size, win::CF_PARAM_SIZE_TRANSFER_DATA);
  }
  EXPECT_EQ(log.back().length, 1000);
  EXPECT_EQ(sim().placeholder_state(u"C:\\Sync\\big.bin").on_disk, size);

  const auto callbacks = sim().callback_log();
  ASSERT_FALSE(callbacks.empty());
  EXPECT_EQ(callbacks[0].type, win::CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION);
  EXPECT_EQ(callbacks[1].type, win::CF_CALLBACK_TYPE_FETCH_DATA);
  EXPECT_EQ(callbacks[1].length, size);
  EXPECT_EQ(callbacks[1].process_id, 5001u);

  // Now resident: a second read raises no fetch.
  EXPECT_EQ(sim().explorer_read(u"C:\\Sync\\big.bin", kMiB, 10).error, win::ERROR_SUCCESS);
  EXPECT_EQ(sim().execute_log().size(), 4u);
}

TEST_F(CloudFilesSim, concurrent_readers_each_get_their_own_fetch_and_bytes) {
  constexpr int kReaders = 8;
  constexpr std::int64_t kSize = 64 * 1024 + 123;
  for (int i = 0; i < kReaders; ++i) {
    sim().make_placeholder(u"C:\\Sync\\f" + std::u16string(1, static_cast<char16_t>(u'0' + i)), kSize,
                           std::vector<std::uint8_t>(64, static_cast<std::uint8_t>(i)), true);
  }
  Provider provider(cf);
  provider.data = testing::content(kSize);
  ASSERT_EQ(provider.connect(u"C:\\Sync"), win::S_OK);
  std::vector<ReadResult> results(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      results[static_cast<std::size_t>(i)] =
          sim().explorer_read(u"C:\\Sync\\f" + std::u16string(1, static_cast<char16_t>(u'0' + i)), 0, kSize);
    });
  }
  for (auto& t : readers) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.error, win::ERROR_SUCCESS);
    EXPECT_EQ(r.bytes, provider.data);
  }
  int fetches = 0;
  for (const auto& c : sim().callback_log()) fetches += c.type == win::CF_CALLBACK_TYPE_FETCH_DATA ? 1 : 0;
  EXPECT_EQ(fetches, kReaders);
}

TEST_F(CloudFilesSim, a_refused_fetch_fails_the_reader_and_leaves_the_file_dehydrated) {
  sim().make_placeholder(u"C:\\Sync\\a.bin", 3 * kMiB + 1000, std::vector<std::uint8_t>(64, 1), true);
  Provider provider(cf);
  provider.mode = Provider::Mode::refuse;
  ASSERT_EQ(provider.connect(u"C:\\Sync"), win::S_OK);
  EXPECT_EQ(sim().explorer_read(u"C:\\Sync\\a.bin", 100, 2 * kMiB).error, win::ERROR_CLOUD_FILE_UNSUCCESSFUL);
  const auto log = sim().execute_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].result, win::S_OK) << log[0].refusal;
  EXPECT_EQ(log[0].completion_status, win::STATUS_CLOUD_FILE_UNSUCCESSFUL);
  EXPECT_FALSE(log[0].has_buffer);
  // The platform asks for the 4 KiB-aligned range around the read, and a
  // refusal answers all of it in one call, above 1 MiB too.
  EXPECT_EQ(log[0].offset, 0);
  EXPECT_EQ(log[0].length, 2 * kMiB + 4096);
  EXPECT_EQ(sim().placeholder_state(u"C:\\Sync\\a.bin").on_disk, 0);
}

TEST_F(CloudFilesSim, transfers_that_break_the_rules_are_refused_and_logged) {
  const std::int64_t size = 2 * kMiB + 5000;
  sim().make_placeholder(u"C:\\Sync\\a.bin", size, std::vector<std::uint8_t>(64, 1), true);
  Provider provider(cf);
  provider.mode = Provider::Mode::ignore;
  provider.data = testing::content(size);
  ASSERT_EQ(provider.connect(u"C:\\Sync"), win::S_OK);
  ReadResult read;
  std::thread reader([&] { read = sim().explorer_read(u"C:\\Sync\\a.bin", 0, size); });
  ASSERT_TRUE(provider.wait_for_fetches(1));
  CallbackRecord fetch;
  for (const auto& c : sim().callback_log()) {
    if (c.type == win::CF_CALLBACK_TYPE_FETCH_DATA) fetch = c;
  }

  struct Case {
    const char* name;
    std::int64_t offset;
    std::int64_t length;
    bool buffer;
    win::NTSTATUS status;
    std::int64_t request_key_delta;
    bool accepted;
  };
  const Case cases[] = {
      {"offset not aligned", 100, 4096, true, 0, 0, false},
      {"above 1 MiB", 0, kMiB + 4096, true, 0, 0, false},
      {"length not aligned before the end", 0, 5000, true, 0, 0, false},
      {"past the end of the file", 2 * kMiB, 8192, true, 0, 0, false},
      {"empty", 0, 0, true, 0, 0, false},
      {"keys of no pending request", 0, 4096, true, 0, 1, false},
      {"success without a buffer", 0, 4096, false, 0, 0, false},
      {"failure with a buffer", 0, size, true, win::STATUS_CLOUD_FILE_UNSUCCESSFUL, 0, false},
      {"success of the whole range above 1 MiB", 0, size, true, 0, 0, false},
      {"failure of another range", 0, 4096, false, win::STATUS_CLOUD_FILE_UNSUCCESSFUL, 0, false},
      {"aligned 1 MiB", 0, kMiB, true, 0, 0, true},
      {"short chunk ending at end of file", 2 * kMiB, 5000, true, 0, 0, true},
      {"aligned remainder", kMiB, kMiB, true, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    win::CF_OPERATION_INFO op{};
    op.StructSize = sizeof op;
    op.Type = win::CF_OPERATION_TYPE_TRANSFER_DATA;
    op.ConnectionKey.Internal = fetch.connection_key;
    op.TransferKey.QuadPart = fetch.transfer_key;
    op.RequestKey.QuadPart = fetch.request_key + c.request_key_delta;
    win::CF_OPERATION_PARAMETERS params{};
    params.ParamSize = win::CF_PARAM_SIZE_TRANSFER_DATA;
    params.TransferData.CompletionStatus = c.status;
    params.TransferData.Buffer = c.buffer ? provider.data.data() + (c.offset < size ? c.offset : 0) : nullptr;
    params.TransferData.Offset.QuadPart = c.offset;
    params.TransferData.Length.QuadPart = c.length;
    const win::HRESULT hr = cf.execute(&op, &params);
    EXPECT_EQ(hr == win::S_OK, c.accepted);
    if (!c.accepted) EXPECT_EQ(hr, win::HRESULT_FROM_WIN32(win::ERROR_CLOUD_FILE_INVALID_REQUEST));
    EXPECT_EQ(sim().execute_log().back().refusal.empty(), c.accepted);
  }
  reader.join();
  ASSERT_EQ(read.error, win::ERROR_SUCCESS);
  EXPECT_EQ(read.bytes, provider.data);
}

TEST_F(CloudFilesSim, a_fetch_nobody_answers_times_out_on_the_platform_clock) {
  sim().make_placeholder(u"C:\\Sync\\a.bin", 9000, std::vector<std::uint8_t>(64, 1), true);
  Provider provider(cf);
  provider.mode = Provider::Mode::ignore;
  ASSERT_EQ(provider.connect(u"C:\\Sync"), win::S_OK);
  ReadResult read;
  std::thread reader([&] { read = sim().explorer_read(u"C:\\Sync\\a.bin", 0, 10); });
  ASSERT_TRUE(provider.wait_for_fetches(1));
  sim().advance_clock(std::chrono::milliseconds(59'999));
  sim().advance_clock(std::chrono::milliseconds(1));
  reader.join();
  EXPECT_EQ(read.error, win::ERROR_TIMEOUT);
  bool cancelled = false;
  for (const auto& c : sim().callback_log()) {
    cancelled = cancelled || (c.type == win::CF_CALLBACK_TYPE_CANCEL_FETCH_DATA &&
                              c.flags == win::CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT);
  }
  EXPECT_TRUE(cancelled);
}

TEST_F(CloudFilesSim, ending_the_connection_mid_transfer_fails_the_reader) {
  const std::int64_t size = 3 * kMiB;
  sim().make_placeholder(u"C:\\Sync\\a.bin", size, std::vector<std::uint8_t>(64, 1), true);
  Provider provider(cf);
  provider.mode = Provider::Mode::first_chunk_only;
  provider.data = testing::content(size);
  ASSERT_EQ(provider.connect(u"C:\\Sync"), win::S_OK);
  ReadResult read;
  std::thread reader([&] { read = sim().explorer_read(u"C:\\Sync\\a.bin", 0, size); });
  ASSERT_TRUE(provider.wait_for_fetches(1));
  EXPECT_EQ(cf.disconnect(provider.key()), win::S_OK);
  reader.join();
  EXPECT_EQ(read.error, win::ERROR_OPERATION_ABORTED);
  EXPECT_EQ(sim().placeholder_state(u"C:\\Sync\\a.bin").on_disk, kMiB);
  EXPECT_FALSE(sim().connection_of(u"C:\\Sync"));
}

TEST_F(CloudFilesSim, raw_dispatch_calls_the_callback_on_this_thread) {
  Provider provider(cf);
  ASSERT_EQ(provider.connect(u"C:\\Sync"), win::S_OK);
  const auto key = sim().connection_of(u"C:\\Sync");
  ASSERT_TRUE(key);
  win::CF_CALLBACK_INFO info{};
  info.StructSize = sizeof info;
  info.ConnectionKey.Internal = *key;
  info.CallbackContext = const_cast<void*>(sim().callback_context(*key));
  win::CF_CALLBACK_PARAMETERS params{};
  params.ParamSize = 8;
  EXPECT_TRUE(sim().raise_raw(*key, win::CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION, &info, &params));
  EXPECT_EQ(provider.seen().size(), 1u);  // already seen: the call was synchronous
  EXPECT_FALSE(sim().raise_raw(*key, win::CF_CALLBACK_TYPE_VALIDATE_DATA, &info, &params));
}

TEST_F(CloudFilesSim, explorer_deletes_and_renames_wait_for_the_acknowledgement) {
  sim().make_placeholder(u"C:\\Sync\\a.txt", 10, std::vector<std::uint8_t>(64, 1), true);
  sim().make_placeholder(u"C:\\Sync\\b.txt", 10, std::vector<std::uint8_t>(64, 2), true);
  sim().make_directory(u"C:\\Sync\\Docs");
  Provider provider(cf);
  ASSERT_EQ(provider.connect(u"C:\\Sync"), win::S_OK);

  provider.acknowledge = false;
  EXPECT_EQ(sim().explorer_delete(u"C:\\Sync\\a.txt"), win::ERROR_CLOUD_FILE_UNSUCCESSFUL);
  EXPECT_TRUE(std::filesystem::exists(*sim().host_path(u"C:\\Sync\\a.txt")));
  provider.acknowledge = true;
  EXPECT_EQ(sim().explorer_delete(u"C:\\Sync\\a.txt"), win::ERROR_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(sim().root() / "volumes" / "C" / "Sync" / "a.txt"));

  EXPECT_EQ(sim().explorer_rename(u"C:\\Sync\\b.txt", u"C:\\Sync\\Docs\\c.txt"), win::ERROR_SUCCESS);
  EXPECT_EQ(provider.last_target(), u"\\Sync\\Docs\\c.txt");
  EXPECT_EQ(provider.last_flags(),
            win::CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE | win::CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE);
  EXPECT_TRUE(std::filesystem::exists(sim().root() / "volumes" / "C" / "Sync" / "Docs" / "c.txt"));

  EXPECT_EQ(sim().explorer_recycle(u"C:\\Sync\\Docs\\c.txt"), win::ERROR_SUCCESS);
  EXPECT_TRUE(provider.last_target().starts_with(u"\\$Recycle.Bin\\S-1-5-21-"));
  EXPECT_EQ(provider.last_flags(), win::CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE);
}

TEST_F(CloudFilesSim, freeing_space_drops_the_data_once_the_provider_agrees) {
  const std::int64_t size = 10000;
  sim().make_placeholder(u"C:\\Sync\\a.bin", size, std::vector<std::uint8_t>(64, 1), true);
  Provider provider(cf);
  provider.data = testing::content(size);
  ASSERT_EQ(provider.connect(u"C:\\Sync"), win::S_OK);
  ASSERT_EQ(sim().explorer_read(u"C:\\Sync\\a.bin", 0, size).error, win::ERROR_SUCCESS);
  ASSERT_EQ(sim().placeholder_state(u"C:\\Sync\\a.bin").on_disk, size);
  provider.acknowledge = false;
  EXPECT_EQ(sim().explorer_free_up_space(u"C:\\Sync\\a.bin"), win::ERROR_CLOUD_FILE_UNSUCCESSFUL);
  EXPECT_EQ(sim().placeholder_state(u"C:\\Sync\\a.bin").on_disk, size);
  provider.acknowledge = true;
  EXPECT_EQ(sim().explorer_free_up_space(u"C:\\Sync\\a.bin"), win::ERROR_SUCCESS);
  EXPECT_EQ(sim().placeholder_state(u"C:\\Sync\\a.bin").on_disk, 0);
  EXPECT_EQ(sim().placeholder_state(u"C:\\Sync\\a.bin").size, size);
  const auto log = sim().execute_log();
  EXPECT_EQ(log.back().type, win::CF_OPERATION_TYPE_ACK_DEHYDRATE);
  EXPECT_EQ(log.back().result, win::S_OK);
}

TEST_F(CloudFilesSim, the_programs_own_delete_of_a_placeholder_waits_for_the_provider) {
  sim().make_placeholder(u"C:\\Sync\\own.txt", 10, std::vector<std::uint8_t>(64, 1), true);
  Provider provider(cf);
  ASSERT_EQ(provider.connect(u"C:\\Sync"), win::S_OK);
  win::HANDLE h = win::CreateFileW(u"C:\\Sync\\own.txt", win::DELETE | win::FILE_READ_ATTRIBUTES, 7, nullptr,
                                   win::OPEN_EXISTING, win::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
  win::FILE_DISPOSITION_INFO disposition{1};
  provider.acknowledge = false;
  EXPECT_FALSE(win::SetFileInformationByHandle(h, win::FileDispositionInfo, &disposition, sizeof disposition));
  EXPECT_EQ(win::GetLastError(), win::ERROR_CLOUD_FILE_UNSUCCESSFUL);
  provider.acknowledge = true;
  EXPECT_TRUE(win::SetFileInformationByHandle(h, win::FileDispositionInfo, &disposition, sizeof disposition));
  win::CloseHandle(h);
  EXPECT_FALSE(std::filesystem::exists(sim().root() / "volumes" / "C" / "Sync" / "own.txt"));
  int deletes = 0;
  for (const auto& c : sim().callback_log()) {
    if (c.type != win::CF_CALLBACK_TYPE_NOTIFY_DELETE) continue;
    ++deletes;
    EXPECT_EQ(c.process_id, win::GetCurrentProcessId());
  }
  EXPECT_EQ(deletes, 2);

  // Another process's open without delete sharing blocks Explorer's delete.
  sim().make_placeholder(u"C:\\Sync\\held.txt", 10, std::vector<std::uint8_t>(64, 2), true);
  win::HANDLE other = sim().open_as(777, u"C:\\Sync\\held.txt", win::GENERIC_READ, win::FILE_SHARE_READ);
  ASSERT_NE(other, win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(sim().explorer_delete(u"C:\\Sync\\held.txt"), win::ERROR_SHARING_VIOLATION);
  win::CloseHandle(other);
}

TEST_F(CloudFilesSim, faults_replace_results_before_or_after_the_call) {
  sim().fail_next("CfExecute", 1, win::E_FAIL);
  win::CF_OPERATION_INFO op{};
  win::CF_OPERATION_PARAMETERS params{};
  EXPECT_EQ(cf.execute(&op, &params), win::E_FAIL);
  EXPECT_TRUE(sim().execute_log().empty());
  op.Type = win::CF_OPERATION_TYPE_TRANSFER_DATA;
  params.TransferData.CompletionStatus = win::STATUS_CLOUD_FILE_UNSUCCESSFUL;
  params.TransferData.Length.QuadPart = 4096;
  EXPECT_EQ(cf.execute(&op, &params), win::HRESULT_FROM_WIN32(win::ERROR_CLOUD_FILE_INVALID_REQUEST));
  // A refused call is logged with what it asked for.
  ASSERT_EQ(sim().execute_log().size(), 1u);
  EXPECT_EQ(sim().execute_log()[0].completion_status, win::STATUS_CLOUD_FILE_UNSUCCESSFUL);
  EXPECT_EQ(sim().execute_log()[0].length, 4096);
  EXPECT_FALSE(sim().execute_log()[0].refusal.empty());

  sim().after("CreateFileW", [](std::int64_t result) -> std::optional<FaultResult> {
    if (reinterpret_cast<win::HANDLE>(result) == win::INVALID_HANDLE_VALUE) return std::nullopt;
    return FaultResult{reinterpret_cast<std::int64_t>(win::INVALID_HANDLE_VALUE), win::ERROR_SHARING_VIOLATION, {}};
  });
  EXPECT_EQ(win::CreateFileW(u"C:\\Sync", 0, 7, nullptr, win::OPEN_EXISTING, win::FILE_FLAG_BACKUP_SEMANTICS, nullptr),
            win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_SHARING_VIOLATION);

  // A reply fault hands back bytes the platform would never produce.
  const std::u16string odd = u"\\\\?\\C:\\Sync\\.\\x";
  std::vector<std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(odd.data()),
                                  reinterpret_cast<const std::uint8_t*>(odd.data() + odd.size()));
  sim().before("GetFinalPathNameByHandleW", [bytes, n = odd.size()]() -> std::optional<FaultResult> {
    return FaultResult{static_cast<std::int64_t>(n), 0, bytes};
  });
  win::WCHAR path[64]{};
  EXPECT_EQ(win::GetFinalPathNameByHandleW(reinterpret_cast<win::HANDLE>(0x100), path, 64, 0), odd.size());
  EXPECT_EQ(std::u16string(path), odd);
}


// Each callback names the process that caused it by that process's own
// image, not one program for every process id.
TEST_F(CloudFilesSim, callbacks_name_each_process_by_its_own_image) {
  sim().make_placeholder(u"C:\\Sync\\a.txt", 10, std::vector<std::uint8_t>(64, 1), true);
  sim().set_process_image(6100, u"C:\\Tools\\editor.exe");
  Provider provider(cf);
  ASSERT_EQ(provider.connect(u"C:\\Sync"), win::S_OK);
  struct Case {
    const char* name;
    win::DWORD process_id;
    std::u16string image;
  };
  const Case cases[] = {
      {"Explorer", 5001, u"C:\\Windows\\explorer.exe"},
      {"a named program", 6100, u"C:\\Tools\\editor.exe"},
      {"the program itself", win::GetCurrentProcessId(), u"C:\\Program Files\\Velmora\\Velmora Desktop.exe"},
  };
  // Renames the provider acknowledges: each waits for its NOTIFY_RENAME, so
  // every process has at least that callback recorded when its renames end.
  auto rename_twice = [&](win::DWORD process_id) {
    ASSERT_EQ(sim().explorer_rename(u"C:\\Sync\\a.txt", u"C:\\Sync\\b.txt", process_id), win::ERROR_SUCCESS);
    ASSERT_EQ(sim().explorer_rename(u"C:\\Sync\\b.txt", u"C:\\Sync\\a.txt", process_id), win::ERROR_SUCCESS);
  };
  auto images_of = [&](win::DWORD process_id) {
    std::set<std::u16string> out;
    for (const auto& [id, image] : provider.images())
      if (id == process_id) out.insert(image);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rename_twice(c.process_id);
    EXPECT_EQ(images_of(c.process_id), std::set<std::u16string>{c.image});
  }
  // Two processes nobody named still run two programs of their own.
  rename_twice(6201);
  rename_twice(6202);
  const auto first = images_of(6201);
  const auto second = images_of(6202);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_FALSE(first.begin()->empty());
  EXPECT_NE(*first.begin(), *second.begin());
  EXPECT_NE(*first.begin(), u"C:\\Windows\\explorer.exe");
}


// A file placeholder needs an identity to be fetched by; a folder may have
// none. Conversion takes a file without one unless it also drops its data.
TEST_F(CloudFilesSim, placeholders_without_an_identity_only_where_nothing_is_fetched_by_it) {
  std::vector<std::uint8_t> identity(64, 7);
  struct Creation {
    const char16_t* name;
    bool folder;
    bool with_identity;
    win::HRESULT expected;
  };
  const Creation creations[] = {
      {u"file.txt", false, false, win::E_INVALIDARG},
      {u"Folder", true, false, win::S_OK},
      {u"named.txt", false, true, win::S_OK},
  };
  for (const auto& c : creations) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    win::CF_PLACEHOLDER_CREATE_INFO entry{};
    entry.RelativeFileName = c.name;
    entry.FsMetadata.BasicInfo.FileAttributes = c.folder ? win::FILE_ATTRIBUTE_DIRECTORY : win::FILE_ATTRIBUTE_NORMAL;
    entry.FsMetadata.FileSize.QuadPart = c.folder ? 0 : 100;
    entry.FileIdentity = c.with_identity ? identity.data() : nullptr;
    entry.FileIdentityLength = c.with_identity ? 64 : 0;
    win::DWORD processed = 0;
    EXPECT_EQ(cf.create_placeholders(u"C:\\Sync", &entry, 1, win::CF_CREATE_FLAG_NONE, &processed), c.expected);
    EXPECT_EQ(entry.Result, c.expected);
    const auto host = *sim().host_path(std::u16string(u"C:\\Sync\\") + c.name);
    EXPECT_EQ(std::filesystem::exists(host), c.expected == win::S_OK);
  }

  struct Conversion {
    const char* name;
    bool folder;
    win::DWORD flags;
    win::HRESULT expected;
  };
  const Conversion conversions[] = {
      {"a file", false, win::CF_CONVERT_FLAG_MARK_IN_SYNC, win::S_OK},
      {"a file that dehydrates", false, win::CF_CONVERT_FLAG_MARK_IN_SYNC | win::CF_CONVERT_FLAG_DEHYDRATE,
       win::E_INVALIDARG},
      {"a folder", true, win::CF_CONVERT_FLAG_MARK_IN_SYNC, win::S_OK},
  };
  int n = 0;
  for (const auto& c : conversions) {
    SCOPED_TRACE(c.name);
    const std::u16string path = u"C:\\Sync\\plain" + std::u16string(1, static_cast<char16_t>(u'0' + n++));
    if (c.folder) {
      sim().make_directory(path);
    } else {
      sim().write_file(path, "local bytes");
    }
    const win::HANDLE h = win::CreateFileW(path.c_str(), win::GENERIC_READ | win::FILE_WRITE_ATTRIBUTES, 7, nullptr,
                                           win::OPEN_EXISTING, win::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(cf.convert(h, nullptr, 0, c.flags, nullptr, nullptr), c.expected);
    win::CloseHandle(h);
    const auto state = sim().placeholder_state(path);
    EXPECT_EQ(state.placeholder, c.expected == win::S_OK);
    EXPECT_TRUE(state.identity.empty());
    if (!c.folder) EXPECT_EQ(sim().read_host_file(path), "local bytes");
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::winsim
