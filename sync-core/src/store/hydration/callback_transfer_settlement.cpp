#include "store/hydration/callback_transfer_settlement.h"

#include <limits>
#include <optional>
#include <string>

#include "store/item_runtime/hydration_target.h"
#include "store/local_objects/hydrated_object_usn.h"
#include "store/reservations/transfer_content_checks.h"
#include "operation/identifier.h"
#include "operation/vocabulary.h"
#include "operation_store/transfer_settlement_probe.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {


constexpr std::string_view read_authority_sql =
    "SELECT active_authority_generation FROM root_authority_state WHERE root_key=?1";

constexpr std::string_view read_checkpoints_sql =
    "SELECT checkpoint_kind,segment_ordinal,range_start,range_end_exclusive,logical_bytes,content_revision,"
    "content_fingerprint,committed FROM transfer_checkpoints WHERE root_key=?1 AND operation_id=?2";

// Moves forward only, and never from a link that was not validated yet.
constexpr std::string_view advance_link_usn_sql =
    "UPDATE platform_item_links SET last_validated_usn=?1 WHERE root_key=?2 AND item_id=?3 AND link_token=?4 AND "
    "identity_generation=?5 AND link_state='present' AND platform_local_identity=?6 AND last_validated_usn>0 AND "
    "last_validated_usn<=?1";

constexpr std::string_view settle_attempt_sql =
    "UPDATE operation_attempts SET state=?5,finished_unix_ms=?1,failure_category=?6 WHERE root_key=?2 AND "
    "operation_id=?3 AND lease_generation=?4 AND state='running' AND started_unix_ms IS NOT NULL AND "
    "finished_unix_ms IS NULL AND failure_category IS NULL AND attempt_number=(SELECT MAX(attempt_number) FROM "
    "operation_attempts WHERE root_key=?2 AND operation_id=?3)";

struct CheckpointRow {
  std::string kind;
  std::int64_t ordinal = 0;
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::int64_t logical_bytes = 0;
  std::optional<std::int64_t> revision;
  std::optional<std::string> fingerprint;
  std::int64_t committed = 0;
};

enum class Settlement : std::uint8_t { succeeded, cancelled };

}  // namespace

std::expected<TransferSettlementOutcome, StoreError> settle_callback_transfer_attempt(
    StateStore& store, std::string_view root_key, const HydrationRequest& request,
    const std::optional<HydratedFileObservation>& observation, const std::optional<FinishedCallbackFacts>& finished,
    std::int64_t now_unix_ms) {
  if (now_unix_ms < 0 || !is_bounded_identifier(root_key) || !request.operation_id || !request.bound_to_attempt)
    return std::unexpected(StoreError::invalid_input("settlement arguments"));
  const std::string& operation_id = *request.operation_id;
  auto& conn = store.connection();

  auto tx = conn.begin(sql::TransactionBehavior::deferred);
  if (!tx) return std::unexpected(store_db_failure(StoreOperation::begin_transaction, tx.error()));
  using Out = std::expected<TransferSettlementOutcome, StoreError>;
  auto fail = [&](StoreError e) -> Out {
    tx->abandon();
    return std::unexpected(std::move(e));
  };
  auto stale = [&]() -> Out {
    tx->abandon();
    return TransferSettlementOutcome::Stale;
  };

  const bool fence_match = finished && finished->fence_digest == request.fence_digest;

  // An attempt that is no longer running may already carry this settlement
  // (a repeated call); the checks below still have to hold for it.
  std::optional<SettledTransferAnswer> already;
  auto running = load_hydration_target_state(store, root_key, request, AttemptState::running);
  if (!running) return fail(running.error());
  if (!*running) {
    auto probe = probe_settled_transfer_outcome(store, root_key, request, std::nullopt, std::nullopt);
    if (!probe) return fail(probe.error());
    if (!*probe) return stale();
    if (**probe == SettledTransferAnswer::cancelled_callback_lost && !fence_match) return stale();
    already = **probe;
  }

  auto authority = conn.query_single_row(read_authority_sql, {root_key},
                                         [](const sql::Row& r) { return r.opt_i64(0); });
  if (!authority && !authority.error().is_no_rows()) return fail(store_db_failure(StoreOperation::load, authority.error()));
  if (!sql::fits_integer(request.authority_generation))
    return fail(StoreError::invalid_input("authority generation out of range"));
  if (!authority || *authority != static_cast<std::int64_t>(request.authority_generation)) return stale();

  if (!sql::fits_integer(request.content_version) || !sql::fits_integer(request.revision))
    return fail(StoreError::invalid_input("content version or revision out of range"));
  const auto version = static_cast<std::int64_t>(request.content_version);
  const auto revision = static_cast<std::int64_t>(request.revision);
  auto content = runtime_content_matches(store, root_key, request.item_id, version, revision,
                                         request.content_fingerprint);
  if (!content) return fail(content.error());
  if (!*content) return stale();

  bool all_present = true;
  for (std::size_t i = 0; i < request.requested_ranges.size(); ++i) {
    const auto& range = request.requested_ranges[i];
    if (!sql::fits_integer(range.start) || !sql::fits_integer(range.end) || range.end < range.start)
      return fail(StoreError::invalid_input("requested range"));
    RangeCheckpointFacts facts{static_cast<std::int64_t>(i),
                               static_cast<std::int64_t>(range.start),
                               static_cast<std::int64_t>(range.end),
                               static_cast<std::int64_t>(range.end - range.start),
                               revision,
                               request.content_fingerprint};
    // Every range is still validated once one is known to be missing.
    if (!all_present) continue;
    auto exists = committed_range_checkpoint_exists(store, root_key, operation_id, facts);
    if (!exists) return fail(exists.error());
    if (!*exists) all_present = false;
  }

  auto count = count_transfer_checkpoints(store, root_key, operation_id);
  if (!count) return fail(count.error());

  Settlement settlement = Settlement::cancelled;
  if (all_present) {
    if (finished && !fence_match) return stale();
    settlement = finished && finished->cancelled ? Settlement::cancelled : Settlement::succeeded;
    if (*count != static_cast<std::int64_t>(request.requested_ranges.size())) return stale();
  } else {
    if (!fence_match) return stale();
    // A lost callback may leave ranges partly written, but every row must
    // still belong to this request.
    auto rows = conn.query_rows(read_checkpoints_sql, {root_key, operation_id},
                                [](const sql::Row& r) -> sql::Result<CheckpointRow> {
                                  CheckpointRow c;
                                  auto kind = r.text(0);
                                  if (!kind) return std::unexpected(kind.error());
                                  auto ordinal = r.i64(1);
                                  if (!ordinal) return std::unexpected(ordinal.error());
                                  auto start = r.opt_i64(2);
                                  if (!start) return std::unexpected(start.error());
                                  auto end = r.opt_i64(3);
                                  if (!end) return std::unexpected(end.error());
                                  auto bytes = r.i64(4);
                                  if (!bytes) return std::unexpected(bytes.error());
                                  auto rev = r.opt_i64(5);
                                  if (!rev) return std::unexpected(rev.error());
                                  auto fp = r.opt_text(6);
                                  if (!fp) return std::unexpected(fp.error());
                                  auto committed = r.i64(7);
                                  if (!committed) return std::unexpected(committed.error());
                                  c.kind = std::move(*kind);
                                  c.ordinal = *ordinal;
                                  c.start = *start;
                                  c.end = *end;
                                  c.logical_bytes = *bytes;
                                  c.revision = *rev;
                                  c.fingerprint = std::move(*fp);
                                  c.committed = *committed;
                                  return c;
                                });
    if (!rows) return fail(store_db_failure(StoreOperation::load, rows.error()));
    for (const auto& row : *rows) {
      if (row.kind != "range" || row.committed != 1 || row.revision != revision ||
          row.fingerprint != request.content_fingerprint || row.ordinal < 0 ||
          static_cast<std::uint64_t>(row.ordinal) >= request.requested_ranges.size())
        return stale();
      const auto& range = request.requested_ranges[static_cast<std::size_t>(row.ordinal)];
      if (row.start != static_cast<std::int64_t>(range.start) || row.end != static_cast<std::int64_t>(range.end) ||
          row.logical_bytes < 0 || static_cast<std::uint64_t>(row.logical_bytes) > range.end - range.start)
        return stale();
    }
    settlement = Settlement::cancelled;
  }

  TransferSettlementOutcome outcome;
  if (already) {
    outcome = *already == SettledTransferAnswer::succeeded ? TransferSettlementOutcome::AlreadySucceeded
                                                           : TransferSettlementOutcome::Cancelled;
  } else {
    if (observation) {
      auto advanced = advance_hydrated_object_usn(store, root_key, request, *observation);
      if (!advanced) return fail(advanced.error());
      if (!*advanced) return stale();
      if (!sql::fits_integer(observation->usn) || !sql::fits_integer(request.link_identity_generation))
        return fail(StoreError::invalid_input("observed usn or link generation out of range"));
      auto changed = conn.execute(advance_link_usn_sql,
                                  {observation->usn, root_key, request.item_id, request.link_token.bytes(),
                                   request.link_identity_generation, observation->platform_key.bytes()});
      if (!changed) return fail(store_db_failure(StoreOperation::write, changed.error()));
      if (*changed != 1) return stale();
    }
    if (!sql::fits_integer(request.lease_generation)) return fail(StoreError::invalid_input("lease generation out of range"));
    const bool succeeded = settlement == Settlement::succeeded;
    const std::optional<std::string_view> category =
        succeeded ? std::nullopt : std::optional<std::string_view>(word(AttemptFailureCategory::callback_lost));
    auto settled = conn.execute(settle_attempt_sql,
                                {now_unix_ms, root_key, operation_id, request.lease_generation,
                                 word(succeeded ? AttemptState::succeeded : AttemptState::cancelled), category});
    if (!settled) return fail(store_db_failure(StoreOperation::write, settled.error()));
    if (*settled != 1) return stale();
    outcome = succeeded ? TransferSettlementOutcome::Succeeded : TransferSettlementOutcome::Cancelled;
  }

  auto committed = tx->commit();
  if (committed) return outcome;

  // COMMIT reported failure (and rolled back): the settlement may still have
  // become durable.
  auto probe = probe_settled_transfer_outcome(store, root_key, request, now_unix_ms, observation);
  if (!probe) return std::unexpected(probe.error());
  if (*probe) {
    const bool fits = **probe == SettledTransferAnswer::succeeded
                          ? (outcome == TransferSettlementOutcome::Succeeded ||
                             outcome == TransferSettlementOutcome::AlreadySucceeded)
                          : outcome == TransferSettlementOutcome::Cancelled;
    if (fits)
      return **probe == SettledTransferAnswer::succeeded ? TransferSettlementOutcome::AlreadySucceeded
                                                         : TransferSettlementOutcome::Cancelled;
  }
  return std::unexpected(store_db_failure(StoreOperation::commit, committed.error()));
}

}  // namespace velmora::core
