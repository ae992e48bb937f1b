#include "store/attempts/upload_source_retirement.h"

#include <optional>
#include <string_view>
#include <utility>

#include "store/attempts/planning_failures.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/echo/upload_pre_storage_retries.h"
#include "store/operation_tasks/upload_supersession.h"
#include "store/roots/echo_expectation_reads.h"

namespace velmora::core {

namespace {

using RetirementFailure = std::unexpected<LocalPlanningFailure>;

RetirementFailure retirement_refused() {
  return RetirementFailure(planning_failure(LocalPlanningFailureKind::invalid_input));
}

LocalPlanningFailure retirement_store_failure(StorePhase phase, std::optional<int> code) {
  return LocalPlanningFailure{LocalPlanningFailureKind::store, code, phase, {}};
}
RetirementFailure retirement_failed(StorePhase phase, const sql::DatabaseError& e) {
  return RetirementFailure(retirement_store_failure(phase, e.sqlite_code()));
}

// Nothing of the upload reached the service yet. The attempt updates below
// carry it too, like every attempt change made outside the journal.
constexpr sql::ConstText nothing_stored_yet =
    "NOT EXISTS(SELECT 1 FROM mutation_receipts AS receipt WHERE receipt.root_key=?1 AND receipt.operation_id=?2) "
    "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS checkpoint WHERE checkpoint.root_key=?1 "
    "AND checkpoint.operation_id=?2)";

// ?1 root, ?2 upload, ?3 attempt number.
constexpr auto retirable_text =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo "
    "JOIN root_authority_state AS authority ON authority.root_key=echo.root_key "
    "JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id "
    "JOIN operation_attempts AS attempt ON attempt.root_key=echo.root_key AND attempt.operation_id=echo.operation_id "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 "
    "AND echo.authority_generation=authority.active_authority_generation "
    "AND object.lifecycle='present' AND object.dirty_state='dirty' AND object.local_change_sequence=echo.sequence "
    "AND echo.response_state='pending' AND echo.scan_state='pending' AND echo.echo_state='pending' "
    "AND attempt.attempt_number=?3 AND attempt.state='running' AND attempt.checkpoint_revision=0 AND " +
    nothing_stored_yet + ")";
constexpr std::string_view retirable_sql = retirable_text;

constexpr std::string_view echo_in_active_generation_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations echo JOIN root_authority_state authority "
    "USING(root_key) WHERE echo.root_key=?1 AND echo.operation_id=?2 "
    "AND echo.authority_generation=authority.active_authority_generation)";

constexpr std::string_view echo_object_sql = echo_read_sql::load_echo_object_id;

constexpr auto retirement_cancel_text =
    "UPDATE operation_attempts SET state='cancelled',failure_category='source_superseded_before_storage',"
    "finished_unix_ms=?5,not_before_unix_ms=NULL WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3 "
    "AND lease_generation=?4 AND state='running' AND checkpoint_revision=0 AND " + nothing_stored_yet;

constexpr std::string_view retirement_cancel_sql = retirement_cancel_text;

constexpr auto retirement_settle_text =
    "UPDATE operation_attempts SET state=?5,failure_category=?6,finished_unix_ms=?7,not_before_unix_ms=NULL "
    "WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3 AND lease_generation=?4 AND state='running' "
    "AND checkpoint_revision=0 AND " + nothing_stored_yet;

constexpr std::string_view retirement_settle_sql = retirement_settle_text;

constexpr std::string_view supersede_echo_snapshot_sql =
    "UPDATE stable_content_snapshots SET snapshot_state='superseded' WHERE root_key=?1 AND local_object_id=?2 "
    "AND sequence=(SELECT sequence FROM mutation_echo_expectations WHERE root_key=?1 AND operation_id=?3) "
    "AND snapshot_state='stable'";

constexpr std::string_view supersede_snapshot_sql =
    "UPDATE stable_content_snapshots SET snapshot_state='superseded' WHERE root_key=?1 AND local_object_id=?2 "
    "AND sequence=?3 AND snapshot_state='stable'";

bool retirement_attempt_binds(const LeasedUploadAttempt& a) {
  return sql::fits_integer(a.attempt_number) && sql::fits_integer(a.lease_generation);
}

// One retirement: the upload it names and the facts every step checks.
class Retirement {
 public:
  Retirement(StateStore& store, const RootKey& root, const LeasedUploadAttempt& attempt,
             const UploadContentPayloadV1& reported, const Digest32& digest)
      : store_(store), conn_(store.connection()), root_(root), attempt_(attempt), reported_(reported),
        digest_(digest) {}

  std::expected<void, LocalPlanningFailure> source_matches() {
    auto matches = upload_attempt_source_matches(store_, root_, attempt_, reported_, digest_);
    if (!matches) return RetirementFailure(planning_failure_of(matches.error()));
    if (!*matches) return retirement_refused();
    return {};
  }

  std::expected<void, LocalPlanningFailure> holds(std::string_view statement, sql::Params params) {
    auto yes = conn_.query_i64(statement, params, sql::Caching::uncached);
    if (!yes) return retirement_failed(StorePhase::inside_transaction, yes.error());
    if (*yes == 0) return retirement_refused();
    return {};
  }

  std::expected<void, LocalPlanningFailure> retry_history(PreStorageTail tail) {
    auto follows = classify_upload_pre_storage_retries(conn_, root_.view(), op(), tail);
    if (!follows) return RetirementFailure(planning_failure_of(follows.error()));
    if (!*follows) return retirement_refused();
    return {};
  }

  std::expected<void, LocalPlanningFailure> echo_in_active_generation() {
    return holds(echo_in_active_generation_sql, {root_.view(), op()});
  }

  std::expected<std::int64_t, LocalPlanningFailure> write(std::string_view statement, sql::Params params) {
    auto changed = conn_.execute(statement, params, sql::Caching::uncached);
    if (!changed) return retirement_failed(StorePhase::write, changed.error());
    return *changed;
  }

  std::string_view op() const { return attempt_.operation_id.view(); }
  const RootKey& root() const { return root_; }
  const LeasedUploadAttempt& attempt() const { return attempt_; }
  const UploadContentPayloadV1& reported() const { return reported_; }
  StateStore& store() { return store_; }
  sql::Connection& conn() { return conn_; }

 private:
  StateStore& store_;
  sql::Connection& conn_;
  const RootKey& root_;
  const LeasedUploadAttempt& attempt_;
  const UploadContentPayloadV1& reported_;
  const Digest32& digest_;
};

// BEGIN IMMEDIATE, the body, then COMMIT on a value; any failure rolls back
// (a failed ROLLBACK is tried once more and otherwise ignored).
template <class T, class Body>
std::expected<T, LocalPlanningFailure> in_retirement_transaction(StateStore& store, Body&& body) {
  auto tx = store.connection().begin(sql::TransactionBehavior::immediate);
  if (!tx) return retirement_failed(StorePhase::begin, tx.error());
  auto result = body();
  if (!result) {
    tx->abandon();
    return result;
  }
  if (auto committed = tx->commit(); !committed) return retirement_failed(StorePhase::commit, committed.error());
  return result;
}

std::expected<void, LocalPlanningFailure> probe_steps(Retirement& r) {
  if (auto matches = r.source_matches(); !matches) return matches;
  if (!sql::fits_integer(r.attempt().attempt_number)) return retirement_refused();
  return r.holds(retirable_sql, {r.root().view(), r.op(), r.attempt().attempt_number});
}

std::expected<void, LocalPlanningFailure> retire_steps(Retirement& r, std::uint64_t finished_unix_ms) {
  if (auto matches = r.source_matches(); !matches) return matches;
  if (auto active = r.echo_in_active_generation(); !active) return active;
  auto object = r.conn().query_single_row(echo_object_sql, {r.root().view(), r.op()},
                                          [](const sql::Row& row) { return row.blob(0); }, sql::Caching::uncached);
  if (!object) return retirement_failed(StorePhase::inside_transaction, object.error());
  if (auto running = r.retry_history(PreStorageTail::running); !running) return running;
  if (!retirement_attempt_binds(r.attempt()) || !sql::fits_integer(finished_unix_ms)) return retirement_refused();

  const auto& a = r.attempt();
  auto cancelled = r.write(retirement_cancel_sql,
                           {r.root().view(), r.op(), a.attempt_number, a.lease_generation, finished_unix_ms});
  if (!cancelled) return RetirementFailure(cancelled.error());
  auto superseded = r.write(supersede_echo_snapshot_sql, {r.root().view(), sql::blob(*object), r.op()});
  if (!superseded) return RetirementFailure(superseded.error());
  if (*cancelled != 1 || *superseded != 1) return retirement_refused();
  return r.retry_history(PreStorageTail::superseded);
}

std::expected<bool, LocalPlanningFailure> retire_or_block_steps(Retirement& r, std::uint64_t finished_unix_ms) {
  if (auto matches = r.source_matches(); !matches) return RetirementFailure(matches.error());
  if (auto running = r.retry_history(PreStorageTail::running); !running) return RetirementFailure(running.error());
  if (auto active = r.echo_in_active_generation(); !active) return RetirementFailure(active.error());
  auto still_linked = upload_echo_matches_link(r.store(), r.root(), r.attempt().operation_id, false);
  if (!still_linked) return RetirementFailure(planning_failure_of(still_linked.error()));
  if (!retirement_attempt_binds(r.attempt()) || !sql::fits_integer(finished_unix_ms)) return retirement_refused();

  const auto& a = r.attempt();
  const std::string_view state = *still_linked ? "cancelled" : "blocked";
  const std::string_view category = *still_linked ? "source_superseded_before_storage" : "reconcile_mutation";
  auto settled = r.write(retirement_settle_sql, {r.root().view(), r.op(), a.attempt_number, a.lease_generation, state,
                                              category, finished_unix_ms});
  if (!settled) return RetirementFailure(settled.error());
  if (*settled != 1) return retirement_refused();
  if (!*still_linked) return false;

  const auto& source = r.reported().snapshot_provenance;
  if (!sql::fits_integer(source.sequence)) return retirement_refused();
  // The reported save may already have been superseded by another path:
  // that leaves the same state, so the count is not checked.
  auto superseded =
      r.write(supersede_snapshot_sql, {r.root().view(), source.local_object_id.bytes(), source.sequence});
  if (!superseded) return RetirementFailure(superseded.error());
  if (auto history = r.retry_history(PreStorageTail::superseded); !history) return RetirementFailure(history.error());
  return true;
}

}  // namespace

std::expected<void, LocalPlanningFailure> probe_source_retirement(StateStore& store, const RootKey& root_key,
                                                                  const LeasedUploadAttempt& attempt,
                                                                  const UploadContentPayloadV1& reported,
                                                                  const Digest32& source_digest) {
  auto& conn = store.connection();
  auto tx = conn.begin(sql::TransactionBehavior::immediate);
  if (!tx) return retirement_failed(StorePhase::begin, tx.error());
  Retirement r(store, root_key, attempt, reported, source_digest);
  auto answer = probe_steps(r);
  // The probe changes nothing in any case; it must not leave the write lock
  // held either, so a failed ROLLBACK is tried once more.
  auto rolled_back = tx->rollback();
  if (!rolled_back && conn.in_transaction()) (void)conn.execute("ROLLBACK", {}, sql::Caching::uncached);
  if (answer && !rolled_back) return retirement_failed(StorePhase::rollback, rolled_back.error());
  return answer;
}

std::expected<void, LocalPlanningFailure> retire_superseded_upload_source(StateStore& store, const RootKey& root_key,
                                                                          const LeasedUploadAttempt& attempt,
                                                                          const UploadContentPayloadV1& reported,
                                                                          const Digest32& source_digest,
                                                                          std::uint64_t finished_unix_ms) {
  Retirement r(store, root_key, attempt, reported, source_digest);
  return in_retirement_transaction<void>(store, [&] { return retire_steps(r, finished_unix_ms); });
}

std::expected<bool, LocalPlanningFailure> retire_or_block_upload_source(StateStore& store, const RootKey& root_key,
                                                                        const LeasedUploadAttempt& attempt,
                                                                        const UploadContentPayloadV1& reported,
                                                                        const Digest32& source_digest,
                                                                        std::uint64_t finished_unix_ms) {
  Retirement r(store, root_key, attempt, reported, source_digest);
  return in_retirement_transaction<bool>(store, [&] { return retire_or_block_steps(r, finished_unix_ms); });
}

}  // namespace velmora::core
