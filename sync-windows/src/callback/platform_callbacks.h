#pragma once

// The ten functions registered with CfConnectSyncRoot and the dispatcher
// behind them. They run on the platform's threads while the platform waits:
// they check what the platform handed over, answer at once where the answer
// is known, refuse what cannot be served, and otherwise admit the callback
// into the connection's ingress. Nothing here waits for the application and
// nothing unwinds into the platform.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "callback/callback_ingress.h"
#include "callback_registry/preoperation_registrations.h"
#include "preoperation/callback_paths.h"
#include "raw/api/cloud_files.h"

namespace velmora::windows {

// Set once the connection is complete; until then no delete takes the
// own-process path.
struct ConnectionIdentityCell {
  std::atomic<bool> set{false};
  std::uint64_t generation = 0;
  ConnectionValue connection_value{};
  std::shared_ptr<PreoperationRegistrations> registrations;
};

// What the platform hands back as the callback context of a connection.
struct CallbackContext {
  std::shared_ptr<CallbackIngress> ingress;
  std::optional<PathComponents> root_components;
  std::shared_ptr<ConnectionIdentityCell> identity_cell;
};

void on_fetch_data(const win::CF_CALLBACK_INFO* info, const win::CF_CALLBACK_PARAMETERS* params) noexcept;
void on_cancel_fetch_data(const win::CF_CALLBACK_INFO* info, const win::CF_CALLBACK_PARAMETERS* params) noexcept;
void on_open_completion(const win::CF_CALLBACK_INFO* info, const win::CF_CALLBACK_PARAMETERS* params) noexcept;
void on_close_completion(const win::CF_CALLBACK_INFO* info, const win::CF_CALLBACK_PARAMETERS* params) noexcept;
void on_dehydrate(const win::CF_CALLBACK_INFO* info, const win::CF_CALLBACK_PARAMETERS* params) noexcept;
void on_dehydrate_completion(const win::CF_CALLBACK_INFO* info, const win::CF_CALLBACK_PARAMETERS* params) noexcept;
void on_delete(const win::CF_CALLBACK_INFO* info, const win::CF_CALLBACK_PARAMETERS* params) noexcept;
void on_delete_completion(const win::CF_CALLBACK_INFO* info, const win::CF_CALLBACK_PARAMETERS* params) noexcept;
void on_rename(const win::CF_CALLBACK_INFO* info, const win::CF_CALLBACK_PARAMETERS* params) noexcept;
void on_rename_completion(const win::CF_CALLBACK_INFO* info, const win::CF_CALLBACK_PARAMETERS* params) noexcept;

// The registration table: the ten callbacks in kind order, then the end entry.
std::array<win::CF_CALLBACK_REGISTRATION, 11> platform_callback_table();

void dispatch_callback(CallbackKind kind, const win::CF_CALLBACK_INFO* info, const win::CF_CALLBACK_PARAMETERS* params);

// "$Recycle.Bin\<SID>\$R…": an item directly inside a user's recycle-bin folder.
bool is_recycle_bin_item_path(std::u16string_view path);

// The classified target of a rename.
struct RecycleBinMove {
  std::u16string path;
};
struct TargetInsideRoot {
  std::u16string relative;  // components below the root, joined with "\"
  PreoperationFlags flags;
};
struct TargetClassificationError {
  std::uint32_t word = 0;
};
using RenameTarget = std::variant<RecycleBinMove, TargetInsideRoot, TargetClassificationError>;

RenameTarget classify_rename_target(std::uint32_t flags, const char16_t* target_path,
                                    const std::optional<PathComponents>& root_components);

}  // namespace velmora::windows
