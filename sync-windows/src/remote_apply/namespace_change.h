#pragma once

// The system's own renames and deletes of its placeholders in a connected
// root. Before the change, the exact notification it will raise is
// registered with the connection, so that the platform's NOTIFY_RENAME or
// NOTIFY_DELETE for it is acknowledged at once instead of being put before
// the application; a rename also leaves an expectation through which the
// worker learns that its notification arrived and was accepted. Nothing
// reaches the platform before the activity gate is entered and the
// generation is checked.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/item_state/identity.h"
#include "raw/file_handle_port.h"
#include "remote_apply/apply_context.h"

namespace velmora::windows {

struct ApplyError {
  RemoteApplyFailure category = RemoteApplyFailure::unavailable;
  win::HRESULT platform_error = 0;  // `platform` only
  std::uint8_t port_kind = 0;       // `io`: the port's own failure kind
  friend bool operator==(const ApplyError&, const ApplyError&) = default;
};

// The plain failures, one spelling for every file of the worker.
namespace apply_error {
inline constexpr ApplyError unavailable{RemoteApplyFailure::unavailable};
inline constexpr ApplyError invalid{RemoteApplyFailure::invalid};
inline constexpr ApplyError refused{RemoteApplyFailure::refused};
}  // namespace apply_error

// A port failure that carries a Windows error stays one; a protected handle
// that is unavailable is a refusal; every other failure is an I/O failure.
ApplyError apply_error_of(const FileHandleError& error);

// The facts of one change: the placeholder, the blob it carries now and the
// generation it carries once the change is done; a rename's new name in the
// folder `target_folder`.
struct ExpectedChange {
  std::vector<std::uint8_t> content_key;  // at least 4 bytes
  PlaceholderLinkIdentity identity{};
  std::uint64_t prior_generation = 0;
  std::uint64_t target_generation = 0;
  bool deletion = false;
  std::optional<std::string> target_name;
};

// Registers the change's exact notification (kind 8 for a rename, 6 for a
// delete) with the connection; its number, or `unavailable`.
std::expected<std::uint64_t, ApplyError> register_expected_preoperation(ApplyConnectionContext& context,
                                                                        const ExpectedChange& change,
                                                                        std::uint64_t connection_generation);

// A registration serves one change; it goes from the connection's table
// when the change ends, whichever way it ends.
class RegistrationHold {
 public:
  RegistrationHold(std::shared_ptr<PreoperationRegistrations> table, std::uint64_t number)
      : table_(std::move(table)), number_(number) {}
  RegistrationHold(RegistrationHold&& other) noexcept
      : table_(std::move(other.table_)), number_(other.number_) {}
  RegistrationHold& operator=(RegistrationHold&&) = delete;
  ~RegistrationHold() { release(); }
  // Still in the table: not yet spent on its notification nor released.
  bool present() const { return table_ && table_->holds_remote_apply(number_); }
  void release() {
    if (table_) std::exchange(table_, nullptr)->take_remote_apply(number_);
  }

 private:
  std::shared_ptr<PreoperationRegistrations> table_;
  std::uint64_t number_ = 0;
};

// The rename a registration and its expectation were made for, of `item`
// to `name` in `folder`: the registration must still be present when the
// rename starts (checked under the expectation's lock) and is released once
// the rename returns. A notification the connection refused makes the change
// `unavailable`; otherwise the outcome the expectation reached.
std::expected<std::uint8_t, ApplyError> rename_as_registered(FileHandlePort& port, win::HANDLE item,
                                                             win::HANDLE folder, const std::string& name,
                                                             NotificationExpectation& expectation,
                                                             RegistrationHold& hold);

struct OwnNamespaceChange {
  std::uint64_t connection_generation = 0;
  ExpectedChange change;
  core::PlaceholderIdentityBlob current_blob{};  // carries the prior generation
  std::u16string path;                           // the placeholder
  win::HANDLE target_folder = nullptr;           // a rename's destination folder
};

// The change, made through the file-handle port: the placeholder is opened
// for deletion and re-stamped with its target generation (so that the
// notification names the placeholder as it will be), the notification is
// registered, and the rename or delete-on-close is made; the registration is
// released at the end either way. Success gives the outcome its expectation
// reached (`NotificationExpectation::accepted` once the notification was
// acknowledged through the registration).
std::expected<std::uint8_t, ApplyError> perform_own_namespace_change(ApplyConnectionContext& context,
                                                                     FileHandlePort& port,
                                                                     const OwnNamespaceChange& request);

// For every rename or delete notification: acknowledges it when it is the
// notification a registered change of this connection raises.
ExpectedAnswer accept_expected_preoperation(ApplyConnectionContext& context, const CallbackRequest& request,
                                            CallbackIngress& ingress);

}  // namespace velmora::windows
