#include "store/operation_tasks/supersession_chain.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "model/json/codec.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/operation_tasks/dispatch_rows.h"

namespace velmora::core {

namespace {

using Failure = SupersessionChainFailure;

constexpr std::size_t max_plan_events = 512;
constexpr std::size_t max_identifier_bytes = 1024;

struct SupersededPlan {
  EncodedPayload plan;
  std::vector<std::string> event_ids;
};

std::expected<SupersededPlan, Failure> read_superseded_plan(sql::Connection& conn, const RootKey& root_key,
                                                            std::string_view operation_id) {
  auto row = read_local_observation_task_row(conn, root_key, operation_id);
  if (!row) return std::unexpected(Failure::store_failure);
  if (!*row) return std::unexpected(Failure::inconsistent);
  auto event_ids = json::read<std::vector<std::string>>((*row)->source_event_ids);
  if (!event_ids) return std::unexpected(Failure::inconsistent);
  auto envelope = json::read<PayloadEnvelope>((*row)->payload);
  if (!envelope) return std::unexpected(Failure::inconsistent);
  auto* plan = std::get_if<EncodedPayload>(&envelope->payload);
  if (plan == nullptr) return std::unexpected(Failure::inconsistent);
  return SupersededPlan{std::move(*plan), std::move(*event_ids)};
}

// The earlier plan is of the same object under the same authority, identity
// and lane, and ended before the later one began.
bool continues(const EncodedPayload& later, const EncodedPayload& earlier) {
  return earlier.source_authority_generation == later.source_authority_generation &&
         earlier.local_object_id == later.local_object_id &&
         earlier.identity_generation == later.identity_generation && earlier.lane == later.lane &&
         earlier.terminal_sequence < later.first_sequence;
}

bool event_ids_bounded(const std::vector<std::string>& ids) {
  if (ids.empty() || ids.size() > max_plan_events) return false;
  for (const std::string& id : ids) {
    if (id.empty() || id.size() > max_identifier_bytes) return false;
  }
  return true;
}

struct NamespaceEvent {
  NamespaceEventKind kind;
  std::int64_t sequence;
};

// The latest move or rename among the plan's entries, each of which must be
// the object's own, planned into `operation_id` and planned or settled.
std::expected<std::optional<NamespaceEvent>, Failure> latest_namespace_event(sql::Connection& conn,
                                                                             const RootKey& root_key,
                                                                             std::string_view operation_id,
                                                                             const SupersededPlan& superseded) {
  std::optional<NamespaceEvent> latest;
  for (const std::string& event_id : superseded.event_ids) {
    auto row = read_observation_event_row(conn, root_key, event_id);
    if (!row) return std::unexpected(Failure::store_failure);
    if (!*row) return std::unexpected(Failure::inconsistent);
    const ObservationEventRow& entry = **row;
    const auto& object = superseded.plan.local_object_id.bytes();
    const bool own = entry.local_object_id.size() == object.size() &&
                     std::equal(object.begin(), object.end(), entry.local_object_id.begin());
    if (!own || entry.sequence < 1 || entry.planned_operation_id != operation_id ||
        (entry.status != "planned" && entry.status != "settled")) {
      return std::unexpected(Failure::inconsistent);
    }
    std::optional<NamespaceEventKind> kind;
    if (entry.kind == "moved") kind = NamespaceEventKind::moved;
    if (entry.kind == "renamed") kind = NamespaceEventKind::renamed;
    if (kind && (!latest || entry.sequence > latest->sequence)) latest = NamespaceEvent{*kind, entry.sequence};
  }
  return latest;
}

}  // namespace

std::string_view word(NamespaceEventKind kind) noexcept {
  switch (kind) {
    case NamespaceEventKind::moved: return "moved";
    case NamespaceEventKind::renamed: return "renamed";
  }
  return "unknown";
}

std::expected<std::optional<NamespaceEventKind>, SupersessionChainFailure> resolve_supersession_namespace_kind(
    StateStore& store, const RootKey& root_key, const OperationId& plan_operation_id, const EncodedPayload& plan) {
  auto& conn = store.connection();
  EncodedPayload current = plan;
  std::string current_id(plan_operation_id.view());
  std::set<std::string> followed;
  for (int read = 0; read < max_supersession_chain_plans; ++read) {
    if (!current.supersession) return std::nullopt;
    std::string next_id = current.supersession->source_operation_id;
    if (next_id == current_id || !followed.insert(next_id).second) return std::unexpected(Failure::inconsistent);
    auto superseded = read_superseded_plan(conn, root_key, next_id);
    if (!superseded) return std::unexpected(superseded.error());
    if (!continues(current, superseded->plan) || !event_ids_bounded(superseded->event_ids)) {
      return std::unexpected(Failure::inconsistent);
    }
    auto latest = latest_namespace_event(conn, root_key, next_id, *superseded);
    if (!latest) return std::unexpected(latest.error());
    if (superseded->plan.draft_intent == LocalMutationKind::namespace_change) {
      if (!*latest) return std::unexpected(Failure::inconsistent);
      return (*latest)->kind;
    }
    current = std::move(superseded->plan);
    current_id = std::move(next_id);
  }
  return std::unexpected(Failure::inconsistent);
}

}  // namespace velmora::core
