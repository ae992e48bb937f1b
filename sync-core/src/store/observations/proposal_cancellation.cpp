#include "store/observations/proposal_cancellation.h"

#include <utility>

#include "store/observed_delete_store/directory_delete_seal.h"
#include "store/db/row_columns.h"
#include "store/roots/active_authority.h"
#include "store/db/sql.h"
#include "store/db/store_transaction.h"

namespace velmora::core {
namespace {

constexpr std::string_view proposal_sql =
    "SELECT callback_correlation_hash, completion_state, event_id FROM preoperation_proposals"
    " WHERE root_key=?1 AND proposal_id=?2";

constexpr std::string_view suppress_event_sql =
    "UPDATE local_observation_journal SET status='suppressed' WHERE root_key=?1 AND event_id=?2 AND status='pending'";

constexpr std::string_view cancel_proposal_sql =
    "UPDATE preoperation_proposals SET completion_state='cancelled'"
    " WHERE root_key=?1 AND proposal_id=?2 AND completion_state='pending'";

constexpr std::string_view scan_terminal_sql =
    "SELECT terminal_entry_count, terminal_digest, terminal_platform, terminal_generation FROM local_scan_dedup"
    " WHERE root_key=?1 AND scan_id=?2";

using Outcome = ProposalCancellationOutcome;

struct Proposal {
  sql::Bytes hash;
  std::string completion_state;
  std::string event_id;
};

std::unexpected<StoreError> unproven_scan() {
  return std::unexpected(StoreError::db(StoreOperation::write, StoreErrorKind::invalid_stored_data));
}

}  // namespace

std::expected<ProposalCancellationOutcome, StoreError> cancel_preoperation_proposal(
    StateStore& store, const RootKey& root_key, std::uint64_t authority_generation, const std::string& proposal_id,
    const std::array<std::uint8_t, 32>& callback_correlation_hash) {
  auto& conn = store.connection();
  return in_transaction(store, sql::TransactionBehavior::immediate, [&]() -> std::expected<Kept<Outcome>, StoreError> {
    if (!sql::fits_integer(authority_generation)) return refuse_input("authority generation out of range");
    auto active = read_active_authority_generation(conn, root_key.view());
    if (!active && !active.error().is_no_rows())
      return std::unexpected(store_db_failure(StoreOperation::load, active.error()));
    if (!active || *active != std::optional(static_cast<std::int64_t>(authority_generation)))
      return keep(Outcome::not_applicable);

    auto proposal = sql::optional_row(conn.query_single_row(proposal_sql, {root_key.view(), proposal_id},
                                                            [](const sql::Row& row) {
                                                              Proposal p;
                                                              return sql::RowColumns(row)(p.hash)(p.completion_state)(
                                                                         p.event_id)
                                                                  .finish(std::move(p));
                                                            }));
    if (!proposal) return std::unexpected(store_row_failure(StoreOperation::load, proposal.error(), "proposal"));
    if (!*proposal || (*proposal)->hash != sql::Bytes(callback_correlation_hash.begin(), callback_correlation_hash.end()))
      return keep(Outcome::not_applicable);
    const Proposal& p = **proposal;
    if (p.completion_state == "cancelled") return keep(Outcome::cancelled);
    if (p.completion_state == "completed") return keep(Outcome::completed);
    if (p.completion_state != "pending") return keep(Outcome::not_applicable);

    auto suppressed = conn.execute(suppress_event_sql, {root_key.view(), p.event_id});
    if (!suppressed) return std::unexpected(store_db_failure(StoreOperation::write, suppressed.error()));
    if (*suppressed != 1) return drop(Outcome::not_applicable);
    auto cancelled = conn.execute(cancel_proposal_sql, {root_key.view(), proposal_id});
    if (!cancelled) return std::unexpected(store_db_failure(StoreOperation::write, cancelled.error()));
    // A suppressed event must never stay behind for a proposal left pending.
    if (*cancelled != 1) return drop(Outcome::not_applicable);
    if (auto sealed = cancel_directory_delete_seal(store, root_key, proposal_id); !sealed)
      return std::unexpected(std::move(sealed.error()));
    return keep(Outcome::cancelled);
  });
}

std::expected<void, StoreError> verify_scan_terminal_facts(StateStore& store, const RootKey& root_key,
                                                           const std::optional<ScanTerminalFacts>& facts,
                                                           ScanPlatform platform) {
  if (!facts) return unproven_scan();
  struct Stored {
    std::optional<std::int64_t> entries;
    std::optional<sql::Bytes> digest;
    std::optional<std::string> platform;
    std::optional<std::int64_t> generation;
  };
  auto stored = sql::optional_row(store.connection().query_single_row(
      scan_terminal_sql, {root_key.view(), facts->scan_id}, [](const sql::Row& row) {
        Stored s;
        return sql::RowColumns(row)(s.entries)(s.digest)(s.platform)(s.generation).finish(std::move(s));
      }));
  if (!stored) return std::unexpected(store_db_failure(StoreOperation::load, stored.error()));
  const std::string_view wanted = platform == ScanPlatform::windows ? "windows" : "macos";
  const bool proven =
      *stored && (*stored)->entries && *(*stored)->entries > 0 && (*stored)->digest &&
      *(*stored)->digest == sql::Bytes(facts->terminal_digest.begin(), facts->terminal_digest.end()) &&
      (*stored)->generation && *(*stored)->generation >= 0 && *(*stored)->generation == facts->terminal_generation &&
      (*stored)->platform && *(*stored)->platform == wanted && facts->platform == platform;
  if (!proven) return unproven_scan();
  return {};
}

}  // namespace velmora::core
