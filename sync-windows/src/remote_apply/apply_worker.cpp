#include "remote_apply/apply_worker.h"

#include <algorithm>
#include <limits>

#include "placeholders/parent_resolver/parent_resolver.h"
#include "remote_apply/effect_steps.h"
#include "scanner_identity/opened_source.h"

namespace velmora::windows {

namespace {

using apply_error::invalid;
using apply_error::unavailable;

PlaceholderLinkIdentity identity_of(const PreparedArtifact& artifact) {
  PlaceholderLinkIdentity identity{};
  const auto bytes = artifact.facts.checkpoint.link_token.bytes();
  std::copy(bytes.begin(), bytes.end(), identity.begin());
  return identity;
}


bool namespace_effect(core::RemoteApplyEffect effect) {
  return effect == core::RemoteApplyEffect::relocate_same_link || effect == core::RemoteApplyEffect::remove_same_link;
}

// The destination folder of a relocation, proven through the connection's
// verified folders and held by a handle of the worker's own (the resolver's
// table is not kept locked while the rename waits for its notification).
std::expected<OwnedHandle, ApplyError> open_destination_folder(ApplyConnectionContext& context,
                                                               const core::RemoteApplyLeaseFacts& facts) {
  if (!context.parent_resolver || !facts.destination_parent) return std::unexpected(unavailable);
  const auto* relative = std::get_if<core::ScopeRootRelativeParent>(&*facts.destination_parent);
  if (relative != nullptr && !relative->relative_path.starts_with('/')) return std::unexpected(invalid);
  const ParentReference reference = [&]() -> ParentReference {
    if (relative != nullptr) return relative->relative_path.substr(1);  // "/" alone: the root itself
    const auto& parent = std::get<core::PlatformIdentityParent>(*facts.destination_parent);
    return FolderByKey{parent.platform_key, {parent.expected_identity.begin(), parent.expected_identity.end()}};
  }();
  const auto chain = context.parent_resolver->resolve_parent(reference);
  if (!chain)
    return std::unexpected(chain.error().failure.kind == ResolutionFailure::InvalidPath ? invalid : unavailable);
  auto copy = context.parent_resolver->service().table().with_handle(
      chain->folder(), [](win::HANDLE folder) { return duplicate_handle(folder); });
  if (!copy || !*copy) return std::unexpected(unavailable);
  return std::move(**copy);
}

// A relocation or removal: its destination (a relocation), its registered
// notification and expectation, then the placeholder opened for the change.
std::expected<void, ApplyError> prepare_namespace_change(ApplyWorker& worker, const PreparedArtifact& artifact,
                                                         std::shared_ptr<FileHandlePort> port,
                                                         const std::u16string& path) {
  const auto& facts = artifact.facts;
  const bool relocation = artifact_effect(artifact) == core::RemoteApplyEffect::relocate_same_link;
  auto expected = expected_placeholder_of(artifact);
  if (!expected) return std::unexpected(expected.error());
  ApplyConnectionContext& context = worker.context();
  if (relocation) {
    auto folder = open_destination_folder(context, facts);
    if (!folder) return std::unexpected(folder.error());
    worker.destination.emplace(std::move(*folder));
    worker.target_name = facts.protected_component;
  }
  ExpectedChange change;
  const auto key = artifact_content_key(artifact);
  change.content_key.assign(key.begin(), key.end());
  change.identity = identity_of(artifact);
  change.prior_generation = facts.prior_identity_generation;
  change.target_generation = facts.target_identity_generation;
  change.deletion = !relocation;
  if (relocation) change.target_name = facts.protected_component;
  const auto number = register_expected_preoperation(context, change, worker.connection_generation());
  if (!number) return std::unexpected(number.error());
  worker.registration.emplace(context.registrations, *number);
  auto expectation = expect_notification(context, change.identity, change.target_generation, change.target_name);
  if (!expectation) return std::unexpected(unavailable);
  worker.expectation = std::move(*expectation);
  auto opened = port->open_for_write_data_and_delete(path);
  if (!opened) return std::unexpected(apply_error_of(opened.error()));
  worker.placeholder.emplace(std::move(port), *opened);
  worker.placeholder_path = path;
  worker.expected = std::move(*expected);
  return {};
}

std::expected<void, ApplyError> restamp(FileHandlePort& port, win::HANDLE handle, const ExpectedPlaceholder& expected) {
  PlaceholderUpdateRequest update;
  update.identity = expected.target_blob;
  if (auto updated = port.update_placeholder(handle, update); !updated)
    return std::unexpected(apply_error_of(updated.error()));
  return {};
}

// The handle's USN as a lease recorded it: not negative, not below the
// minimum, and the recorded one when there is one.
std::expected<bool, ApplyError> usn_as_leased(FileHandlePort& port, win::HANDLE handle,
                                              const ExpectedPlaceholder& expected,
                                              const std::optional<std::uint64_t>& recorded) {
  const auto usn = port.read_usn_record(handle);
  if (!usn) return std::unexpected(apply_error_of(usn.error()));
  return *usn >= 0 && static_cast<std::uint64_t>(*usn) >= expected.minimum_usn &&
         (!recorded || static_cast<std::uint64_t>(*usn) == *recorded);
}

// Whether the opened placeholder lies in the destination folder under its
// new name.
std::expected<bool, ApplyError> at_destination(ApplyWorker& worker) {
  FileHandlePort& port = worker.placeholder->port();
  const auto item = port.final_path_of_handle(worker.placeholder->get());
  if (!item) return std::unexpected(apply_error_of(item.error()));
  auto wanted = port.final_path_of_handle(worker.destination->get());
  if (!wanted) return std::unexpected(apply_error_of(wanted.error()));
  wanted->push_back(worker.target_name);
  return *item == *wanted;
}

bool namespace_change_ready(const ApplyWorker& worker) {
  return worker.placeholder && worker.expected && worker.registration && worker.expectation;
}

// `leased_usn`: the USN a leased relocation recorded, checked before the
// change is started.
std::expected<PlaceholderClass, ApplyError> relocation_steps(ApplyWorker& worker,
                                                             const std::optional<std::uint64_t>* leased_usn) {
  if (!namespace_change_ready(worker) || !worker.destination) return std::unexpected(unavailable);
  FileHandlePort& port = worker.placeholder->port();
  const win::HANDLE handle = worker.placeholder->get();
  const ExpectedPlaceholder& expected = *worker.expected;
  const PlaceholderClass before = classify_placeholder_state(expected, inspect_through_port(port, handle));
  if (before == PlaceholderClass::refused || before == PlaceholderClass::stale_facts) return before;
  if (before == PlaceholderClass::after_effect) {
    // Re-stamped by an interrupted run: only the rename may be left.
    const auto placed = at_destination(worker);
    if (!placed) return std::unexpected(placed.error());
    if (*placed) return PlaceholderClass::after_effect;
  } else {
    if (leased_usn != nullptr) {
      const auto as_leased = usn_as_leased(port, handle, expected, *leased_usn);
      if (!as_leased) return std::unexpected(as_leased.error());
      if (!*as_leased) return std::unexpected(ApplyError{RemoteApplyFailure::refused});
    }
    // The notification names the placeholder as the change leaves it.
    if (auto restamped = restamp(port, handle, expected); !restamped) return std::unexpected(restamped.error());
  }
  const auto renamed = rename_as_registered(port, handle, worker.destination->get(), worker.target_name,
                                            *worker.expectation, *worker.registration);
  if (!renamed) return std::unexpected(renamed.error());
  const PlaceholderClass after = classify_placeholder_state(expected, inspect_through_port(port, handle));
  const auto placed = at_destination(worker);
  if (!placed) return std::unexpected(placed.error());
  return after == PlaceholderClass::after_effect && *placed ? after : PlaceholderClass::refused;
}

bool not_found(const FileHandleError& error) {
  return error.kind == FileHandleError::Kind::Platform &&
         (error.code == win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND) ||
          error.code == win::HRESULT_FROM_WIN32(win::ERROR_PATH_NOT_FOUND));
}

std::expected<PlaceholderClass, ApplyError> removal_steps(ApplyWorker& worker) {
  if (!namespace_change_ready(worker)) return std::unexpected(unavailable);
  const std::shared_ptr<FileHandlePort> port = worker.placeholder->shared_port();
  const win::HANDLE handle = worker.placeholder->get();
  const ExpectedPlaceholder& expected = *worker.expected;
  const PlaceholderClass before = classify_placeholder_state(expected, inspect_through_port(*port, handle));
  if (before == PlaceholderClass::refused || before == PlaceholderClass::stale_facts) return before;
  // Carrying the target blob already, it was re-stamped by an interrupted
  // run but is still there: only the delete is left.
  if (before == PlaceholderClass::before_effect) {
    if (auto restamped = restamp(*port, handle, expected); !restamped) return std::unexpected(restamped.error());
  }
  if (!worker.registration->present()) return std::unexpected(unavailable);
  // The delete's notification is raised here; a refused one fails the call.
  const auto marked = port->mark_delete_on_close(handle);
  worker.registration->release();
  if (worker.expectation->current_outcome() == NotificationExpectation::refused) return std::unexpected(unavailable);
  if (!marked) return std::unexpected(apply_error_of(marked.error()));
  worker.placeholder.reset();  // the delete happens as the handle closes
  const auto left = port->open_for_write_data(worker.placeholder_path);
  if (left) {
    port->close_handle(*left);
    return PlaceholderClass::refused;
  }
  if (!not_found(left.error())) return std::unexpected(apply_error_of(left.error()));
  return PlaceholderClass::after_effect;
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
  if (facts.source_local_identity) {
    expected.source_key = core::PlatformKey::from_bytes(*facts.source_local_identity);
    if (!expected.source_key) return std::unexpected(ApplyError{RemoteApplyFailure::refused});
  }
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
  if (!port) return std::unexpected(unavailable);
  if (namespace_effect(effect)) {
    if (auto prepared = prepare_namespace_change(*worker, artifact, std::move(port), path); !prepared)
      return std::unexpected(prepared.error());
    return worker;
  }
  if (!update_effect(effect)) return std::unexpected(unavailable);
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
  switch (worker.expected->effect) {
    case core::RemoteApplyEffect::relocate_same_link: return relocation_steps(worker, nullptr);
    case core::RemoteApplyEffect::remove_same_link: return removal_steps(worker);
    default: return apply_update_effect(worker.placeholder->port(), worker.placeholder->get(), *worker.expected);
  }
}

std::expected<PlaceholderClass, ApplyError> apply_remote_effect(ApplyWorker& worker, const PreparedArtifact& artifact,
                                                                const core::PreparedArtifactSeal& leased) {
  const core::RemoteApplyEffect effect = artifact_effect(artifact);
  if (!artifact_seal_matches(leased, artifact) || (!update_effect(effect) && !namespace_effect(effect)) ||
      !worker.expected || worker.expected->effect != effect)
    return std::unexpected(unavailable);
  if (effect == core::RemoteApplyEffect::relocate_same_link)
    return relocation_steps(worker, &artifact.facts.expected_usn);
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
  const auto as_leased = usn_as_leased(port, handle, expected, artifact.facts.expected_usn);
  if (!as_leased) return std::unexpected(as_leased.error());
  if (!*as_leased) return std::unexpected(refused);
  return found;
}

std::expected<core::PreparedNamespaceRestoration, ApplyError> take_prepared_namespace_step(ApplyWorker& worker) {
  auto step = std::exchange(worker.namespace_step, std::nullopt);
  if (!step || step->apply_target.step == core::RestorationApplyStep::nothing) return std::unexpected(unavailable);
  return std::move(*step);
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
