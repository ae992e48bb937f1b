#include "raw/placeholder_port.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "broken_invariant.h"
#include "raw/cloud_filter_table.h"

namespace velmora::windows {

namespace {

class WindowsPlaceholderPort final : public PlaceholderPort {
 public:
  win::NTSTATUS nt_create_file(NativeOpenRequest& r) override {
    return win::NtCreateFile(&r.handle, r.desired_access, &r.attributes, &r.io_status, nullptr, r.file_attributes,
                             r.share_access, r.create_disposition, r.create_options, nullptr, 0);
  }

  win::NTSTATUS wait_for_handle(NativeOpenRequest& r) override {
    return win::NtWaitForSingleObject(r.handle, 0, nullptr);
  }

  std::expected<void, win::DWORD> get_file_information(win::HANDLE handle, win::FILE_INFO_BY_HANDLE_CLASS info_class,
                                                       void* buffer, win::DWORD size) override {
    if (win::GetFileInformationByHandleEx(handle, info_class, buffer, size) == win::FALSE)
      return std::unexpected(win::GetLastError());
    return {};
  }

  std::expected<void, win::DWORD> device_io_control(DeviceControlRequest& r) override {
    if (win::DeviceIoControl(r.handle, r.control_code, r.input, r.input_size, r.output, r.output_size,
                             r.bytes_returned, r.overlapped) == win::FALSE)
      return std::unexpected(win::GetLastError());
    return {};
  }

  win::DWORD get_final_path_name(win::HANDLE handle, char16_t* buffer, std::size_t length) override {
    ensure(length <= std::numeric_limits<win::DWORD>::max(), "final path buffer length fits 32 bits");
    return win::GetFinalPathNameByHandleW(handle, buffer, static_cast<win::DWORD>(length),
                                          win::FILE_NAME_NORMALIZED | win::VOLUME_NAME_DOS);
  }

  std::optional<win::HRESULT> create_placeholders(const char16_t* base, win::CF_PLACEHOLDER_CREATE_INFO* array,
                                                  win::DWORD count, win::DWORD flags, win::DWORD* processed) override {
    const CloudFilterTable* table = cloud_filter_table();
    if (table == nullptr) return std::nullopt;
    return table->CfCreatePlaceholders(base, array, count, flags, processed);
  }

  std::optional<win::HRESULT> convert_to_placeholder(win::HANDLE handle, std::span<const std::uint8_t> identity,
                                                     win::USN* usn) override {
    const CloudFilterTable* table = cloud_filter_table();
    if (table == nullptr || identity.empty() || identity.size() > 4096) return std::nullopt;
    return table->CfConvertToPlaceholder(handle, identity.data(), static_cast<win::DWORD>(identity.size()),
                                         win::CF_CONVERT_FLAG_MARK_IN_SYNC, usn, nullptr);
  }

  void close_handle(win::HANDLE handle) override { win::CloseHandle(handle); }
};

}  // namespace

NativeOpenRequest::NativeOpenRequest(std::u16string relative_name, win::HANDLE parent, win::ACCESS_MASK access,
                                     win::ULONG share)
    : name(std::move(relative_name)), desired_access(access), share_access(share) {
  const auto bytes = static_cast<win::USHORT>(name.size() * sizeof(char16_t));
  unicode.Length = bytes;
  unicode.MaximumLength = bytes;
  unicode.Buffer = name.data();
  attributes.Length = sizeof(win::OBJECT_ATTRIBUTES);
  attributes.RootDirectory = parent;
  attributes.ObjectName = &unicode;
  attributes.Attributes = win::OBJ_CASE_INSENSITIVE;
  attributes.SecurityDescriptor = nullptr;
  attributes.SecurityQualityOfService = nullptr;
}

std::shared_ptr<PlaceholderPort> windows_placeholder_port() { return std::make_shared<WindowsPlaceholderPort>(); }


std::shared_ptr<HandleTable> HandleTable::create(std::shared_ptr<PlaceholderPort> port) {
  return std::shared_ptr<HandleTable>(new HandleTable(std::move(port)));
}

HandleTable::~HandleTable() {
  std::vector<std::pair<HandleToken, win::HANDLE>> left(handles_.begin(), handles_.end());
  std::sort(left.begin(), left.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [token, handle] : left) port_->close_handle(handle);
}

std::expected<HandleToken, std::uint8_t> HandleTable::register_locked(win::HANDLE handle) {
  if (closed_ || !win::usable_handle(handle)) {
    if (win::usable_handle(handle)) port_->close_handle(handle);
    return std::unexpected(open_failure::refused);
  }
  const HandleToken token = next_token_;
  if (token == 0 || token == std::numeric_limits<HandleToken>::max() || handles_.contains(token)) {
    port_->close_handle(handle);
    return std::unexpected(open_failure::refused);
  }
  handles_.emplace(token, handle);
  ++next_token_;
  return token;
}

std::expected<HandleToken, std::uint8_t> HandleTable::register_handle(win::HANDLE handle) {
  const std::lock_guard lock(mutex_);
  return register_locked(handle);
}

void HandleTable::close_token(HandleToken token) {
  win::HANDLE handle = nullptr;
  {
    const std::lock_guard lock(mutex_);
    const auto it = handles_.find(token);
    if (it == handles_.end()) return;
    handle = it->second;
    handles_.erase(it);
  }
  port_->close_handle(handle);
}

std::optional<win::HANDLE> HandleTable::lookup_locked(HandleToken token) const {
  if (closed_) return std::nullopt;
  const auto it = handles_.find(token);
  if (it == handles_.end()) return std::nullopt;
  return it->second;
}

void HandleTable::close_table_locked() {
  failure_marker_ = 1;
  closed_ = true;
}

bool HandleTable::closed() const {
  const std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace velmora::windows
