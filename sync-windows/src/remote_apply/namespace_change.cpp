#include "remote_apply/namespace_change.h"

#include <algorithm>

#include "model/digest.h"
#include "remote_apply/gate_hold.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

using apply_error::refused;
using apply_error::unavailable;

// The handle the port opened, closed through it once.
class PortHandle {
 public:
  PortHandle(FileHandlePort& port, win::HANDLE handle) : port_(port), handle_(handle) {}
  PortHandle(const PortHandle&) = delete;
  PortHandle& operator=(const PortHandle&) = delete;
  ~PortHandle() { close(); }
  win::HANDLE get() const { return handle_; }
  void close() {
    if (handle_ != nullptr) port_.close_handle(std::exchange(handle_, nullptr));
  }

 private:
  FileHandlePort& port_;
  win::HANDLE handle_;
};

std::array<std::uint64_t, 4> registration_words(std::uint64_t connection_generation, const ExpectedChange& change) {
  return {connection_generation, change.target_generation, 0, change.prior_generation};
}

bool identity_is_zero(const PlaceholderLinkIdentity& identity) {
  return std::all_of(identity.begin(), identity.end(), [](std::uint8_t b) { return b == 0; });
}

// The notification this registration expects, from the blob and target the
// request names.
bool registration_fits(const RemoteApplyRegistration& registration, std::uint64_t connection_generation,
                       std::uint64_t blob_generation, const CallbackRequest& request) {
  if (registration.words[0] != connection_generation || registration.words[1] != blob_generation) return false;
  if (request.kind == CallbackKind::delete_item) return !registration.target_name;
  const auto* rename = std::get_if<RenameData>(&request.target);
  if (rename == nullptr || rename->components.empty() || !registration.target_name) return false;
  return rename->components.back() == *registration.target_name;
}

ExpectedAnswer acknowledge(CallbackIngress& ingress, const CallbackRequest& request) {
  const bool rename = request.kind == CallbackKind::rename;
  const std::uint8_t wanted = rename ? outcome::acknowledge_rename : outcome::acknowledge_delete;
  const Outcome sent = ingress.submit_outcome({wanted, 0}, request.sequence);
  if (sent.kind == wanted) return {true, ingress_code::done};
  return {true, sent.kind == ingress_code::not_accepting ? sent.detail : ingress_code::refused};
}

// Takes the one fitting registration of the item and acknowledges the
// request through it.
std::optional<ExpectedAnswer> acknowledge_through_registration(
    ApplyConnectionContext& context, const std::vector<std::pair<std::uint64_t, RemoteApplyRegistration>>& candidates,
    std::uint64_t blob_generation, const CallbackRequest& request, CallbackIngress& ingress) {
  for (const auto& [number, registration] : candidates) {
    if (!registration_fits(registration, context.connection_generation, blob_generation, request)) continue;
    if (!context.registrations->take_remote_apply(number)) return std::nullopt;
    return acknowledge(ingress, request);
  }
  return std::nullopt;
}

std::expected<void, ApplyError> restamp_through_port(FileHandlePort& port, win::HANDLE handle,
                                                     const OwnNamespaceChange& request) {
  const auto& current = request.current_blob;
  const auto target = core::with_identity_generation(current, request.change.target_generation);
  const auto prior = port.placeholder_identity_matches(handle, {current.begin(), current.end()});
  if (!prior) return std::unexpected(apply_error_of(prior.error()));
  if (!*prior) {
    // A change asked again after an interruption finds the placeholder re-stamped already.
    const auto again = port.placeholder_identity_matches(handle, {target.begin(), target.end()});
    if (!again) return std::unexpected(apply_error_of(again.error()));
    if (!*again) return std::unexpected(refused);
    return {};
  }
  PlaceholderUpdateRequest update;
  update.identity.assign(target.begin(), target.end());
  if (auto updated = port.update_placeholder(handle, update); !updated)
    return std::unexpected(apply_error_of(updated.error()));
  return {};
}

std::expected<std::uint8_t, ApplyError> rename_expected(ApplyConnectionContext& context, FileHandlePort& port,
                                                        PortHandle& handle, const OwnNamespaceChange& request,
                                                        RegistrationHold& hold) {
  auto expectation =
      expect_notification(context, request.change.identity, request.change.target_generation, request.change.target_name);
  if (!expectation) return std::unexpected(unavailable);
  auto reached = rename_as_registered(port, handle.get(), request.target_folder, *request.change.target_name,
                                      **expectation, hold);
  if (reached) handle.close();
  return reached;
}

}  // namespace

ApplyError apply_error_of(const FileHandleError& error) {
  switch (error.kind) {
    case FileHandleError::Kind::Platform: return ApplyError{RemoteApplyFailure::platform, error.code};
    case FileHandleError::Kind::ProtectedHandleUnavailable: return refused;
    default: return ApplyError{RemoteApplyFailure::io, 0, static_cast<std::uint8_t>(error.kind)};
  }
}

std::expected<std::uint8_t, ApplyError> rename_as_registered(FileHandlePort& port, win::HANDLE item,
                                                             win::HANDLE folder, const std::string& name,
                                                             NotificationExpectation& expectation,
                                                             RegistrationHold& hold) {
  const auto wide = utf16_from_utf8(name);
  if (!wide) return std::unexpected(ApplyError{RemoteApplyFailure::invalid});
  {
    std::lock_guard lock(expectation.mutex);
    if (!hold.present()) return std::unexpected(unavailable);
  }
  const auto renamed = port.rename_relative(item, false, folder, *wide);
  const std::uint8_t reached = expectation.current_outcome();
  hold.release();
  if (reached == NotificationExpectation::refused) return std::unexpected(unavailable);
  if (!renamed) return std::unexpected(apply_error_of(renamed.error()));
  return reached;
}

std::expected<std::uint64_t, ApplyError> register_expected_preoperation(ApplyConnectionContext& context,
                                                                        const ExpectedChange& change,
                                                                        std::uint64_t connection_generation) {
  if (connection_generation != context.connection_generation || !context.registrations)
    return std::unexpected(unavailable);
  const bool rename = change.target_name.has_value();
  if (!rename && !change.deletion) return std::unexpected(unavailable);
  auto registration = build_remote_apply_registration(
      core::hex_lower(change.content_key), core::hex_lower(change.identity),
      registration_words(connection_generation, change), change.identity, rename ? 8 : 6, rename ? 0 : 1,
      change.target_name, context.connection_value);
  if (!registration) return std::unexpected(unavailable);
  auto number = context.registrations->register_remote_apply(std::move(*registration));
  if (!number) return std::unexpected(unavailable);
  return *number;
}

std::expected<std::uint8_t, ApplyError> perform_own_namespace_change(ApplyConnectionContext& context,
                                                                     FileHandlePort& port,
                                                                     const OwnNamespaceChange& request) {
  GateHold gate(context.gate ? context.gate->try_enter() : nullptr);
  if (!gate) return std::unexpected(unavailable);
  const ExpectedChange& change = request.change;
  if (request.connection_generation != context.connection_generation || identity_is_zero(change.identity) ||
      change.target_generation == 0)
    return std::unexpected(unavailable);
  const auto parsed = core::parse_placeholder_identity_blob(request.current_blob);
  if (!parsed || parsed->link_token.bytes() != change.identity ||
      parsed->identity_generation != change.prior_generation)
    return std::unexpected(refused);

  auto opened = port.open_for_write_data_and_delete(request.path);
  if (!opened) return std::unexpected(apply_error_of(opened.error()));
  PortHandle handle(port, *opened);
  if (auto restamped = restamp_through_port(port, handle.get(), request); !restamped)
    return std::unexpected(restamped.error());
  const auto number = register_expected_preoperation(context, change, request.connection_generation);
  if (!number) return std::unexpected(number.error());
  RegistrationHold hold(context.registrations, *number);
  if (change.target_name) return rename_expected(context, port, handle, request, hold);

  if (!hold.present()) return std::unexpected(unavailable);
  if (auto marked = port.mark_delete_on_close(handle.get()); !marked)
    return std::unexpected(apply_error_of(marked.error()));
  handle.close();  // the delete happens here, once its notification is acknowledged
  return NotificationExpectation::not_arrived;
}

ExpectedAnswer accept_expected_preoperation(ApplyConnectionContext& context, const CallbackRequest& request,
                                            CallbackIngress& ingress) {
  const bool rename = request.kind == CallbackKind::rename;
  if ((!rename && request.kind != CallbackKind::delete_item) || ingress.generation() != context.connection_generation ||
      !context.registrations)
    return {};
  const auto blob = core::parse_placeholder_identity_blob(request.file_identity);
  if (!blob) return {true, 3};
  const PlaceholderLinkIdentity identity = blob->link_token.bytes();
  const auto type = rename ? RemoteApplyRegistrationType::rename : RemoteApplyRegistrationType::delete_item;
  const auto candidates = context.registrations->remote_apply_for(identity, type);

  std::shared_ptr<NotificationExpectation> expectation;
  {
    std::lock_guard slot(context.expectation_mutex);
    expectation = context.expectation_slot.lock();
  }
  // The notification a worker waits for (a rename's expectation names its
  // target, a removal's none) reports how it was answered.
  if (expectation && expectation->identity == identity && expectation->target.has_value() == rename &&
      expectation->target_generation == blob->identity_generation) {
    std::lock_guard lock(expectation->mutex);
    if (candidates.empty()) return {};
    auto answer = acknowledge_through_registration(context, candidates, blob->identity_generation, request, ingress);
    if (!answer) {
      expectation->outcome = NotificationExpectation::refused;
      return {};
    }
    expectation->outcome =
        answer->code == ingress_code::done ? NotificationExpectation::accepted : NotificationExpectation::refused;
    return *answer;
  }
  return acknowledge_through_registration(context, candidates, blob->identity_generation, request, ingress)
      .value_or(ExpectedAnswer{});
}

}  // namespace velmora::windows
