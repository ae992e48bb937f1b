#pragma once

// Two per-thread records that store routines leave for the diagnostics:
//
//  - the refusal probe: why the last refused rename, move or delete of a local
//    item on this thread was refused (reported as "cfapi.source_dirty.probe");
//  - the scan admission tally: what the writer admission of local scan
//    observations met of in-flight remote relocations since the tally was
//    last reset (reported as "remote_apply.scan_admission").
//
// Both live in thread-local storage and never cross threads: the routine that
// records, and the code that takes the record for the log, run on the same
// thread. Neither holds item identifiers, only words, flags and counts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "model/change/remote_item_state.h"

namespace velmora::core {

// ---- refusal probe ----

inline constexpr std::string_view refusal_probe_event = "cfapi.source_dirty.probe";

enum class RefusalSite : std::uint8_t { catalog_source_lookup, namespace_catalog_not_ready, dirty_non_temp_route };
std::string_view word(RefusalSite site) noexcept;

enum class RefusalPredicate : std::uint8_t {
  current_source_ambiguous,
  current_source_missing,
  temporary_source_pending_content,
  linked_source_pending_content,
  source_runtime_not_ready,
  source_revision_pending,
  not_file_temp_rename,
};
std::string_view word(RefusalPredicate predicate) noexcept;

enum class RefusalRequestKind : std::uint8_t { rename, move, deletion };
std::string_view word(RefusalRequestKind kind) noexcept;  // "rename", "move", "delete"

// The field names are the keys of the probe event; `same_parent` is left out
// of the event when unknown.
struct RefusalProbe {
  RefusalSite refusal_site = RefusalSite::catalog_source_lookup;
  RefusalPredicate refusal_predicate = RefusalPredicate::current_source_missing;
  RefusalRequestKind request_kind = RefusalRequestKind::rename;
  std::optional<bool> same_parent;
  bool temporary_destination = false;
  bool file_rename = false;

  friend bool operator==(const RefusalProbe&, const RefusalProbe&) = default;
};

// The catalog could not name the request's one current source.
// `destination_path` is split at "/" and at backslashes; its last component
// decides `temporary_destination` (false without a destination).
void record_catalog_source_refusal(RefusalRequestKind request_kind, std::size_t candidate_sources,
                                   std::optional<std::string_view> destination_path, bool item_is_folder);

// The namespace catalog is not ready for the source yet.
struct NamespaceCatalogRefusal {
  RefusalRequestKind request_kind = RefusalRequestKind::rename;
  std::optional<bool> same_parent;
  bool file_rename = false;
  PendingRemoteAction source_pending_action = PendingRemoteAction::none;
  std::string_view source_name;
  std::string_view destination_name;
  // Equal revisions: only the source's runtime is behind; different ones: a
  // newer revision of the source is still pending.
  std::uint64_t expected_revision = 0;
  std::uint64_t current_revision = 0;
};
void record_namespace_catalog_refusal(const NamespaceCatalogRefusal& refusal);

// A dirty item may only take a file rename to a temporary name.
void record_dirty_route_refusal(RefusalRequestKind request_kind, std::optional<bool> same_parent,
                                bool temporary_destination, bool file_rename);

// The calling thread's last probe (each probe replaces the one before it).
std::optional<RefusalProbe> last_refusal_probe();
// The same, leaving the thread without a probe.
std::optional<RefusalProbe> take_refusal_probe();

// ---- scan admission tally ----

inline constexpr std::string_view scan_admission_event = "remote_apply.scan_admission";

struct ScanAdmissionTally {
  std::uint64_t tag_missing_only_count = 0;
  std::uint64_t zero_modified_missing_count = 0;
  std::uint64_t lease_mismatch_count = 0;
  std::uint64_t tagged_deferred_count = 0;
  std::uint64_t probe_unavailable_count = 0;
  std::uint64_t effect_started_count = 0;
  std::uint64_t platform_acknowledged_count = 0;
  std::uint64_t waiting_retry_count = 0;
  std::uint64_t generation_unspecified_count = 0;
  std::uint64_t generation_prior_count = 0;
  std::uint64_t generation_target_count = 0;
  std::uint64_t generation_other_count = 0;
  std::uint64_t source_placement_count = 0;
  std::uint64_t target_placement_count = 0;
  std::uint64_t other_placement_count = 0;
  std::uint64_t tag_present_count = 0;
  std::uint64_t zero_modified_count = 0;
  std::uint64_t in_sync_count = 0;
  // Whether the admission's transaction committed; recording leaves it alone.
  bool committed = false;

  static constexpr std::size_t counter_count = 18;
  // The counters in order, each under its own name (the event's keys).
  std::array<std::pair<std::string_view, std::uint64_t>, counter_count> counters() const noexcept;

  friend bool operator==(const ScanAdmissionTally&, const ScanAdmissionTally&) = default;
};

// "committed_observation" or "attempted_rejected_observation".
std::string_view transaction_outcome_word(const ScanAdmissionTally& tally) noexcept;

namespace scan_admission {
// The lookup found no single candidate.
struct NoCandidate {
  friend bool operator==(const NoCandidate&, const NoCandidate&) = default;
};
// The lookup could not be completed.
struct Unavailable {
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
// The in-flight relocation found for the observed object.
struct Found {
  std::string phase;  // the checkpoint phase word
  bool waiting_retry = false;
  std::uint64_t target_identity_generation = 0;  // the lease's
  std::uint64_t object_identity_generation = 0;  // the store's, from before the relocation
  bool at_source_placement = false;
  bool at_target_placement = false;
  bool lease_matches = false;
  friend bool operator==(const Found&, const Found&) = default;
};
}  // namespace scan_admission

struct ScanAdmissionCandidate
    : std::variant<scan_admission::NoCandidate, scan_admission::Unavailable, scan_admission::Found> {
  using variant::variant;
};

// The facts of the observation the candidate was looked up for.
struct ScanObservationFacts {
  std::uint64_t observed_identity_generation = 0;  // 0 when unspecified
  bool zero_modified = false;
  bool in_sync = false;
  bool tag_present = false;
};

// Adds one lookup result to the calling thread's tally.
void record_scan_admission_candidate(const ScanAdmissionCandidate& candidate, const ScanObservationFacts& observation);

// Clears the calling thread's tally, `committed` included (an admission begins).
void reset_scan_admission_tally();
// Marks the calling thread's admission as committed.
void mark_scan_admission_committed();
// The calling thread's tally so far.
ScanAdmissionTally current_scan_admission_tally();
// The calling thread's tally, reset in the same step.
ScanAdmissionTally take_scan_admission_tally();

}  // namespace velmora::core
