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

#include "remote_apply/apply_context.h"
#include "remote_apply/gate_hold.h"
#include "remote_apply/namespace_change.h"
#include "remote_apply/prepared_artifact.h"

namespace velmora::windows {

class ApplyWorker {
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

 private:
  ApplyWorker(GateHold gate, std::shared_ptr<ApplyConnectionContext> context)
      : gate_(std::move(gate)), context_(std::move(context)) {}
  GateHold gate_;
  std::shared_ptr<ApplyConnectionContext> context_;
};

// The first step of an artifact without a placeholder handle: a creation
// needs only the common checks; the system's own dehydrate leaves its
// one-shot acknowledgement with the worker. The effects that act on an
// opened placeholder are refused here (`unavailable`) and left alone.
std::expected<ApplyWorker, ApplyError> inspect_for_remote_apply(std::shared_ptr<ApplyConnectionContext> context,
                                                                const PreparedArtifact& artifact);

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
