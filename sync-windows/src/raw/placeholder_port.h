#pragma once

// The lowest interface under placeholder creation, conversion and parent
// resolution: eight raw calls, each a thin pass-through that adds no policy;
// and the per-connection table that keeps every native handle the
// placeholder service opened behind a 64-bit token.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "raw/api/cloud_files.h"
#include "raw/api/files.h"
#include "raw/api/native.h"

namespace velmora::windows {

// One relative native open. The platform structures point into the record,
// so it stays at one place in memory for the call.
struct NativeOpenRequest {
  NativeOpenRequest(std::u16string relative_name, win::HANDLE parent, win::ACCESS_MASK access, win::ULONG share);
  NativeOpenRequest(const NativeOpenRequest&) = delete;
  NativeOpenRequest& operator=(const NativeOpenRequest&) = delete;

  std::u16string name;
  win::UNICODE_STRING unicode{};
  win::OBJECT_ATTRIBUTES attributes{};
  win::IO_STATUS_BLOCK io_status{};
  win::HANDLE handle = nullptr;
  win::ACCESS_MASK desired_access = 0;
  win::ULONG file_attributes = win::FILE_ATTRIBUTE_NORMAL;
  win::ULONG share_access = 0;
  win::ULONG create_disposition = win::FILE_OPEN;
  // No recall, the reparse point itself, folders too, synchronous.
  win::ULONG create_options = win::FILE_OPEN_NO_RECALL | win::FILE_OPEN_REPARSE_POINT | win::FILE_OPEN_FOR_BACKUP_INTENT |
                              win::FILE_SYNCHRONOUS_IO_NONALERT;
};

struct DeviceControlRequest {
  win::HANDLE handle = nullptr;
  void* input = nullptr;
  void* output = nullptr;
  win::DWORD* bytes_returned = nullptr;
  win::OVERLAPPED* overlapped = nullptr;
  win::DWORD control_code = 0;
  win::DWORD input_size = 0;
  win::DWORD output_size = 0;
};

class PlaceholderPort {
 public:
  virtual ~PlaceholderPort() = default;
  virtual win::NTSTATUS nt_create_file(NativeOpenRequest& request) = 0;
  virtual win::NTSTATUS wait_for_handle(NativeOpenRequest& request) = 0;
  // The thread's last error when the call failed.
  virtual std::expected<void, win::DWORD> get_file_information(win::HANDLE handle, win::FILE_INFO_BY_HANDLE_CLASS info_class,
                                                               void* buffer, win::DWORD size) = 0;
  virtual std::expected<void, win::DWORD> device_io_control(DeviceControlRequest& request) = 0;
  virtual win::DWORD get_final_path_name(win::HANDLE handle, char16_t* buffer, std::size_t length) = 0;
  // Nothing when the Cloud Files table is absent.
  virtual std::optional<win::HRESULT> create_placeholders(const char16_t* base, win::CF_PLACEHOLDER_CREATE_INFO* array,
                                                          win::DWORD count, win::DWORD flags, win::DWORD* processed) = 0;
  // Nothing when the table is absent or the identity is not 1..4096 bytes.
  virtual std::optional<win::HRESULT> convert_to_placeholder(win::HANDLE handle, std::span<const std::uint8_t> identity,
                                                             win::USN* usn) = 0;
  virtual void close_handle(win::HANDLE handle) = 0;
};

std::shared_ptr<PlaceholderPort> windows_placeholder_port();

using HandleToken = std::uint64_t;

// Why an open or a token operation failed.
namespace open_failure {
inline constexpr std::uint8_t not_found = 0;
inline constexpr std::uint8_t other = 1;
inline constexpr std::uint8_t sharing_violation = 2;
inline constexpr std::uint8_t refused = 3;
}  // namespace open_failure

// Native handles of one connection behind tokens. Every handle in the table
// is owned by it and closed exactly once. Token operations hold the table
// lock across their native calls, so a connection's handle work runs one
// call at a time.
class HandleTable {
 public:
  static std::shared_ptr<HandleTable> create(std::shared_ptr<PlaceholderPort> port);
  // Closes what is left, newest token first: an item opened under a folder
  // goes before that folder.
  ~HandleTable();
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  std::expected<HandleToken, std::uint8_t> register_handle(win::HANDLE handle);
  void close_token(HandleToken token);

  // Runs `call(handle)` under the table lock; failure 3 for an unknown token
  // or a closed table, without a native call.
  template <class Call>
  auto with_handle(HandleToken token, Call&& call) -> std::expected<decltype(call(win::HANDLE{})), std::uint8_t> {
    const std::lock_guard lock(mutex_);
    const auto handle = lookup_locked(token);
    if (!handle) return std::unexpected(open_failure::refused);
    return call(*handle);
  }

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  std::optional<win::HANDLE> lookup_locked(HandleToken token) const;
  std::expected<HandleToken, std::uint8_t> register_locked(win::HANDLE handle);
  // A platform open that claimed success without a usable handle: nothing
  // this table owns can be trusted any more.
  void close_table_locked();
  bool closed() const;

  PlaceholderPort& port() { return *port_; }

 private:
  explicit HandleTable(std::shared_ptr<PlaceholderPort> port) : port_(std::move(port)) {}

  std::shared_ptr<PlaceholderPort> port_;
  mutable std::mutex mutex_;
  std::unordered_map<HandleToken, win::HANDLE> handles_;
  std::uint64_t next_token_ = 1;
  std::uint64_t failure_marker_ = 0;
  bool closed_ = false;
};

}  // namespace velmora::windows
