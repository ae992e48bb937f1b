#include "raw/placeholder_port.h"

#include <gtest/gtest.h>

#include <vector>

#include "placeholders/native_opens.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

win::HANDLE fake_handle(std::uintptr_t n) { return reinterpret_cast<win::HANDLE>(n); }

// Records what reaches the platform; opens answer with a scripted status and handle.
class RecordingPort final : public PlaceholderPort {
 public:
  win::NTSTATUS nt_create_file(NativeOpenRequest& r) override {
    ++opens;
    names.push_back(r.name);
    r.handle = open_handle;
    return open_status;
  }
  win::NTSTATUS wait_for_handle(NativeOpenRequest& r) override {
    r.io_status.u.Status = pending_result;
    return wait_status;
  }
  std::expected<void, win::DWORD> get_file_information(win::HANDLE, win::FILE_INFO_BY_HANDLE_CLASS, void*,
                                                       win::DWORD) override {
    return std::unexpected(win::DWORD{1});
  }
  std::expected<void, win::DWORD> device_io_control(DeviceControlRequest&) override {
    return std::unexpected(win::DWORD{1});
  }
  win::DWORD get_final_path_name(win::HANDLE, char16_t*, std::size_t) override { return 0; }
  std::optional<win::HRESULT> create_placeholders(const char16_t*, win::CF_PLACEHOLDER_CREATE_INFO*, win::DWORD,
                                                  win::DWORD, win::DWORD*) override {
    return std::nullopt;
  }
  std::optional<win::HRESULT> convert_to_placeholder(win::HANDLE, std::span<const std::uint8_t>, win::USN*) override {
    return std::nullopt;
  }
  void close_handle(win::HANDLE handle) override { closed.push_back(reinterpret_cast<std::uintptr_t>(handle)); }

  int opens = 0;
  std::vector<std::u16string> names;
  win::NTSTATUS open_status = win::STATUS_SUCCESS;
  win::NTSTATUS wait_status = win::STATUS_SUCCESS;
  win::NTSTATUS pending_result = win::STATUS_SUCCESS;
  win::HANDLE open_handle = fake_handle(500);
  std::vector<std::uintptr_t> closed;
};

TEST(HandleTable, tokens_are_issued_once_and_never_reused) {
  const auto port = std::make_shared<RecordingPort>();
  const auto table = HandleTable::create(port);
  EXPECT_EQ(table->register_handle(fake_handle(11)), 1u);
  EXPECT_EQ(table->register_handle(fake_handle(12)), 2u);
  table->close_token(1);
  EXPECT_EQ(port->closed, (std::vector<std::uintptr_t>{11}));
  EXPECT_EQ(table->register_handle(fake_handle(13)), 3u);
  int calls = 0;
  EXPECT_EQ(table->with_handle(1, [&](win::HANDLE) { return ++calls; }).error(), open_failure::refused);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(table->with_handle(2, [&](win::HANDLE h) { return reinterpret_cast<std::uintptr_t>(h); }), 12u);
  EXPECT_EQ(table->register_handle(nullptr).error(), open_failure::refused);
  EXPECT_EQ(table->register_handle(win::INVALID_HANDLE_VALUE).error(), open_failure::refused);
}

TEST(HandleTable, release_closes_the_newest_first) {
  const auto port = std::make_shared<RecordingPort>();
  {
    const auto table = HandleTable::create(port);
    for (std::uintptr_t h = 1; h <= 9; ++h) ASSERT_TRUE(table->register_handle(fake_handle(100 + h)));
    for (HandleToken t : {1, 3, 4, 6, 7, 8}) table->close_token(t);
    port->closed.clear();
  }
  EXPECT_EQ(port->closed, (std::vector<std::uintptr_t>{109, 105, 102}));
}

TEST(HandleTable, a_closed_table_refuses_and_closes_what_it_is_offered) {
  const auto port = std::make_shared<RecordingPort>();
  const auto table = HandleTable::create(port);
  ASSERT_TRUE(table->register_handle(fake_handle(1)));
  {
    auto lock = table->lock();
    table->close_table_locked();
  }
  EXPECT_EQ(table->with_handle(1, [](win::HANDLE) { return 0; }).error(), open_failure::refused);
  EXPECT_EQ(table->register_handle(fake_handle(2)).error(), open_failure::refused);
  EXPECT_EQ(port->closed, (std::vector<std::uintptr_t>{2}));
}

TEST(NativeOpens, child_opens_classify_the_platform_status) {
  struct Case {
    win::NTSTATUS status;
    std::uint8_t failure;
  };
  const Case cases[] = {
      {win::STATUS_OBJECT_NAME_NOT_FOUND, open_failure::not_found},
      {win::STATUS_OBJECT_PATH_NOT_FOUND, open_failure::not_found},
      {win::STATUS_SHARING_VIOLATION, open_failure::sharing_violation},
      {win::STATUS_NOT_A_DIRECTORY, open_failure::refused},
      {win::STATUS_OBJECT_TYPE_MISMATCH, open_failure::refused},
      {win::STATUS_ACCESS_DENIED, open_failure::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const auto port = std::make_shared<RecordingPort>();
    port->open_status = c.status;
    port->open_handle = nullptr;
    const auto table = HandleTable::create(port);
    const auto parent = table->register_handle(fake_handle(1));
    EXPECT_EQ(open_child_relative(*table, *parent, "a.txt", OpenMode::read).error(), c.failure);
    EXPECT_FALSE(table->closed());
  }
}

TEST(NativeOpens, a_success_without_a_handle_closes_the_table) {
  const auto port = std::make_shared<RecordingPort>();
  port->open_handle = nullptr;
  const auto table = HandleTable::create(port);
  const auto parent = table->register_handle(fake_handle(1));
  EXPECT_EQ(open_child_relative(*table, *parent, "a.txt", OpenMode::read).error(), open_failure::refused);
  EXPECT_TRUE(table->closed());

  const auto pending_port = std::make_shared<RecordingPort>();
  pending_port->open_status = win::STATUS_PENDING;
  pending_port->wait_status = win::STATUS_INVALID_HANDLE;
  const auto pending_table = HandleTable::create(pending_port);
  const auto folder = pending_table->register_handle(fake_handle(1));
  EXPECT_EQ(open_child_relative(*pending_table, *folder, "a.txt", OpenMode::read).error(), open_failure::refused);
  EXPECT_TRUE(pending_table->closed());
}

TEST(NativeOpens, child_names_up_to_the_unicode_string_limit_reach_the_platform) {
  const auto port = std::make_shared<RecordingPort>();
  const auto table = HandleTable::create(port);
  const auto parent = table->register_handle(fake_handle(1));
  EXPECT_EQ(open_child_relative(*table, *parent, std::string(32767, 'a'), OpenMode::write), 2u);
  EXPECT_EQ(open_child_relative(*table, *parent, std::string(32768, 'a'), OpenMode::write).error(),
            open_failure::refused);
  EXPECT_EQ(port->opens, 1);
  EXPECT_EQ(open_child_relative(*table, 99, "a", OpenMode::read).error(), open_failure::refused);
  EXPECT_EQ(port->opens, 1);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
