#include "model/operation/diagnostic_probe.h"

#include <limits>

#include "model/item_state/temporary_file_name.h"

namespace velmora::core {

namespace {

thread_local std::optional<RefusalProbe> t_refusal_probe;
thread_local ScanAdmissionTally t_scan_admission_tally;

// The last component of a path written with "/" or backslash separators.
std::string_view last_component(std::string_view path) noexcept {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

void bump(std::uint64_t& counter) noexcept {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

}  // namespace

// ---- refusal probe ----

std::string_view word(RefusalSite site) noexcept {
  switch (site) {
    case RefusalSite::catalog_source_lookup: return "catalog_source_lookup";
    case RefusalSite::namespace_catalog_not_ready: return "namespace_catalog_not_ready";
    case RefusalSite::dirty_non_temp_route: return "dirty_non_temp_route";
  }
  return "catalog_source_lookup";
}

std::string_view word(RefusalPredicate predicate) noexcept {
  switch (predicate) {
    case RefusalPredicate::current_source_ambiguous: return "current_source_ambiguous";
    case RefusalPredicate::current_source_missing: return "current_source_missing";
    case RefusalPredicate::temporary_source_pending_content: return "temporary_source_pending_content";
    case RefusalPredicate::linked_source_pending_content: return "linked_source_pending_content";
    case RefusalPredicate::source_runtime_not_ready: return "source_runtime_not_ready";
    case RefusalPredicate::source_revision_pending: return "source_revision_pending";
    case RefusalPredicate::not_file_temp_rename: return "not_file_temp_rename";
  }
  return "current_source_missing";
}

std::string_view word(RefusalRequestKind kind) noexcept {
  switch (kind) {
    case RefusalRequestKind::rename: return "rename";
    case RefusalRequestKind::move: return "move";
    case RefusalRequestKind::deletion: return "delete";
  }
  return "rename";
}

void record_catalog_source_refusal(RefusalRequestKind request_kind, std::size_t candidate_sources,
                                   std::optional<std::string_view> destination_path, bool item_is_folder) {
  RefusalProbe probe;
  probe.refusal_site = RefusalSite::catalog_source_lookup;
  probe.refusal_predicate = candidate_sources > 1 ? RefusalPredicate::current_source_ambiguous
                                                  : RefusalPredicate::current_source_missing;
  probe.request_kind = request_kind;
  probe.same_parent = std::nullopt;
  probe.temporary_destination = destination_path && is_temporary_file_name(last_component(*destination_path));
  probe.file_rename = request_kind == RefusalRequestKind::rename && !item_is_folder;
  t_refusal_probe = probe;
}

void record_namespace_catalog_refusal(const NamespaceCatalogRefusal& refusal) {
  RefusalProbe probe;
  probe.refusal_site = RefusalSite::namespace_catalog_not_ready;
  if (refusal.source_pending_action == PendingRemoteAction::content) {
    probe.refusal_predicate = is_temporary_file_name(refusal.source_name)
                                  ? RefusalPredicate::temporary_source_pending_content
                                  : RefusalPredicate::linked_source_pending_content;
  } else {
    probe.refusal_predicate = refusal.expected_revision == refusal.current_revision
                                  ? RefusalPredicate::source_runtime_not_ready
                                  : RefusalPredicate::source_revision_pending;
  }
  probe.request_kind = refusal.request_kind;
  probe.same_parent = refusal.same_parent;
  probe.temporary_destination = is_temporary_file_name(refusal.destination_name);
  probe.file_rename = refusal.file_rename;
  t_refusal_probe = probe;
}

void record_dirty_route_refusal(RefusalRequestKind request_kind, std::optional<bool> same_parent,
                                bool temporary_destination, bool file_rename) {
  t_refusal_probe = RefusalProbe{RefusalSite::dirty_non_temp_route, RefusalPredicate::not_file_temp_rename,
                                 request_kind, same_parent, temporary_destination, file_rename};
}

std::optional<RefusalProbe> last_refusal_probe() { return t_refusal_probe; }

std::optional<RefusalProbe> take_refusal_probe() { return std::exchange(t_refusal_probe, std::nullopt); }

// ---- scan admission tally ----

std::array<std::pair<std::string_view, std::uint64_t>, ScanAdmissionTally::counter_count> ScanAdmissionTally::counters()
    const noexcept {
  return {{
      {"tag_missing_only_count", tag_missing_only_count},
      {"zero_modified_missing_count", zero_modified_missing_count},
      {"lease_mismatch_count", lease_mismatch_count},
      {"tagged_deferred_count", tagged_deferred_count},
      {"probe_unavailable_count", probe_unavailable_count},
      {"effect_started_count", effect_started_count},
      {"platform_acknowledged_count", platform_acknowledged_count},
      {"waiting_retry_count", waiting_retry_count},
      {"generation_unspecified_count", generation_unspecified_count},
      {"generation_prior_count", generation_prior_count},
      {"generation_target_count", generation_target_count},
      {"generation_other_count", generation_other_count},
      {"source_placement_count", source_placement_count},
      {"target_placement_count", target_placement_count},
      {"other_placement_count", other_placement_count},
      {"tag_present_count", tag_present_count},
      {"zero_modified_count", zero_modified_count},
      {"in_sync_count", in_sync_count},
  }};
}

std::string_view transaction_outcome_word(const ScanAdmissionTally& tally) noexcept {
  return tally.committed ? "committed_observation" : "attempted_rejected_observation";
}

void record_scan_admission_candidate(const ScanAdmissionCandidate& candidate, const ScanObservationFacts& observation) {
  ScanAdmissionTally& t = t_scan_admission_tally;
  if (std::holds_alternative<scan_admission::NoCandidate>(candidate)) return;
  if (std::holds_alternative<scan_admission::Unavailable>(candidate)) {
    bump(t.probe_unavailable_count);
    return;
  }
  const auto& found = std::get<scan_admission::Found>(candidate);

  // Exactly one admission counter, the first reason in this order.
  if (!found.lease_matches) {
    bump(t.lease_mismatch_count);
  } else if (!observation.zero_modified) {
    bump(t.zero_modified_missing_count);
  } else if (!observation.tag_present) {
    bump(t.tag_missing_only_count);
  } else {
    bump(t.tagged_deferred_count);
  }

  if (found.phase == "effect_started") bump(t.effect_started_count);
  if (found.phase == "platform_acknowledged") bump(t.platform_acknowledged_count);
  if (found.waiting_retry) bump(t.waiting_retry_count);

  // An observation without a generation is judged by the store's own one;
  // the generation counters are not exclusive.
  const bool unspecified = observation.observed_identity_generation == 0;
  const std::uint64_t reference =
      unspecified ? found.object_identity_generation : observation.observed_identity_generation;
  const bool prior = reference == found.object_identity_generation;
  const bool target = reference == found.target_identity_generation;
  if (unspecified) bump(t.generation_unspecified_count);
  if (prior) bump(t.generation_prior_count);
  if (target) bump(t.generation_target_count);
  if (!prior && !target) bump(t.generation_other_count);

  if (found.at_source_placement) {
    bump(t.source_placement_count);
  } else if (found.at_target_placement) {
    bump(t.target_placement_count);
  } else {
    bump(t.other_placement_count);
  }

  if (observation.tag_present) bump(t.tag_present_count);
  if (observation.zero_modified) bump(t.zero_modified_count);
  if (observation.in_sync) bump(t.in_sync_count);
}

void reset_scan_admission_tally() { t_scan_admission_tally = ScanAdmissionTally{}; }

void mark_scan_admission_committed() { t_scan_admission_tally.committed = true; }

ScanAdmissionTally current_scan_admission_tally() { return t_scan_admission_tally; }

ScanAdmissionTally take_scan_admission_tally() { return std::exchange(t_scan_admission_tally, ScanAdmissionTally{}); }

}  // namespace velmora::core
