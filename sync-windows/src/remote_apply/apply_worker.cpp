#include "remote_apply/apply_worker.h"

#include <algorithm>

namespace velmora::windows {

namespace {

constexpr ApplyError unavailable{RemoteApplyFailure::unavailable};
constexpr ApplyError invalid{RemoteApplyFailure::invalid};

PlaceholderLinkIdentity identity_of(const PreparedArtifact& artifact) {
  PlaceholderLinkIdentity identity{};
  const auto bytes = artifact.facts.checkpoint.link_token.bytes();
  std::copy(bytes.begin(), bytes.end(), identity.begin());
  return identity;
}

bool fits_artifact(const SealedCacheFile& sealed, const PreparedArtifact& artifact) {
  return sealed.content_length() == artifact_expected_size(artifact) &&
         sealed.binding_stamp() == artifact_binding_stamp(artifact) && sealed.checksum() == artifact_checksum(artifact);
}

}  // namespace

std::expected<ApplyWorker, ApplyError> ApplyWorker::enter(std::shared_ptr<ApplyConnectionContext> context,
                                                          const PreparedArtifact& artifact) {
  if (!context || !context->gate) return std::unexpected(unavailable);
  GateHold gate = GateHold::enter(*context->gate);
  if (!gate || artifact.provider_generation != context->connection_generation) return std::unexpected(unavailable);
  return ApplyWorker(std::move(gate), std::move(context));
}

std::expected<ApplyWorker, ApplyError> inspect_for_remote_apply(std::shared_ptr<ApplyConnectionContext> context,
                                                                const PreparedArtifact& artifact) {
  auto worker = ApplyWorker::enter(std::move(context), artifact);
  if (!worker) return worker;
  switch (artifact_effect(artifact)) {
    case core::RemoteApplyEffect::create_placeholder:
      return worker;
    case core::RemoteApplyEffect::dehydrate_residency:
      // The dehydrate leaves the identity as it is: its notification names
      // the placeholder under the generation it carries now.
      worker->pending_dehydrate = PendingDehydrateAcknowledgement{
          worker->connection_generation(), identity_of(artifact), artifact.facts.prior_identity_generation};
      return worker;
    default:
      return std::unexpected(unavailable);
  }
}

std::expected<void, ApplyError> install_refresh_content(ApplyWorker& worker, const PreparedArtifact& artifact,
                                                        SealedCacheFile sealed) {
  if (artifact_checksum(artifact).kind == ChecksumKind::none ||
      artifact.provider_generation != worker.connection_generation() ||
      artifact_effect(artifact) != core::RemoteApplyEffect::refresh_resident || worker.refresh_lease ||
      !fits_artifact(sealed, artifact))
    return std::unexpected(invalid);
  auto handle = open_sealed_cache_for_reading(sealed);
  if (!handle) return std::unexpected(ApplyError{RemoteApplyFailure::io});
  auto lease = install_cached_content(worker.context().content_cache, worker.connection_generation(),
                                      identity_of(artifact), artifact.facts.prior_identity_generation,
                                      std::move(sealed), std::move(*handle));
  if (!lease) return std::unexpected(ApplyError{lease.error()});
  worker.refresh_lease.emplace(std::move(*lease));
  return {};
}

std::expected<void, ApplyError> check_upload_registration(ApplyConnectionContext& context,
                                                          std::uint64_t artifact_generation,
                                                          std::uint64_t registration) {
  if (artifact_generation != context.connection_generation || !context.registrations ||
      !context.registrations->holds_remote_apply(registration))
    return std::unexpected(unavailable);
  return {};
}

}  // namespace velmora::windows
