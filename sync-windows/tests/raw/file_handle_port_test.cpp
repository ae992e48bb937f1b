#include "raw/file_handle_port.h"

#include <gtest/gtest.h>

#include <cstring>

#include "raw/api/files.h"
#include "raw/owned_file_handle.h"
#include "support/placeholder_root.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

// A change-journal record of `major` with a 4-unit name, as the platform
// lays it out.
std::vector<std::uint8_t> usn_record(std::uint16_t major, std::int64_t usn) {
  const std::size_t fixed = major == 3 ? 76 : 60;
  std::vector<std::uint8_t> bytes((fixed + 8 + 7) / 8 * 8, 0);
  const auto put = [&](std::size_t at, auto value) { std::memcpy(bytes.data() + at, &value, sizeof value); };
  put(0, static_cast<std::uint32_t>(bytes.size()));
  put(4, major);
  put(major == 3 ? 40 : 24, usn);
  put(fixed - 4, std::uint16_t{8});
  put(fixed - 2, static_cast<std::uint16_t>(fixed));
  return bytes;
}

TEST(FileHandleReplies, usn_records_are_checked_field_by_field) {
  for (const std::uint16_t major : {std::uint16_t{2}, std::uint16_t{3}}) {
    const auto good = usn_record(major, 4242);
    EXPECT_EQ(parse_usn_reply(good.data(), static_cast<win::DWORD>(good.size())), 4242) << major;
  }
  auto v4 = usn_record(2, 1);
  v4[4] = 4;
  auto minor = usn_record(2, 1);
  minor[6] = 1;
  auto negative = usn_record(3, -1);
  const auto base = usn_record(2, 1);
  const auto unexpected = std::unexpected(FileHandleError::unexpected());
  EXPECT_EQ(parse_usn_reply(v4.data(), static_cast<win::DWORD>(v4.size())), unexpected);
  EXPECT_EQ(parse_usn_reply(minor.data(), static_cast<win::DWORD>(minor.size())), unexpected);
  EXPECT_EQ(parse_usn_reply(negative.data(), static_cast<win::DWORD>(negative.size())), unexpected);
  // The record claims 8 bytes more than were returned.
  EXPECT_EQ(parse_usn_reply(base.data(), static_cast<win::DWORD>(base.size() - 8)), unexpected);
  EXPECT_EQ(parse_usn_reply(base.data(), 4), unexpected);
}

TEST(FileHandleReplies, on_disk_ranges_come_in_whole_entries) {
  std::vector<std::uint8_t> reply(32, 0);
  const std::int64_t values[4] = {0, 4096, 8192, 100};
  std::memcpy(reply.data(), values, sizeof values);
  EXPECT_EQ(parse_on_disk_ranges(reply.data(), 0), std::vector<FileRange>{});
  EXPECT_EQ(parse_on_disk_ranges(reply.data(), 32), (std::vector<FileRange>{{0, 4096}, {8192, 100}}));
  EXPECT_EQ(parse_on_disk_ranges(reply.data(), 24), std::unexpected(FileHandleError::unexpected()));
}

TEST(FileHandleErrors, last_errors_and_statuses_become_hresults) {
  EXPECT_EQ(hresult_from_last_error(0), 0);
  EXPECT_EQ(hresult_from_last_error(32), static_cast<win::HRESULT>(0x80070020u));
  EXPECT_EQ(hresult_from_last_error(0x12345), static_cast<win::HRESULT>(0x80072345u));
  EXPECT_EQ(hresult_from_status(win::STATUS_SHARING_VIOLATION), static_cast<win::HRESULT>(0x80070020u));
}

class FileHandleCalls : public test::PlaceholderRootTest {};

TEST_F(FileHandleCalls, opens_without_sharing_meet_other_programs_for_real) {
  const std::u16string path = in_folder(u"doc.txt");
  sim().write_file(path, "x");
  const win::HANDLE other = sim().open_as(7777, path, win::GENERIC_READ,
                                          win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE);
  const auto port = windows_file_handle_port();
  const auto exclusive = port->open_for_delete(path);
  ASSERT_FALSE(exclusive);
  EXPECT_EQ(exclusive.error(), FileHandleError::platform(win::HRESULT_FROM_WIN32(win::ERROR_SHARING_VIOLATION)));
  const auto shared = port->open_shared_for_delete(path);
  ASSERT_TRUE(shared);
  port->close_parent_handle(*shared);
  win::CloseHandle(other);
  const auto missing = port->open_for_write_data(in_folder(u"gone.txt"));
  EXPECT_EQ(missing.error(), FileHandleError::platform(win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND)));
}

TEST_F(FileHandleCalls, placeholder_updates_are_fenced_by_the_usn_given) {
  const std::u16string path = in_folder(u"p.txt");
  sim().make_placeholder(path, 4096, test::item_blob(1), false);
  const auto port = windows_file_handle_port();
  const auto handle = port->open_for_write_data(path);
  ASSERT_TRUE(handle);
  const auto usn = port->read_usn_record(*handle);
  ASSERT_TRUE(usn);
  PlaceholderUpdateRequest request;
  request.flags = win::CF_UPDATE_FLAG_MARK_IN_SYNC;
  request.use_usn = true;
  request.usn = *usn + 1;
  EXPECT_EQ(port->update_placeholder_with_outcome(*handle, request).error().kind, FileHandleError::Kind::Platform);
  EXPECT_FALSE(sim().placeholder_state(path).in_sync);
  request.usn = *usn;
  const auto updated = port->update_placeholder_with_outcome(*handle, request);
  ASSERT_TRUE(updated);
  ASSERT_TRUE(updated->has_value());
  EXPECT_GT(**updated, *usn);
  // The journal's record version 3 reads the same USN.
  sim().set_usn_record_version(u'C', 3);
  EXPECT_EQ(port->read_usn_record(*handle), **updated);
  sim().set_usn_record_version(u'C', 2);
  request.use_usn = false;
  const auto without = port->update_placeholder_with_outcome(*handle, request);
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->has_value());
  EXPECT_EQ(port->hydrate_placeholder(*handle, -1, 0), std::unexpected(FileHandleError::invalid()));
  EXPECT_EQ(port->placeholder_identity_matches(*handle, test::item_blob(1)), true);
  EXPECT_EQ(port->placeholder_identity_matches(*handle, test::item_blob(2)), false);
  port->close_handle(*handle);

  sim().write_file(in_folder(u"plain.txt"), "x");
  const auto plain = port->open_for_write_data(in_folder(u"plain.txt"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(port->placeholder_identity_matches(*plain, test::item_blob(1)), false);
  port->close_handle(*plain);
}

TEST_F(FileHandleCalls, owned_handles_refuse_what_their_open_mode_cannot_do) {
  const std::u16string path = in_folder(u"p.txt");
  sim().make_placeholder(path, 4096, test::item_blob(1), true);
  auto handle = OwnedFileHandle::open(path, open_mode::write_data_and_delete);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->hydrate(10), std::unexpected(FileHandleError::invalid()));
  EXPECT_EQ(handle->identity_matches(test::item_blob(1)), std::unexpected(FileHandleError::invalid()));
  EXPECT_EQ(handle->update_mark_in_sync(test::item_blob(1), 0, std::nullopt), std::unexpected(FileHandleError::invalid()));
  const auto folder_handle = win::CreateFileW(folder, win::FILE_READ_ATTRIBUTES, 7, nullptr, win::OPEN_EXISTING,
                                              win::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  EXPECT_EQ(handle->rename_relative(folder_handle, std::u16string(256, u'n')), std::unexpected(FileHandleError::invalid()));
  EXPECT_EQ(handle->rename_relative(folder_handle, u"a/b"), std::unexpected(FileHandleError::invalid()));
  const std::u16string longest(255, u'n');
  EXPECT_TRUE(handle->rename_relative(folder_handle, longest));
  win::CloseHandle(folder_handle);
  EXPECT_EQ(OwnedFileHandle::open(std::u16string(u"C:\\Sync\0x", 10), open_mode::write_data),
            std::unexpected(FileHandleError::invalid()));
}

TEST_F(FileHandleCalls, durable_replacement_moves_or_replaces) {
  sim().write_file(in_folder(u"new.tmp"), "new");
  ASSERT_TRUE(replace_file_durably(in_folder(u"new.tmp"), in_folder(u"target.txt"), true));
  EXPECT_EQ(sim().read_host_file(in_folder(u"target.txt")), "new");
  sim().write_file(in_folder(u"newer.tmp"), "newer");
  ASSERT_TRUE(replace_file_durably(in_folder(u"newer.tmp"), in_folder(u"target.txt"), false));
  EXPECT_EQ(sim().read_host_file(in_folder(u"target.txt")), "newer");
  EXPECT_FALSE(replace_file_durably(in_folder(u"absent.tmp"), in_folder(u"target.txt"), false));
}

TEST_F(FileHandleCalls, fenced_marking_settles_only_the_expected_usn) {
  const std::u16string path = in_folder(u"p.txt");
  sim().make_placeholder(path, 4096, test::item_blob(1), false);
  const auto usn = test::facts_of(path).usn;
  auto handle = OwnedFileHandle::open(path, open_mode::delete_and_security);
  ASSERT_TRUE(handle);
  const auto moved = mark_in_sync_if_identity_unchanged(*handle, test::item_blob(1), usn + 1);
  EXPECT_TRUE(moved.failed);
  EXPECT_EQ(moved.outcome, 4);
  const auto other = mark_in_sync_if_identity_unchanged(*handle, test::item_blob(2), usn);
  EXPECT_EQ(other.outcome, 4);
  const auto marked = mark_in_sync_if_identity_unchanged(*handle, test::item_blob(1), usn);
  EXPECT_FALSE(marked.failed);
  EXPECT_EQ(marked.outcome, 6);
  EXPECT_GT(marked.detail, usn);
  EXPECT_TRUE(sim().placeholder_state(path).in_sync);
}


// A USN names a file's state only once every writer has closed it: a second
// write through an open handle leaves the USN where the first put it, and
// only the close moves it again. The fenced marking therefore opens without
// sharing, which no writer can be holding, and then compares.
TEST_F(FileHandleCalls, a_usn_read_while_a_writer_held_the_file_proves_nothing_after_it_wrote_again) {
  const std::u16string path = in_folder(u"p.txt");
  sim().make_placeholder(path, 4096, test::item_blob(1), false);
  const win::HANDLE writer = sim().open_as(7001, path, win::GENERIC_WRITE, 7);
  ASSERT_NE(writer, win::INVALID_HANDLE_VALUE);
  win::DWORD written = 0;
  ASSERT_TRUE(win::WriteFile(writer, "a", 1, &written, nullptr));
  const auto seen = test::facts_of(path).usn;
  ASSERT_TRUE(win::WriteFile(writer, "b", 1, &written, nullptr));
  EXPECT_EQ(test::facts_of(path).usn, seen);  // the journal says nothing of the second write yet
  // While the writer holds the file, the fence cannot even be opened.
  EXPECT_EQ(OwnedFileHandle::open(path, open_mode::delete_and_security).error(),
            FileHandleError::platform(win::HRESULT_FROM_WIN32(win::ERROR_SHARING_VIOLATION)));
  win::CloseHandle(writer);
  EXPECT_GT(test::facts_of(path).usn, seen);
  auto handle = OwnedFileHandle::open(path, open_mode::delete_and_security);
  ASSERT_TRUE(handle);
  const auto marked = mark_in_sync_if_identity_unchanged(*handle, test::item_blob(1), seen);
  EXPECT_TRUE(marked.failed);
  EXPECT_FALSE(sim().placeholder_state(path).in_sync);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
