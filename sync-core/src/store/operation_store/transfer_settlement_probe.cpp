#include "store/operation_store/transfer_settlement_probe.h"

#include <limits>

#include "store/item_runtime/hydration_target.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {


// ?3 the state, ?4 the failure category (NULL for success), ?5 the required
// finish time or NULL, ?6 the request's authority generation.
constexpr std::string_view settled_attempt_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts AS attempt JOIN root_authority_state AS authority ON "
    "authority.root_key=attempt.root_key WHERE attempt.root_key=?1 AND attempt.operation_id=?2 "
    "AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest WHERE "
    "latest.root_key=?1 AND latest.operation_id=?2) "
    "AND attempt.state=?3 AND attempt.failure_category IS ?4 AND attempt.attempt_number>0 "
    "AND attempt.lease_generation>0 AND attempt.started_unix_ms IS NOT NULL "
    "AND attempt.finished_unix_ms IS NOT NULL AND attempt.finished_unix_ms>=attempt.started_unix_ms "
    "AND (?5 IS NULL OR attempt.finished_unix_ms=?5) AND authority.active_authority_generation=?6)";

// The file the settlement observed is still the one the link and every live
// linked object stand on.
constexpr std::string_view observed_file_sql =
    "SELECT EXISTS(SELECT 1 FROM platform_item_links WHERE root_key=?1 AND item_id=?2 AND "
    "platform_local_identity=?3 AND last_validated_usn=?4) AND NOT EXISTS(SELECT 1 FROM local_objects WHERE "
    "root_key=?1 AND linked_item_id=?2 AND lifecycle<>'replaced' AND (lifecycle<>'present' OR "
    "dirty_state<>'clean' OR platform_key<>?3 OR observed_usn IS NOT ?4))";

constexpr std::string_view count_checkpoints_sql =
    "SELECT COUNT(*) FROM transfer_checkpoints WHERE root_key=?1 AND operation_id=?2";

}  // namespace

std::expected<std::optional<SettledTransferAnswer>, StoreError> probe_settled_transfer_outcome(
    StateStore& store, const RootKey& root_key, const HydrationRequest& request,
    std::optional<std::int64_t> required_finish_unix_ms, const std::optional<HydratedFileObservation>& observation) {
  if (!request.operation_id) return std::optional<SettledTransferAnswer>{};
  if (request.authority_generation > sql::max_integer || (observation && observation->usn > sql::max_integer))
    return std::unexpected(StoreError::invalid_input("authority generation or usn out of range"));
  auto& conn = store.connection();

  struct Probe {
    SettledTransferAnswer answer;
    AttemptState state;
    std::optional<std::string_view> category;
  };
  const Probe probes[] = {
      {SettledTransferAnswer::succeeded, AttemptState::succeeded, std::nullopt},
      {SettledTransferAnswer::cancelled_callback_lost, AttemptState::cancelled,
       word(AttemptFailureCategory::callback_lost)},
  };
  for (const auto& p : probes) {
    auto target = load_hydration_target_state(store, root_key, request, p.state);
    if (!target) return std::unexpected(target.error());
    if (!*target) continue;
    auto settled = conn.query_i64(settled_attempt_sql, {root_key.view(), *request.operation_id, word(p.state),
                                                        p.category, required_finish_unix_ms,
                                                        request.authority_generation});
    if (!settled) return std::unexpected(store_error_at(StoreOperation::load, settled.error()));
    if (*settled != 1) continue;
    if (observation) {
      auto on_file = conn.query_i64(
          observed_file_sql, {root_key.view(), request.item_id, observation->platform_key.bytes(), observation->usn});
      if (!on_file) return std::unexpected(store_error_at(StoreOperation::load, on_file.error()));
      if (*on_file != 1) continue;
    }
    return std::optional<SettledTransferAnswer>{p.answer};
  }
  return std::optional<SettledTransferAnswer>{};
}

std::expected<std::int64_t, StoreError> count_transfer_checkpoints(StateStore& store, const RootKey& root_key,
                                                                   const OperationId& operation_id) {
  auto n = store.connection().query_i64(count_checkpoints_sql, {root_key.view(), operation_id.view()});
  if (!n) return std::unexpected(store_error_at(StoreOperation::load, n.error()));
  return *n;
}

}  // namespace velmora::core
