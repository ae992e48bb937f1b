#include "remote_apply/apply_worker.h"

#include <algorithm>
#include <limits>

#include "remote_apply/effect_steps.h"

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

bool update_effect(core::RemoteApplyEffect effect) {
  return effect == core::RemoteApplyEffect::update_online_only ||
         effect == core::RemoteApplyEffect::invalidate_online_only ||
         effect == core::RemoteApplyEffect::refresh_resident;
}

bool fits_artifact(const SealedCacheFile& sealed, const PreparedArtifact& artifact) {
  return sealed.content_length() == artifact_expected_size(artifact) &&
         sealed.binding_stamp() == artifact_binding_stamp(artifact) && sealed.checksum() == artifact_checksum(artifact);
}

}  // namespace

std::expected<ExpectedPlaceholder, ApplyError> expected_placeholder_of(const PreparedArtifact& artifact) {
  const auto& facts = artifact.facts;
  if (facts.logical_size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(unavailable);
  const auto prior = core::restamp_placeholder_identity_blob(facts);
  if (!prior) return std::unexpected(ApplyError{RemoteApplyFailure::refused});
  ExpectedPlaceholder expected;
  expected.effect = facts.checkpoint.effect;
  expected.prior_blob.assign(prior->begin(), prior->end());
  expected.target_blob = facts.target_file_identity;
  const auto kind = facts.item_kind == core::RemoteItemKind::folder ? core::PlatformKeyKind::folder
                                                                     : core::PlatformKeyKind::file;
  expected.allowed_kinds = std::uint64_t{1} << static_cast<unsigned>(kind);
  expected.minimum_usn = facts.expected_usn.value_or(0);
  expected.logical_size = static_cast<std::int64_t>(facts.logical_size);
  expected.state = static_cast<std::uint8_t>(facts.checkpoint.expected_prior_presence);
  return expected;
}

std::expected<ApplyWorker, ApplyError> ApplyWorker::enter(std::shared_ptr<ApplyConnectionContext> context,
                                                          const PreparedArtifact& artifact) {
  if (!context || !context->gate) return std::unexpected(unavailable);
  GateHold gate = GateHold::enter(*context->gate);
  if (!gate || artifact.provider_generation != context->connection_generation) return std::unexpected(unavailable);
  return ApplyWorker(std::move(gate), std::move(context));
}

std::expected<ApplyWorker, ApplyError> inspect_for_remote_apply(std::shared_ptr<ApplyConnectionContext> context,
                                                                const PreparedArtifact& artifact,
                                                                std::shared_ptr<FileHandlePort> port,
                                                                const std::u16string& path) {
  auto worker = ApplyWorker::enter(std::move(context), artifact);
  if (!worker) return worker;
  const core::RemoteApplyEffect effect = artifact_effect(artifact);
  if (effect == core::RemoteApplyEffect::create_placeholder) return worker;
  if (effect == core::RemoteApplyEffect::dehydrate_residency) {
    // The dehydrate leaves the identity as it is: its notification names
    // the placeholder under the generation it carries now.
    worker->pending_dehydrate = PendingDehydrateAcknowledgement{
        worker->connection_generation(), identity_of(artifact), artifact.facts.prior_identity_generation};
    return worker;
  }
  if (!update_effect(effect) || !port) return std::unexpected(unavailable);
  auto expected = expected_placeholder_of(artifact);
  if (!expected) return std::unexpected(expected.error());
  auto opened = port->open_for_write_data(path);
  if (!opened) return std::unexpected(apply_error_of(opened.error()));
  WorkerHandle handle(std::move(port), *opened);
  const PlaceholderClass found = classify_placeholder_state(*expected, inspect_through_port(handle.port(), handle.get()));
  if (found == PlaceholderClass::refused) return std::unexpected(ApplyError{RemoteApplyFailure::refused});
  worker->placeholder.emplace(std::move(handle));
  worker->expected = std::move(*expected);
  return worker;
}

std::expected<InspectedLease, ApplyError> build_remote_apply_lease_facts(
    std::shared_ptr<ApplyConnectionContext> context, const PreparedArtifact& artifact,
    std::shared_ptr<FileHandlePort> port, const std::u16string& path) {
  auto worker = inspect_for_remote_apply(std::move(context), artifact, std::move(port), path);
  if (!worker) return std::unexpected(worker.error());
  auto facts = core::build_remote_apply_lease_facts(artifact.facts);
  if (!facts) return std::unexpected(invalid);
  return InspectedLease{std::move(*worker), std::move(*facts)};
}

std::expected<PlaceholderClass, ApplyError> apply_refresh_resident(ApplyWorker& worker) {
  if (!worker.placeholder || !worker.expected || !update_effect(worker.expected->effect))
    return std::unexpected(unavailable);
  FileHandlePort& port = worker.placeholder->port();
  const win::HANDLE handle = worker.placeholder->get();
  const ExpectedPlaceholder& expected = *worker.expected;
  const PlaceholderClass found = classify_placeholder_state(expected, inspect_through_port(port, handle));
  if (expected.effect != core::RemoteApplyEffect::refresh_resident ||
      (found != PlaceholderClass::before_effect && found != PlaceholderClass::after_effect))
    return found;
  const auto ranges = port.get_on_disk_ranges(handle, expected.logical_size);
  if (!ranges) return std::unexpected(apply_error_of(ranges.error()));
  return fully_resident(*ranges, expected.logical_size) ? found : PlaceholderClass::stale_facts;
}

std::expected<PlaceholderClass, ApplyError> apply_prepared_effect(ApplyWorker& worker) {
  if (!worker.placeholder || !worker.expected) return std::unexpected(unavailable);
  return apply_update_effect(worker.placeholder->port(), worker.placeholder->get(), *worker.expected);
}

std::expected<PlaceholderClass, ApplyError> apply_remote_effect(ApplyWorker& worker, const PreparedArtifact& artifact,
                                                                const core::PreparedArtifactSeal& leased) {
  if (!artifact_seal_matches(leased, artifact) || !update_effect(artifact_effect(artifact)))
    return std::unexpected(unavailable);
  return apply_prepared_effect(worker);
}

std::expected<PlaceholderClass, ApplyError> apply_leased_refresh(ApplyWorker& worker, const PreparedArtifact& artifact,
                                                                 const core::PreparedArtifactSeal& leased,
                                                                 const std::vector<std::string>& expected_path) {
  constexpr ApplyError refused{RemoteApplyFailure::refused};
  if (artifact_effect(artifact) != core::RemoteApplyEffect::refresh_resident ||
      artifact.provider_generation != worker.connection_generation() || !artifact_seal_matches(leased, artifact) ||
      !worker.placeholder || !worker.expected)
    return std::unexpected(unavailable);
  FileHandlePort& port = worker.placeholder->port();
  const win::HANDLE handle = worker.placeholder->get();
  const auto path = port.final_path_of_handle(handle);
  if (!path) return std::unexpected(apply_error_of(path.error()));
  if (*path != expected_path) return std::unexpected(refused);
  const ExpectedPlaceholder& expected = *worker.expected;
  const PlaceholderClass found = classify_placeholder_state(expected, inspect_through_port(port, handle));
  if (found != PlaceholderClass::before_effect && found != PlaceholderClass::after_effect)
    return std::unexpected(refused);
  const auto ranges = port.get_on_disk_ranges(handle, expected.logical_size);
  if (!ranges) return std::unexpected(apply_error_of(ranges.error()));
  if (!fully_resident(*ranges, expected.logical_size)) return std::unexpected(refused);
  const auto usn = port.read_usn_record(handle);
  if (!usn) return std::unexpected(apply_error_of(usn.error()));
  const auto& recorded = artifact.facts.expected_usn;
  if (*usn < 0 || static_cast<std::uint64_t>(*usn) < expected.minimum_usn ||
      (recorded && static_cast<std::uint64_t>(*usn) != *recorded))
    return std::unexpected(refused);
  return found;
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
