#pragma once

// The other planned tasks of a root's plan: one per change of a change-feed
// page, one per item of a bootstrap batch, and one placeholder creation per
// placeholder candidate. Placeholder task ids are digests of the candidate,
// so planning the same candidate twice yields the same ids. Pure functions.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/change/remote_item_state.h"
#include "model/item_state/placement.h"
#include "model/operation/plan_task.h"

namespace velmora::core {

// The task of one change that passed the page's cursor checks; intent
// upsert, remove or resync from the change's operation, payload None.
std::expected<PlanTaskRecord, RemoteItemStateError> build_remote_change_task(const RemoteChange& change);

struct BootstrapBatchEntry {
  std::string item_id;
  std::uint64_t revision = 0;
  PlanTaskIntent intent = PlanTaskIntent::upsert;  // as the entry carries it
};
PlanTaskRecord build_bootstrap_item_task(const BootstrapBatchEntry& entry);

struct PlaceholderCandidate {
  std::string item_id;
  std::uint64_t revision = 0;
  std::optional<std::uint64_t> size;  // required for a file
  std::uint64_t modified_unix_ms = 0;
  bool folder = false;
  bool refused = false;  // the caller decided the candidate must not be planned
};

enum class PlaceholderCandidateRefusal : std::uint8_t {
  refused_by_caller = 0,
  file_without_size = 1,
};
std::string_view word(PlaceholderCandidateRefusal refusal) noexcept;  // "refused_by_caller", "file_without_size"

// A CreateIfMissing placeholder task at `placement`, with the guards that
// mode requires.
std::expected<PlanTaskRecord, PlaceholderCandidateRefusal> build_placeholder_candidate_task(
    std::string_view root_key, const PlaceholderCandidate& candidate, const SerializedPlacement& placement);

inline constexpr std::string_view placeholder_task_id_prefix = "placeholder-task";
inline constexpr std::string_view placeholder_event_id_prefix = "placeholder-event";
inline constexpr std::string_view placeholder_idempotency_prefix = "placeholder-idempotency";

// "<prefix>:<64 lower-case hex digits>". Store code outside this module
// derives the "placeholder-task" id of an item with this same function, so
// the digest input is a stored contract.
std::string dry_run_placeholder_id(std::string_view prefix, std::string_view root_key, std::string_view item_id,
                                   std::uint64_t revision);

}  // namespace velmora::core
