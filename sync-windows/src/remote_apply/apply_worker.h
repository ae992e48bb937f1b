#pragma once

// What one blocking worker holds while it carries out one prepared remote
// effect: its place in the connection's activity gate (kept until the worker
// ends, so the root is never disconnected under it), the connection's apply
// context and generation, and what the effect leaves for the connection to
// acknowledge or serve. Nothing reaches the platform before the gate is
// entered and the artifact's generation is found to be the connection's.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "store/operation_store/namespace_restoration_proof.h"
#include "raw/file_handle_port.h"
#include "remote_apply/apply_context.h"
#include "remote_apply/gate_hold.h"
#include "remote_apply/namespace_change.h"
#include "remote_apply/placeholder_classification.h"
#include "remote_apply/prepared_artifact.h"
#include "raw/file_identity.h"

namespace velmora::windows {

// A placeholder handle the port opened for a worker, closed through it once.
class WorkerHandle {
 public:
  WorkerHandle(std::shared_ptr<FileHandlePort> port, win::HANDLE handle)
      : port_(std::move(port)), handle_(handle) {}
  WorkerHandle(WorkerHandle&& other) noexcept
      : port_(std::move(other.port_)), handle_(std::exchange(other.handle_, nullptr)) {}
  WorkerHandle& operator=(WorkerHandle&&) = delete;
  ~WorkerHandle() {
    if (handle_ != nullptr) port_->close_handle(handle_);
  }
  FileHandlePort& port() { return *port_; }
  const std::shared_ptr<FileHandlePort>& shared_port() const { return port_; }
  win::HANDLE get() const { return handle_; }

 private:
  std::shared_ptr<FileHandlePort> port_;
  win::HANDLE handle_ = nullptr;
};

// What an artifact expects to find on disk: its prior blob (the target blob
// read under the prior generation; none re-stamps to `refused`), the target
// blob, the item's kind, the lowest USN, the logical size (above the signed
// range: `unavailable`), the state byte of the content it left and, when it
// names one, the item's platform key (one that is no key: `refused`).
std::expected<ExpectedPlaceholder, ApplyError> expected_placeholder_of(const PreparedArtifact& artifact);

class ApplyWorker {
  // Declared first so they go last: the gate is left only after everything
  // the worker holds on the platform side is released.
  GateHold gate_;
  std::shared_ptr<ApplyConnectionContext> context_;

 public:
  // The checks every step starts with: the gate entered, then the artifact
  // prepared under this connection's generation; `unavailable` otherwise,
  // with the gate left at once.
  static std::expected<ApplyWorker, ApplyError> enter(std::shared_ptr<ApplyConnectionContext> context,
                                                      const PreparedArtifact& artifact);

  ApplyConnectionContext& context() { return *context_; }
  std::uint64_t connection_generation() const { return context_->connection_generation; }

  // The system's own dehydrate this worker is about to cause, acknowledged
  // once when its notification arrives.
  std::optional<PendingDehydrateAcknowledgement> pending_dehydrate;
  // The installed content of a refresh; dropping it retires the file.
  std::optional<ContentCacheLease> refresh_lease;
  // An update effect's placeholder, opened and found as the artifact
  // expects, with what the artifact expects of it.
  std::optional<WorkerHandle> placeholder;
  std::optional<ExpectedPlaceholder> expected;
  // A relocation or removal: where the placeholder was opened, the exact
  // notification the change raises (registered with the connection) and the
  // expectation that learns how it was answered; a relocation's destination
  // folder and new name.
  std::u16string placeholder_path;
  std::optional<RegistrationHold> registration;
  std::shared_ptr<NotificationExpectation> expectation;
  std::optional<OwnedHandle> destination;
  std::string target_name;
  // The namespace restoration prepared for the undo writer's platform step.
  std::optional<core::PreparedNamespaceRestoration> namespace_step;

 private:
  ApplyWorker(GateHold gate, std::shared_ptr<ApplyConnectionContext> context)
      : gate_(std::move(gate)), context_(std::move(context)) {}
};

// The first step of a worker, by effect: a creation needs only the common
// checks; the system's own dehydrate leaves its one-shot acknowledgement
// with the worker; an update, invalidation or refresh has the port open the
// placeholder at `path`, and a placeholder that is neither as the artifact
// found it, nor already done, nor stale is `refused`. A relocation finds its
// destination folder through the connection's verified folders (none, or a
// destination that cannot be proven: `unavailable`; a malformed path:
// `invalid`); a relocation or removal then registers the notification it
// will raise, installs its expectation (a live one: `unavailable`) and has
// the port open the placeholder at `path` for the change.
std::expected<ApplyWorker, ApplyError> inspect_for_remote_apply(std::shared_ptr<ApplyConnectionContext> context,
                                                                const PreparedArtifact& artifact,
                                                                std::shared_ptr<FileHandlePort> port,
                                                                const std::u16string& path);

// The first step of a leased worker: the inspection above (its failure
// passed on), then the facts the attempt is leased with, which are the
// artifact's own once they validate (`invalid` otherwise).
struct InspectedLease {
  ApplyWorker worker;
  core::RemoteApplyLeaseFacts facts;
};
std::expected<InspectedLease, ApplyError> build_remote_apply_lease_facts(
    std::shared_ptr<ApplyConnectionContext> context, const PreparedArtifact& artifact,
    std::shared_ptr<FileHandlePort> port, const std::u16string& path);

// The opened placeholder looked at again and classified; a refresh found
// before or after its effect must also have its whole content on disk, else
// `stale_facts`. `unavailable` without an opened placeholder.
std::expected<PlaceholderClass, ApplyError> apply_refresh_resident(ApplyWorker& worker);
// The effect itself on the opened placeholder, never repeated once done and
// never started on a refused or stale one. An update is one placeholder
// update. A relocation re-stamps the placeholder (unless an interrupted run
// did), renames it into its destination folder through its registration, and
// is done once it carries the target blob there (found so beforehand, it is
// not renamed again). A removal re-stamps it, marks it for deletion and
// closes it, and is done once the item is gone. A notification the
// connection refused is `unavailable`; a change whose result is not found
// afterwards is `refused`.
std::expected<PlaceholderClass, ApplyError> apply_prepared_effect(ApplyWorker& worker);

// The effect of a leased attempt: the facts it was leased with (by their
// seal) must be the artifact's, else `unavailable`; a relocation about to be
// made must also find the placeholder's USN as leased (never negative nor
// below the minimum, equal to the recorded one), else `refused`; then as
// apply_prepared_effect. Creations and dehydrations are not taken here
// (`unavailable`).
std::expected<PlaceholderClass, ApplyError> apply_remote_effect(ApplyWorker& worker, const PreparedArtifact& artifact,
                                                                const core::PreparedArtifactSeal& leased);
// A leased refresh: the lease as above, the opened placeholder still at
// `expected_path`, classified, its whole content on disk and its USN the
// one the artifact expects (never negative nor below the minimum); any of
// these failing is `refused`. The classification otherwise.
std::expected<PlaceholderClass, ApplyError> apply_leased_refresh(ApplyWorker& worker, const PreparedArtifact& artifact,
                                                                 const core::PreparedArtifactSeal& leased,
                                                                 const std::vector<std::string>& expected_path);

// Hands the worker's prepared namespace-restoration step out once; a worker
// that holds none, or one without a platform step, gives `unavailable`.
std::expected<core::PreparedNamespaceRestoration, ApplyError> take_prepared_namespace_step(ApplyWorker& worker);

// Installs the sealed content of the worker's refresh so that the
// placeholder's fetches are served from it. Refused (`invalid`) unless the
// artifact is a refresh of this connection with a checksum, the worker holds
// no content yet, and the file's length, binding stamp and checksum are the
// artifact's; a refused file is removed unless it was kept.
std::expected<void, ApplyError> install_refresh_content(ApplyWorker& worker, const PreparedArtifact& artifact,
                                                        SealedCacheFile sealed);

// Whether the connection still holds the exact registration an upload's
// artifact needs; `unavailable` for another generation, no registry or no
// such registration.
std::expected<void, ApplyError> check_upload_registration(ApplyConnectionContext& context,
                                                          std::uint64_t artifact_generation,
                                                          std::uint64_t registration);

// One call on the native port for one item inside the activity gate: the
// item's registration must hold and the gate be open (`unavailable`
// otherwise, with no call made); a port failure is mapped as every apply
// step maps it, and a success without a value is an I/O failure.
template <class T, class Call>
std::expected<T, ApplyError> run_gated_port_call(ActivityGate& gate, bool item_registered, Call&& call) {
  const GateHold held = GateHold::enter(gate);
  if (!held || !item_registered) return std::unexpected(ApplyError{RemoteApplyFailure::unavailable});
  FileResult<std::optional<T>> result = call();
  if (!result) return std::unexpected(apply_error_of(result.error()));
  if (!*result) return std::unexpected(ApplyError{RemoteApplyFailure::io});
  return std::move(**result);
}

}  // namespace velmora::windows
