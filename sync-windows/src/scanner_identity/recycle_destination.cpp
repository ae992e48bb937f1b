#include "scanner_identity/recycle_destination.h"

#include <algorithm>

#include "path_text.h"
#include "raw/api/files.h"
#include "raw/api/security.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

using Failure = std::unexpected<IdentityFailure>;

constexpr win::DWORD recycle_folder_flags =
    win::FILE_FLAG_BACKUP_SEMANTICS | win::FILE_FLAG_OPEN_REPARSE_POINT | win::FILE_FLAG_OPEN_NO_RECALL;
constexpr std::u16string_view recycle_bin_name = u"$Recycle.Bin";

std::expected<OwnedHandle, IdentityFailure> open_recycle_folder(std::string_view path) {
  const auto wide = utf16_from_utf8(path);
  if (!wide) return Failure(IdentityFailure::mismatch);
  const win::HANDLE handle =
      win::CreateFileW(wide->c_str(), win::READ_CONTROL | win::FILE_READ_ATTRIBUTES | win::FILE_READ_DATA,
                       win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr, win::OPEN_EXISTING, recycle_folder_flags,
                       nullptr);
  if (handle == nullptr || handle == win::INVALID_HANDLE_VALUE)
    return Failure(identity_failure_of_hresult(win::HRESULT_FROM_WIN32(win::GetLastError())));
  return OwnedHandle(handle);
}

std::expected<ProvenRecycleFolder, IdentityFailure> hold_folder(std::string_view path) {
  auto handle = open_recycle_folder(path);
  if (!handle) return Failure(handle.error());
  auto identity = query_file_identity_default(handle->get(), true, false, nullptr);
  if (!identity) return Failure(identity.error());
  auto components = final_path_of_handle(handle->get());
  if (!components) return Failure(IdentityFailure::mismatch);
  return ProvenRecycleFolder{std::move(*identity), std::move(*handle), std::move(*components)};
}

// The "\\?\Volume{…}\" prefix of the root's volume.
std::expected<std::string, IdentityFailure> volume_root_of(win::HANDLE root) {
  std::u16string buffer(4096, u'\0');
  const win::DWORD count = win::GetFinalPathNameByHandleW(root, buffer.data(), 4096, win::VOLUME_NAME_GUID);
  if (count == 0 || count >= 4096) return Failure(IdentityFailure::mismatch);
  const auto text = utf8_from_utf16(std::u16string_view(buffer.data(), count));
  if (!text || text->size() < 11 || !text->starts_with("\\\\?\\Volume{")) return Failure(IdentityFailure::mismatch);
  const std::size_t end = text->find("}\\", 11);
  if (end == std::string::npos) return Failure(IdentityFailure::mismatch);
  return text->substr(0, end + 2);
}

bool is_folder_key(const core::PlatformKey& key) {
  return core::check_platform_key(key.view()) == core::PlatformKeyKind::folder;
}

bool destination_same_volume(const core::PlatformKey& a, const core::PlatformKey& b) {
  return std::equal(a.view().begin() + 8, a.view().begin() + 16, b.view().begin() + 8);
}

std::expected<void, IdentityFailure> recheck_folder(const ProvenRecycleFolder& folder, const FileIdentity& root) {
  auto fresh = query_file_identity_default(folder.handle.get(), true, false, nullptr);
  if (!fresh) return Failure(fresh.error());
  const auto components = final_path_of_handle(folder.handle.get());
  if (fresh->key != folder.identity.key || fresh->created != folder.identity.created || !is_folder_key(fresh->key) ||
      fresh->placeholder || !destination_same_volume(fresh->key, root.key) || !components ||
      !components_equal(*components, folder.components))
    return Failure(IdentityFailure::mismatch);
  return {};
}

bool unchanged_folder(const ProvenRecycleFolder& folder, win::HANDLE root_handle) {
  const auto fresh = query_file_identity_default(folder.handle.get(), true, true, root_handle);
  const auto components = final_path_of_handle(folder.handle.get());
  return fresh && fresh->key == folder.identity.key && fresh->created == folder.identity.created && components &&
         components_equal(*components, folder.components);
}

std::string last_name(std::string_view path) {
  const std::size_t at = path.rfind('\\');
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

}  // namespace

bool PreparedRecycleTable::put(std::uint64_t request_id, std::shared_ptr<RecycleDestination> destination) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  entries_[request_id] = std::move(destination);
  return true;
}

std::shared_ptr<RecycleDestination> PreparedRecycleTable::find(std::uint64_t request_id) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(request_id);
  return it == entries_.end() ? nullptr : it->second;
}

bool PreparedRecycleTable::remove_registered(std::uint64_t request_id) {
  std::shared_ptr<RecycleDestination> removed;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(request_id);
    if (it == entries_.end() || !it->second->registration || it->second->registration->request_id != request_id ||
        it->second->registration->connection != this)
      return false;
    removed = std::move(it->second);
    entries_.erase(it);
  }
  return true;  // the destination is released here, outside the lock
}

void PreparedRecycleTable::close() {
  std::map<std::uint64_t, std::shared_ptr<RecycleDestination>> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(entries_);
}

std::size_t PreparedRecycleTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool valid_recycle_name(std::u16string_view name) {
  if (name.empty() || name.size() > 255 || name == u"." || name == u"..") return false;
  if (name.back() == u' ' || name.back() == u'.') return false;
  return std::none_of(name.begin(), name.end(), [](char16_t c) {
    return c < 0x20 || std::u16string_view(u"\"*/:<>?|").find(c) != std::u16string_view::npos;
  });
}

std::expected<std::string, IdentityFailure> process_user_sid_text() {
  win::HANDLE raw_token = nullptr;
  if (win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY, &raw_token) == win::FALSE)
    return Failure(IdentityFailure::access_denied);
  const OwnedHandle token(raw_token);
  win::DWORD size = 0;
  (void)win::GetTokenInformation(token.get(), win::TokenUser, nullptr, 0, &size);
  if (size < 16 || size > 65536) return Failure(IdentityFailure::mismatch);
  std::vector<std::uint64_t> buffer((size + 7) / 8, 0);
  if (win::GetTokenInformation(token.get(), win::TokenUser, buffer.data(), static_cast<win::DWORD>(buffer.size() * 8),
                               &size) == win::FALSE)
    return Failure(IdentityFailure::access_denied);
  const auto* user = reinterpret_cast<const win::TOKEN_USER*>(buffer.data());
  win::LPWSTR text = nullptr;
  if (win::ConvertSidToStringSidW(user->User.Sid, &text) == win::FALSE || text == nullptr)
    return Failure(IdentityFailure::mismatch);
  const auto units = units_to_terminator(text, 65536);
  std::optional<std::string> converted = units ? utf8_from_utf16(*units) : std::nullopt;
  win::LocalFree(text);
  if (!converted) return Failure(IdentityFailure::mismatch);
  return *converted;
}

std::expected<void, IdentityFailure> owner_sid_matches(win::HANDLE handle, std::string_view sid) {
  win::PSID owner = nullptr;
  win::PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (win::GetSecurityInfo(handle, win::SE_FILE_OBJECT, win::OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                           nullptr, &descriptor) != win::ERROR_SUCCESS) {
    if (descriptor) win::LocalFree(descriptor);
    return Failure(IdentityFailure::mismatch);
  }
  win::LPWSTR text = nullptr;
  const bool converted = owner != nullptr && win::ConvertSidToStringSidW(owner, &text) != win::FALSE && text;
  std::optional<std::string> owner_text;
  if (converted) {
    if (const auto units = units_to_terminator(text, 65536)) owner_text = utf8_from_utf16(*units);
    win::LocalFree(text);
  }
  win::LocalFree(descriptor);
  if (!owner_text || *owner_text != sid) return Failure(IdentityFailure::mismatch);
  return {};
}

std::expected<void, IdentityFailure> ensure_path_absent(std::string_view path) {
  const auto wide = utf16_from_utf8(path);
  if (!wide) return Failure(IdentityFailure::access_denied);
  const win::HANDLE handle =
      win::CreateFileW(wide->c_str(), win::FILE_READ_ATTRIBUTES,
                       win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE, nullptr,
                       win::OPEN_EXISTING, recycle_folder_flags, nullptr);
  if (handle != nullptr && handle != win::INVALID_HANDLE_VALUE) {
    close_handle(handle);
    return Failure(IdentityFailure::mismatch);
  }
  if (win::GetLastError() == win::ERROR_FILE_NOT_FOUND) return {};
  return Failure(IdentityFailure::access_denied);
}

std::expected<RecycleDestination, IdentityFailure> prepare_recycle_destination(const SourceChain& source,
                                                                               std::u16string_view target) {
  auto sid = process_user_sid_text();
  if (!sid) return Failure(sid.error());
  if (!utf8_from_utf16(target)) return Failure(IdentityFailure::mismatch);
  const auto parts = split_at_backslashes(target);
  if (target.size() > 4096 || parts.size() != 4 || !parts[0].empty() ||
      !equal_ignoring_ascii_case(std::u16string_view(parts[1]), recycle_bin_name) ||
      utf8_from_utf16(parts[2]) != *sid || !valid_recycle_name(parts[3]))
    return Failure(IdentityFailure::containment);

  auto volume_root = volume_root_of(source.source.root_handle.get());
  if (!volume_root) return Failure(volume_root.error());
  const std::string bin_path = *volume_root + "$Recycle.Bin";
  const std::string user_path = bin_path + "\\" + *sid;
  auto bin = hold_folder(bin_path);
  if (!bin) return Failure(bin.error());
  auto user = hold_folder(user_path);
  if (!user) return Failure(user.error());
  // Both folders sit at the top of a volume: "\\?\C:", "$Recycle.Bin", SID.
  if (bin->components.size() != 2 ||
      !equal_ignoring_ascii_case(std::string_view(bin->components[1]), std::string_view("$Recycle.Bin")) ||
      user->components.size() != 3 || user->components[2] != *sid)
    return Failure(IdentityFailure::containment);

  RecycleDestination destination;
  auto root_handle = duplicate_handle(source.source.root_handle.get());
  if (!root_handle) return Failure(root_handle.error());
  auto item_handle = duplicate_handle(source.source.handle.get());
  if (!item_handle) return Failure(item_handle.error());
  for (const OpenedSource& ancestor : source.ancestors) {
    auto held = duplicate_handle(ancestor.handle.get());
    if (!held) return Failure(held.error());
    destination.ancestor_handles.push_back(std::move(*held));
  }
  auto root = query_file_identity_default(root_handle->get(), false, false, nullptr);
  if (!root) return Failure(root.error());
  destination.item_handle = std::move(*item_handle);
  destination.root_identity = std::move(*root);
  destination.recycle_bin = std::move(*bin);
  destination.user_folder = std::move(*user);
  destination.target_path = user_path + "\\" + *utf8_from_utf16(parts[3]);
  destination.user_sid = std::move(*sid);
  destination.root_handle = std::move(*root_handle);
  if (auto valid = revalidate_recycle_destination(destination); !valid) return Failure(valid.error());
  return destination;
}

std::expected<void, IdentityFailure> revalidate_recycle_destination(const RecycleDestination& destination) {
  auto root = query_file_identity_default(destination.root_handle.get(), false, false, nullptr);
  if (!root) return Failure(root.error());
  if (root->key != destination.root_identity.key || root->created != destination.root_identity.created ||
      root->placeholder != destination.root_identity.placeholder)
    return Failure(IdentityFailure::mismatch);
  if (auto checked = recheck_folder(destination.recycle_bin, *root); !checked) return checked;
  if (auto checked = recheck_folder(destination.user_folder, *root); !checked) return checked;
  if (!components_direct_child(destination.recycle_bin.components, destination.user_folder.components))
    return Failure(IdentityFailure::containment);
  auto sid = process_user_sid_text();
  if (!sid) return Failure(sid.error());
  if (*sid != destination.user_sid) return Failure(IdentityFailure::mismatch);
  if (auto owned = owner_sid_matches(destination.user_folder.handle.get(), destination.user_sid); !owned) return owned;
  return ensure_path_absent(destination.target_path);
}

std::expected<RecycleDestination, IdentityFailure> clone_recycle_destination(const RecycleDestination& destination) {
  auto copy_handle = [](const OwnedHandle& handle) -> std::expected<OwnedHandle, IdentityFailure> {
    if (handle.get() == nullptr) return OwnedHandle();
    return duplicate_handle(handle.get());
  };
  RecycleDestination copy;
  auto item = copy_handle(destination.item_handle);
  auto bin = copy_handle(destination.recycle_bin.handle);
  auto user = copy_handle(destination.user_folder.handle);
  auto root = copy_handle(destination.root_handle);
  if (!item || !bin || !user || !root)
    return Failure(!item ? item.error() : !bin ? bin.error() : !user ? user.error() : root.error());
  for (const OwnedHandle& ancestor : destination.ancestor_handles) {
    auto held = copy_handle(ancestor);
    if (!held) return Failure(held.error());
    copy.ancestor_handles.push_back(std::move(*held));
  }
  copy.item_handle = std::move(*item);
  copy.root_identity = destination.root_identity;
  copy.recycle_bin = ProvenRecycleFolder{destination.recycle_bin.identity, std::move(*bin), destination.recycle_bin.components};
  copy.user_folder = ProvenRecycleFolder{destination.user_folder.identity, std::move(*user), destination.user_folder.components};
  copy.registration = destination.registration;
  copy.target_path = destination.target_path;
  copy.user_sid = destination.user_sid;
  copy.root_handle = std::move(*root);
  copy.connection = destination.connection;
  return copy;
}

void attach_recycle_connection(RecycleDestination& destination, const std::shared_ptr<PreparedRecycleTable>& table) {
  destination.connection = table;
}

void withdraw_recycle_destination(RecycleDestination& destination) {
  if (auto table = destination.connection.lock(); table && destination.registration)
    table->remove_registered(destination.registration->request_id);
  destination.connection.reset();
}

bool recycle_destination_holds_arrival(const RecycleDestination& destination, win::HANDLE item,
                                       const PathComponentList& components, std::int64_t created) {
  PathComponentList expected = destination.user_folder.components;
  expected.push_back(last_name(destination.target_path));
  if (components.size() != expected.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (!equal_ignoring_ascii_case(std::string_view(components[i]), std::string_view(expected[i]))) return false;
  if (!unchanged_folder(destination.recycle_bin, destination.root_handle.get()) ||
      !unchanged_folder(destination.user_folder, destination.root_handle.get()))
    return false;
  win::FILE_BASIC_INFO basic{};
  if (win::GetFileInformationByHandleEx(item, win::FileBasicInfo, &basic, sizeof(basic)) == win::FALSE) return false;
  return basic.CreationTime.QuadPart >= 0 && basic.CreationTime.QuadPart == created;
}

void close_recycle_item_handles(RecycleDestination& destination) {
  destination.item_handle.reset();
  destination.ancestor_handles.clear();
}

}  // namespace velmora::windows
