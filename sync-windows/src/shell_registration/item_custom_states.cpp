#include "shell_registration/item_custom_states.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "path_text.h"
#include "placeholders/native_diagnostics.h"
#include "preservation/reveal.h"
#include "raw/owned_file_handle.h"
#include "raw/runtime_apartment.h"
#include "shell_registration/shell_registration.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

constexpr auto poll_pause = std::chrono::milliseconds(20);
constexpr std::u16string_view custom_states_property = u"System.StorageProviderCustomStates";

MarkerRefused refused(ShellMarkerStage stage) { return {stage}; }
MarkerFailed failed(win::HRESULT result, ShellMarkerStage stage) { return {result, stage}; }

template <class T, void (*Release)(T)>
class Held {
 public:
  Held() = default;
  ~Held() {
    if (value_ != nullptr) Release(value_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  T* out() { return &value_; }
  T get() const { return value_; }

 private:
  T value_ = nullptr;
};

using HeldFile = Held<win::IStorageFile, win::StorageFile_Release>;
using HeldAccess = Held<win::IStorageItemHandleAccess, win::StorageItemHandleAccess_Release>;
using HeldProperty = Held<win::IStorageProviderItemProperty, win::StorageProviderItemProperty_Release>;
using HeldAction = Held<win::IAsyncAction, win::AsyncAction_Release>;
using HeldFileLookup = Held<win::IAsyncFileOperation, win::AsyncFileOperation_Release>;
using HeldShellItem = Held<win::IShellItem2, win::ShellItem_Release>;
using HeldStore = Held<win::IPropertyStore, win::PropertyStore_Release>;

void free_task_memory(win::LPWSTR text) { win::CoTaskMemFree(text); }
using HeldTaskText = Held<win::LPWSTR, free_task_memory>;

std::u16string terminated(std::u16string_view text) { return std::u16string(text); }

// The file behind a path, awaited to its result.
std::expected<void, win::HRESULT> storage_file_from_path(std::u16string_view path, HeldFile& file) {
  HeldFileLookup lookup;
  const std::u16string text = terminated(path);
  if (const win::HRESULT hr = win::StorageFile_GetFileFromPathAsync(text.c_str(), lookup.out()); hr < 0)
    return std::unexpected(hr);
  while (win::AsyncFileOperation_Status(lookup.get()) == win::AsyncStatus_Started) std::this_thread::sleep_for(poll_pause);
  if (const win::HRESULT hr = win::AsyncFileOperation_GetResults(lookup.get(), file.out()); hr < 0)
    return std::unexpected(hr);
  return {};
}

std::expected<OwnedHandle, win::HRESULT> attribute_handle(const HeldFile& file) {
  HeldAccess access;
  if (const win::HRESULT hr = win::StorageFile_QueryHandleAccess(file.get(), access.out()); hr < 0)
    return std::unexpected(hr);
  if (access.get() == nullptr) return std::unexpected(win::E_POINTER);
  win::HANDLE handle = nullptr;
  const win::HRESULT hr =
      win::StorageItemHandleAccess_Create(access.get(), win::HAO_READ_ATTRIBUTES,
                                          win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                                          win::HAO_NO_OPTIONS, nullptr, &handle);
  if (hr < 0) return std::unexpected(hr);
  return OwnedHandle(handle);
}

// The handle still names the snapshot's file and the snapshot is current.
bool names_the_file(MarkerSnapshot snapshot, win::HANDLE handle) {
  const auto same = snapshot.source.handle_matches_file(handle);
  return same && *same;
}

std::optional<MarkerRefused> proof_refusal(win::HANDLE handle, MarkerSnapshot snapshot, bool second_pass) {
  if (!names_the_file(snapshot, handle)) return refused(ShellMarkerStage::storage_file_identity);
  if (!snapshot_still_current(snapshot, second_pass)) return refused(ShellMarkerStage::protected_source);
  return std::nullopt;
}

// One slot: the completion handler sends the status, the waiter takes it.
struct StatusSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<win::AsyncStatus> status;
};

void on_completed(void* context, win::IAsyncAction, win::AsyncStatus status) {
  auto* slot = static_cast<StatusSlot*>(context);
  std::lock_guard lock(slot->mu);
  slot->status = status;
  slot->cv.notify_all();
}

std::expected<void, ShellMarkerOutcome> action_outcome(win::IAsyncAction action, win::AsyncStatus status) {
  if (const win::HRESULT hr = win::AsyncAction_GetResults(action); hr < 0)
    return std::unexpected(failed(hr, ShellMarkerStage::await_set_async));
  if (status != win::AsyncStatus_Completed) return std::unexpected(refused(ShellMarkerStage::await_set_async));
  return {};
}

bool lies_under(std::string_view item, std::string_view root) {
  const auto root_parts = path_components(root);
  const auto item_parts = path_components(item);
  if (item_parts.size() < root_parts.size()) return false;
  return std::equal(root_parts.begin(), root_parts.end(), item_parts.begin());
}

// The write of the list and its shell notice.
ShellMarkerOutcome write_and_notify(const std::u16string& display, bool apply, const std::u16string& icon,
                                    MarkerSnapshot snapshot, MarkerFlags flags, bool second_pass) {
  const ShellMarkerOutcome written = write_item_custom_states(display, apply, icon, snapshot, flags, second_pass);
  if (!std::holds_alternative<MarkerDone>(written)) return written;
  if (!std::get<MarkerDone>(written).flag) return MarkerDone{false};
  if (!second_pass && !flags.go_on()) return MarkerDone{false};
  notify_item_updated(display);
  return MarkerDone{true};
}

ShellMarkerOutcome clear_with_usn_check(const std::u16string& display, const std::u16string& icon,
                                        MarkerSnapshot snapshot, MarkerFlags flags, std::int64_t before) {
  const auto after = snapshot.source.current_usn(true);
  if (!after) return refused(ShellMarkerStage::source_revalidation);
  if (*after == before) return MarkerDone{false};
  // The write itself moved the USN: once more, and then it must stay.
  if (!flags.go_on()) return MarkerDone{false};
  const ShellMarkerOutcome again = write_and_notify(display, false, icon, snapshot, flags, true);
  if (!std::holds_alternative<MarkerDone>(again) || !std::get<MarkerDone>(again).flag) return again;
  const auto settled = snapshot.source.current_usn(true);
  if (!settled || *settled != *after) return refused(ShellMarkerStage::idempotence_check);
  return MarkerDone{false};
}

}  // namespace

std::string_view word(ShellMarkerStage stage) noexcept {
  switch (stage) {
    case ShellMarkerStage::protected_source: return "protected_source";
    case ShellMarkerStage::root_definition: return "root_definition";
    case ShellMarkerStage::com_apartment: return "com_apartment";
    case ShellMarkerStage::storage_file: return "storage_file";
    case ShellMarkerStage::storage_file_identity: return "storage_file_identity";
    case ShellMarkerStage::property_item: return "property_item";
    case ShellMarkerStage::set_async: return "set_async";
    case ShellMarkerStage::await_set_async: return "await_set_async";
    case ShellMarkerStage::source_revalidation: return "source_revalidation";
    case ShellMarkerStage::shell_notification: return "shell_notification";
    case ShellMarkerStage::idempotence_check: return "idempotence_check";
    case ShellMarkerStage::owned_worker: return "owned_worker";
  }
  return "";
}

std::expected<std::u16string, StockIconFailure> stock_error_icon_resource() {
  win::SHSTOCKICONINFO info{};
  info.cbSize = sizeof(info);
  if (const win::HRESULT hr = win::SHGetStockIconInfo(win::SIID_ERROR, win::SHGSI_NONE, &info); hr < 0)
    return std::unexpected(StockIconFailure{false, hr});
  const auto path = units_to_terminator(info.szPath, win::MAX_PATH);
  if (!path || !utf8_from_utf16(*path)) return std::unexpected(StockIconFailure{true, 0});
  std::u16string text(*path);
  text += u",";
  for (char c : std::to_string(info.iIcon)) text.push_back(static_cast<char16_t>(c));
  return text;
}

std::expected<win::IStorageProviderItemProperty, win::HRESULT> new_item_property(std::int32_t id,
                                                                               std::u16string_view value,
                                                                               std::u16string_view icon) {
  HeldProperty property;
  if (const win::HRESULT hr = win::StorageProviderItemProperty_Activate(property.out()); hr < 0)
    return std::unexpected(hr);
  const std::u16string v = terminated(value);
  const std::u16string i = terminated(icon);
  if (const win::HRESULT hr = win::StorageProviderItemProperty_put_Id(property.get(), id); hr < 0)
    return std::unexpected(hr);
  if (const win::HRESULT hr = win::StorageProviderItemProperty_put_Value(property.get(), v.c_str()); hr < 0)
    return std::unexpected(hr);
  if (const win::HRESULT hr = win::StorageProviderItemProperty_put_IconResource(property.get(), i.c_str()); hr < 0)
    return std::unexpected(hr);
  return std::exchange(*property.out(), nullptr);
}

void notify_item_updated_text(std::string_view path) {
  if (auto units = utf16_from_utf8(path)) notify_item_updated(std::move(*units));
}

std::expected<void, IdentityFailure> snapshot_still_current(MarkerSnapshot snapshot, bool second_pass) {
  const bool recorded = snapshot.kind == MarkerSnapshotKind::recorded;
  auto fresh = recorded && !second_pass ? snapshot.source.revalidate_reporting() : snapshot.source.revalidate(true);
  if (!fresh) return std::unexpected(fresh.error().failure);
  if (recorded && !fresh->usn) return std::unexpected(IdentityFailure::mismatch);
  return {};
}

std::expected<void, ShellMarkerOutcome> wait_for_async_action(win::IAsyncAction action) {
  StatusSlot slot;
  if (win::AsyncAction_put_Completed(action, on_completed, &slot) >= 0) {
    std::unique_lock lock(slot.mu);
    slot.cv.wait(lock, [&] { return slot.status.has_value(); });
    return action_outcome(action, *slot.status);
  }
  // No handler: ask for the status until the action has ended.
  bool cancelled = false;
  for (;;) {
    win::AsyncStatus status = win::AsyncStatus_Started;
    if (win::AsyncAction_get_Status(action, &status) < 0) {
      if (!cancelled) (void)win::AsyncAction_Cancel(action);
      cancelled = true;
    } else if (status != win::AsyncStatus_Started) {
      return action_outcome(action, status);
    }
    std::this_thread::sleep_for(poll_pause);
  }
}

CustomStatesReadback custom_states_are_empty(std::u16string_view item_path, MarkerSnapshot snapshot,
                                             MarkerFlags flags, bool second_pass) {
  HeldShellItem item;
  const std::u16string path = terminated(item_path);
  if (win::SHCreateItemFromParsingName(path.c_str(), nullptr, item.out()) < 0 || item.get() == nullptr)
    return ReadbackUnknown{};
  HeldTaskText name;
  if (win::ShellItem_GetDisplayName(item.get(), win::SIGDN_FILESYSPATH, name.out()) < 0 || name.get() == nullptr)
    return ReadbackUnknown{};
  OwnedHandle handle(win::CreateFileW(name.get(), win::FILE_READ_ATTRIBUTES,
                                      win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE, nullptr,
                                      win::OPEN_EXISTING,
                                      win::FILE_FLAG_OPEN_REPARSE_POINT | win::FILE_FLAG_OPEN_NO_RECALL, nullptr));
  if (handle.get() == nullptr || handle.get() == win::INVALID_HANDLE_VALUE) return ReadbackUnknown{};
  const auto checked = [&]() -> std::optional<CustomStatesReadback> {
    if (!names_the_file(snapshot, handle.get())) return refused(ShellMarkerStage::storage_file_identity);
    if (!flags.go_on()) return ReadbackKnown{false};
    if (!snapshot_still_current(snapshot, second_pass)) return refused(ShellMarkerStage::protected_source);
    return std::nullopt;
  };
  if (auto stop = checked()) return *stop;
  HeldStore store;
  win::PROPERTYKEY key{};
  win::PROPVARIANT value{};
  const std::u16string property(custom_states_property);
  if (win::ShellItem_GetPropertyStore(item.get(), win::GPS_EXTRINSICPROPERTIESONLY, store.out()) < 0 ||
      win::PSGetPropertyKeyFromName(property.c_str(), &key) < 0 ||
      win::PropertyStore_GetValue(store.get(), &key, &value) < 0)
    return ReadbackUnknown{};
  const bool empty = value.vt == win::VT_EMPTY;
  (void)win::PropVariantClear(&value);
  if (auto stop = checked()) return *stop;
  return ReadbackKnown{empty};
}

ShellMarkerOutcome write_item_custom_states(std::u16string_view item_path, bool apply, std::u16string_view icon,
                                           MarkerSnapshot snapshot, MarkerFlags flags, bool second_pass) {
  HeldFile file;
  if (auto found = storage_file_from_path(item_path, file); !found)
    return failed(found.error(), ShellMarkerStage::storage_file);
  auto handle = attribute_handle(file);
  if (!handle) return failed(handle.error(), ShellMarkerStage::storage_file);
  if (!names_the_file(snapshot, handle->get())) return refused(ShellMarkerStage::storage_file_identity);
  if (!flags.go_on()) return MarkerDone{false};
  if (!snapshot_still_current(snapshot, second_pass)) return refused(ShellMarkerStage::protected_source);
  HeldProperty property;
  std::vector<win::IStorageProviderItemProperty> list;
  if (!apply) {
    const auto readback = custom_states_are_empty(item_path, snapshot, flags, second_pass);
    if (const auto* known = std::get_if<ReadbackKnown>(&readback); known && known->empty) return MarkerDone{true};
  } else {
    auto built = new_item_property(upload_issue_state_id, upload_issue_text, icon);
    if (!built) return failed(built.error(), ShellMarkerStage::property_item);
    *property.out() = *built;
    list.push_back(property.get());
  }
  if (!flags.go_on()) return MarkerDone{false};
  if (auto stop = proof_refusal(handle->get(), snapshot, second_pass)) return *stop;
  HeldAction action;
  if (const win::HRESULT hr = win::StorageProviderItemProperties_SetAsync(
          file.get(), list.data(), static_cast<win::UINT>(list.size()), action.out());
      hr < 0)
    return failed(hr, ShellMarkerStage::set_async);
  if (auto waited = wait_for_async_action(action.get()); !waited) return waited.error();
  return MarkerDone{true};
}

ShellMarkerOutcome update_upload_shell_marker(MarkerSnapshot snapshot, std::string_view sync_root_folder,
                                              const RegistrationTag& tag, bool apply, MarkerFlags flags) {
  if (!flags.go_on()) return MarkerDone{false};
  if (apply != (snapshot.kind == MarkerSnapshotKind::just_found)) return refused(ShellMarkerStage::protected_source);
  if (auto verified = verify_shell_sync_root_folder(sync_root_folder, tag); !verified)
    return failed(verified.error(), ShellMarkerStage::root_definition);
  if (!flags.go_on()) return MarkerDone{false};
  const bool recorded = snapshot.kind == MarkerSnapshotKind::recorded;
  const auto current = snapshot.source.current_final_path(!recorded);
  if (!current) return refused(ShellMarkerStage::protected_source);
  const auto display = shell_display_path(*current);
  if (!display) return refused(ShellMarkerStage::protected_source);
  const auto display_text = utf8_from_utf16(*display);
  if (!display_text || !lies_under(*display_text, strip_verbatim_prefix(sync_root_folder)))
    return refused(ShellMarkerStage::protected_source);
  std::int64_t before = 0;
  if (!apply) {
    const auto usn = snapshot.source.current_usn(false);
    if (!usn) return refused(ShellMarkerStage::protected_source);
    before = *usn;
  }
  const RuntimeApartment apartment;
  if (apartment.result() < 0) return failed(apartment.result(), ShellMarkerStage::com_apartment);
  const auto icon = stock_error_icon_resource();
  if (!icon) {
    return icon.error().invalid_text ? ShellMarkerOutcome(refused(ShellMarkerStage::property_item))
                                     : ShellMarkerOutcome(failed(icon.error().result, ShellMarkerStage::property_item));
  }
  if (!flags.go_on()) return MarkerDone{false};
  const ShellMarkerOutcome written = write_and_notify(*display, apply, *icon, snapshot, flags, false);
  if (!std::holds_alternative<MarkerDone>(written) || !std::get<MarkerDone>(written).flag) return written;
  if (apply) return MarkerDone{true};
  return clear_with_usn_check(*display, *icon, snapshot, flags, before);
}

}  // namespace velmora::windows
