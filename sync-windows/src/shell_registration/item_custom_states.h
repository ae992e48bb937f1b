#pragma once

// The two custom item states Explorer shows on items of the sync root, and
// the upload-issue marker: state 1 ("Sync issue") is written on the one file
// whose upload could not start and cleared from it again; state 2
// ("Download issue") is never stored, the custom-state handler answers it
// per path. Every step re-proves that the file is still the one the caller
// snapshotted, and the caller's two continuation flags can stop the work at
// each check.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "raw/api/item_properties.h"
#include "shell_registration/sync_root_id.h"
#include "scanner_identity/opened_source.h"

namespace velmora::windows {

inline constexpr std::int32_t upload_issue_state_id = 1;
inline constexpr std::int32_t download_issue_state_id = 2;
inline constexpr std::u16string_view upload_issue_text = u"Upload could not start. Open Velmora Activity.";
inline constexpr std::u16string_view download_issue_text =
    u"Download stopped because the company traffic limit was reached. Open Velmora Activity.";

enum class ShellMarkerStage : std::uint8_t {
  protected_source = 0,
  root_definition = 1,
  com_apartment = 2,
  storage_file = 3,
  storage_file_identity = 4,
  property_item = 5,
  set_async = 6,
  await_set_async = 7,
  source_revalidation = 8,
  shell_notification = 9,
  idempotence_check = 10,
  owned_worker = 11,
};
// The word the application reports the stage under ("protected_source", …).
std::string_view word(ShellMarkerStage stage) noexcept;

// 0: taken of a file just found, to apply the marker; 1: bound to the
// identity recorded when the file was marked, to clear it.
enum class MarkerSnapshotKind : std::uint8_t { just_found = 0, recorded = 1 };

struct MarkerDone {
  bool flag = false;
};
struct MarkerRefused {
  ShellMarkerStage stage;
};
struct MarkerFailed {
  win::HRESULT result = 0;
  ShellMarkerStage stage;
};
using ShellMarkerOutcome = std::variant<MarkerDone, MarkerRefused, MarkerFailed>;

struct ReadbackKnown {
  bool empty = false;
};
struct ReadbackUnknown {};
using CustomStatesReadback = std::variant<ReadbackKnown, ReadbackUnknown, MarkerRefused>;

// Both flags are the caller's: true while it still wants the work done.
struct MarkerFlags {
  const std::atomic<bool>& request;
  const std::atomic<bool>& service;
  bool go_on() const { return request.load(std::memory_order_relaxed) && service.load(std::memory_order_relaxed); }
};

// The file as the application holds it open after proving it under the
// root; a strict re-proof that fails also tells the source's observer.
struct MarkerSnapshot {
  MarkerSnapshotKind kind;
  OpenedSource& source;
};

ShellMarkerOutcome update_upload_shell_marker(MarkerSnapshot snapshot, std::string_view sync_root_folder,
                                              const RegistrationTag& tag, bool apply, MarkerFlags flags);
ShellMarkerOutcome write_item_custom_states(std::u16string_view item_path, bool apply, std::u16string_view icon,
                                           MarkerSnapshot snapshot, MarkerFlags flags, bool second_pass);
CustomStatesReadback custom_states_are_empty(std::u16string_view item_path, MarkerSnapshot snapshot,
                                             MarkerFlags flags, bool second_pass);
// Current, or the identity layer's reason.
std::expected<void, IdentityFailure> snapshot_still_current(MarkerSnapshot snapshot, bool second_pass);
// Blocks until the started action ends (handler, or polling every 20 ms
// when no handler can be registered).
std::expected<void, ShellMarkerOutcome> wait_for_async_action(win::IAsyncAction action);

// The stock error icon as "<path>,<index>", read anew each time; a path
// without its NUL within 260 units, or not valid UTF-16, is `invalid_text`.
struct StockIconFailure {
  bool invalid_text = false;
  win::HRESULT result = 0;
};
std::expected<std::u16string, StockIconFailure> stock_error_icon_resource();

// A new item property with its Id, Value and IconResource set in that
// order; the caller releases it.
std::expected<win::IStorageProviderItemProperty, win::HRESULT> new_item_property(std::int32_t id,
                                                                               std::u16string_view value,
                                                                               std::u16string_view icon);

// An item-change notice for a path given as text, so Explorer asks again.
void notify_item_updated_text(std::string_view path);

}  // namespace velmora::windows
