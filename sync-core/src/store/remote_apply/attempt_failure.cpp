#include "store/remote_apply/attempt_failure.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/db/store_transaction.h"

namespace velmora::core {
namespace {


std::optional<std::int64_t> as_signed(std::uint64_t v) noexcept {
  if (v > sql::max_integer) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// The checkpoint names the attempt number, so the join itself picks the
// attempt that owns the apply.
constexpr std::string_view fail_sql =
    "UPDATE operation_attempts AS attempt SET state='terminal_failed',failure_category='execution_failed',"
    "not_before_unix_ms=NULL,finished_unix_ms=?3 "
    "WHERE attempt.root_key=?1 AND attempt.operation_id=?2 AND attempt.state='running' "
    "AND EXISTS(SELECT 1 FROM remote_apply_checkpoints AS cp WHERE cp.root_key=attempt.root_key "
    "AND cp.operation_id=attempt.operation_id AND cp.attempt_number=attempt.attempt_number "
    "AND cp.phase IN ('running_lease','cache_committed') AND cp.terminal_disposition IS NULL)";

// SET reads the row's values from before the update, so the CASEs see the
// old retry count.
constexpr std::string_view interrupt_sql =
    "UPDATE operation_attempts AS attempt SET state='waiting_retry',failure_category='interrupted',"
    "finished_unix_ms=NULL,"
    "retry_count=CASE attempt.retry_count WHEN 0 THEN 1 ELSE 2 END,"
    "not_before_unix_ms=CASE attempt.retry_count WHEN 0 THEN ?3 WHEN 1 THEN ?4 ELSE ?5 END "
    "WHERE attempt.root_key=?1 AND attempt.operation_id=?2 AND attempt.state='running' "
    "AND attempt.retry_count IN (0,1,2) "
    "AND EXISTS(SELECT 1 FROM remote_apply_checkpoints AS cp WHERE cp.root_key=attempt.root_key "
    "AND cp.operation_id=attempt.operation_id AND cp.attempt_number=attempt.attempt_number "
    "AND cp.terminal_disposition IS NULL "
    "AND (cp.phase='cache_committed' OR (cp.phase='platform_acknowledged' AND cp.effect='refresh_resident')))";

constexpr std::string_view interrupted_not_before_sql =
    "SELECT not_before_unix_ms FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 "
    "AND state='waiting_retry' AND failure_category='interrupted' ORDER BY attempt_number DESC LIMIT 1";

// The relocation gets one more try only while nothing moved under it: the
// checkpoint stopped before the handle was inspected and the item is still
// a clean, present placeholder waiting for exactly that revision's metadata.
constexpr sql::ConstText relocate_requeue_match =
    "attempt.root_key=?1 AND attempt.state='terminal_failed' AND attempt.failure_category='execution_failed' "
    "AND attempt.retry_count=2 "
    "AND EXISTS(SELECT 1 FROM remote_apply_checkpoints AS cp "
    "JOIN item_runtime_states AS rs ON rs.root_key=cp.root_key AND rs.item_id=cp.item_id "
    "JOIN sync_tree_items AS tree ON tree.root_key=cp.root_key AND tree.item_id=cp.item_id "
    "WHERE cp.root_key=attempt.root_key AND cp.operation_id=attempt.operation_id "
    "AND cp.attempt_number=attempt.attempt_number AND cp.effect='relocate_same_link' "
    "AND cp.phase='cache_committed' AND cp.terminal_disposition IS NULL "
    "AND rs.remote_lifecycle='active' AND rs.placeholder_presence='present' AND rs.local_mutation_state='clean' "
    "AND rs.pending_remote_action='metadata' AND rs.conflict_state='none' AND rs.pending_revision=cp.revision "
    "AND rs.applied_revision<cp.revision AND tree.revision=cp.revision AND tree.tombstone=0)";

constexpr auto requeue_select_text = "SELECT attempt.attempt_number FROM operation_attempts AS attempt WHERE " +
                                     relocate_requeue_match + " ORDER BY attempt.operation_id";
constexpr std::string_view requeue_select_sql = requeue_select_text;

constexpr auto requeue_update_text =
    "UPDATE operation_attempts AS attempt SET state='waiting_retry',failure_category='interrupted',"
    "not_before_unix_ms=?2,finished_unix_ms=NULL WHERE " +
    relocate_requeue_match;
constexpr std::string_view requeue_update_sql = requeue_update_text;

// ?2 registration tag, ?3 link token, ?4 link generation (the lease's prior
// generation), ?5 now. A placeholder whose local object has an editor rename
// in flight is left alone: expediting would race the rename's own apply.
constexpr std::string_view expedite_select_sql =
    "SELECT attempt.operation_id FROM operation_attempts AS attempt "
    "JOIN remote_apply_checkpoints AS cp ON cp.root_key=attempt.root_key AND cp.operation_id=attempt.operation_id "
    "AND cp.attempt_number=attempt.attempt_number "
    "JOIN remote_apply_lease_facts AS lease ON lease.root_key=attempt.root_key "
    "AND lease.operation_id=attempt.operation_id AND lease.attempt_number=attempt.attempt_number "
    "JOIN sync_root_platforms AS platform ON platform.root_key=attempt.root_key "
    "JOIN platform_item_links AS link ON link.root_key=cp.root_key AND link.item_id=cp.item_id "
    "JOIN item_runtime_states AS rs ON rs.root_key=cp.root_key AND rs.item_id=cp.item_id "
    "WHERE attempt.root_key=?1 "
    "AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=attempt.root_key AND latest.operation_id=attempt.operation_id) "
    "AND attempt.state='waiting_retry' AND attempt.failure_category='interrupted' "
    "AND attempt.retry_count IN (1,2) AND attempt.not_before_unix_ms>?5 "
    "AND cp.phase='cache_committed' AND cp.terminal_disposition IS NULL AND cp.link_token=?3 "
    "AND lease.prior_identity_generation=?4 AND platform.registration_tag=?2 "
    "AND link.link_token=cp.link_token AND link.identity_generation=cp.identity_generation "
    "AND link.link_state='present' "
    "AND rs.placeholder_presence='present' AND rs.platform_identity_generation=lease.prior_identity_generation "
    "AND rs.local_mutation_state='clean' AND rs.conflict_state='none' "
    "AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS proposal JOIN local_objects AS object "
    "ON object.root_key=proposal.root_key AND object.local_object_id=proposal.local_object_id "
    "WHERE proposal.root_key=cp.root_key AND object.linked_item_id=cp.item_id AND proposal.proposal_kind='rename' "
    "AND proposal.decision_state IN ('pending','accepted') AND proposal.completion_state='pending') "
    "ORDER BY attempt.operation_id LIMIT 2";

constexpr std::string_view expedite_update_sql =
    "UPDATE operation_attempts AS attempt SET not_before_unix_ms=?3 "
    "WHERE attempt.root_key=?1 AND attempt.operation_id=?2 "
    "AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=?1 AND latest.operation_id=?2) "
    "AND attempt.state='waiting_retry' AND attempt.failure_category='interrupted' "
    "AND attempt.retry_count IN (1,2) AND attempt.not_before_unix_ms>?3";

// The payload is read only where it is valid JSON, so a damaged task row does
// not match instead of failing the statement. The retry count is kept: a
// traffic block is not a failure of the apply.
constexpr std::string_view defer_refresh_sql =
    "UPDATE operation_attempts AS attempt SET state='waiting_retry',failure_category='download_traffic_blocked',"
    "not_before_unix_ms=?3,finished_unix_ms=NULL "
    "WHERE attempt.root_key=?1 AND attempt.operation_id=?2 AND attempt.state='running' "
    "AND attempt.retry_count IN (0,1,2) "
    "AND EXISTS(SELECT 1 FROM remote_apply_checkpoints AS cp WHERE cp.root_key=attempt.root_key "
    "AND cp.operation_id=attempt.operation_id AND cp.attempt_number=attempt.attempt_number "
    "AND cp.effect='refresh_resident' AND cp.phase IN ('running_lease','cache_committed') "
    "AND cp.terminal_disposition IS NULL) "
    "AND EXISTS(SELECT 1 FROM operation_tasks AS task WHERE task.root_key=attempt.root_key "
    "AND task.operation_id=attempt.operation_id AND task.intent='refresh_resident_content' "
    "AND task.executor_family='transfer' "
    "AND CASE WHEN json_valid(task.payload) THEN json_extract(task.payload,'$.payload.Metadata.RemoteApply.effect') "
    "END='RefreshResident')";

constexpr std::string_view refresh_live_sql =
    "SELECT EXISTS(SELECT 1 FROM remote_apply_checkpoints AS cp "
    "JOIN operation_attempts AS attempt ON attempt.root_key=cp.root_key AND attempt.operation_id=cp.operation_id "
    "AND attempt.attempt_number=cp.attempt_number "
    "JOIN sync_tree_items AS tree ON tree.root_key=cp.root_key AND tree.item_id=cp.item_id "
    "JOIN item_runtime_states AS rs ON rs.root_key=cp.root_key AND rs.item_id=cp.item_id "
    "WHERE cp.root_key=?1 AND cp.operation_id=?2 AND cp.attempt_number=?3 AND cp.effect='refresh_resident' "
    "AND cp.phase IN ('running_lease','cache_committed','handle_inspected') AND cp.terminal_disposition IS NULL "
    "AND attempt.state IN ('running','waiting_retry') AND tree.tombstone=0 AND tree.revision=cp.revision "
    "AND rs.pending_revision=cp.revision AND rs.pending_remote_action='content')";

// The identity blob, with the one rule the shared parser leaves to callers
// that store the generation: it must fit a signed SQL integer.
std::expected<PlaceholderIdentity, StoreError> read_identity(std::span<const PlaceholderIdentityEntry> identities) {
  if (identities.empty()) return std::unexpected(StoreError::invalid_input("no placeholder identity"));
  const auto& entry = identities.front();
  if (entry.form != placeholder_identity_unmarked_form && entry.form != placeholder_identity_blob_form)
    return std::unexpected(StoreError::invalid_input("unrecognised placeholder identity form"));
  auto parsed = parse_placeholder_identity_blob(entry.identity);
  if (!parsed)
    return std::unexpected(StoreError::invalid_input("placeholder identity: " + std::string(word(parsed.error()))));
  if (parsed->identity_generation > sql::max_integer)
    return std::unexpected(StoreError::invalid_input("placeholder identity generation out of range"));
  return *parsed;
}

}  // namespace

std::expected<void, StoreError> fail_remote_apply_attempt(StateStore& store, const RootKey& root_key,
                                                          const OperationId& operation_id,
                                                          std::uint64_t finished_unix_ms) {
  const auto finished = as_signed(finished_unix_ms);
  if (!finished) return std::unexpected(StoreError::invalid_input("finished time out of range"));

  auto changed = store.connection().execute(fail_sql, {root_key.view(), operation_id.view(), *finished});
  if (!changed) return std::unexpected(store_db_failure(StoreOperation::write, changed.error()));
  if (*changed != 1)
    return std::unexpected(StoreError::invalid_input("no running remote-apply attempt before its effect"));
  return {};
}

std::expected<std::int64_t, StoreError> interrupt_remote_apply_attempt(StateStore& store,
                                                                       const RootKey& root_key,
                                                                       const OperationId& operation_id,
                                                                       std::uint64_t now_unix_ms) {
  const auto now = as_signed(now_unix_ms);
  // Checking the last rung covers the two shorter ones.
  if (!now || *now > std::numeric_limits<std::int64_t>::max() - interrupted_retry_last_delay_ms)
    return std::unexpected(StoreError::invalid_input("retry time out of range"));

  auto& conn = store.connection();
  auto changed = conn.execute(interrupt_sql, {root_key.view(), operation_id.view(),
                                              *now + interrupted_retry_first_delay_ms,
                                              *now + interrupted_retry_second_delay_ms,
                                              *now + interrupted_retry_last_delay_ms});
  if (!changed) return std::unexpected(store_db_failure(StoreOperation::write, changed.error()));
  if (*changed != 1)
    return std::unexpected(StoreError::invalid_input("no running remote-apply attempt that may be retried"));

  auto stored = conn.query_i64(interrupted_not_before_sql, {root_key.view(), operation_id.view()});
  if (!stored) return std::unexpected(store_db_failure(StoreOperation::load, stored.error()));
  return *stored;
}

std::expected<std::vector<std::uint64_t>, StoreError> requeue_failed_relocate_attempts(
    StateStore& store, const RootKey& root_key, std::uint64_t not_before_unix_ms) {
  const auto not_before = as_signed(not_before_unix_ms);
  if (!not_before) return std::unexpected(StoreError::invalid_input("not-before time out of range"));

  auto& conn = store.connection();
  return in_transaction(store, sql::TransactionBehavior::deferred,
                        [&]() -> std::expected<std::vector<std::uint64_t>, StoreError> {
    auto numbers =
        conn.query_rows(requeue_select_sql, {root_key.view()}, [](const sql::Row& row) { return row.i64(0); });
    if (!numbers) return std::unexpected(store_db_failure(StoreOperation::load, numbers.error()));
    std::vector<std::uint64_t> requeued;
    requeued.reserve(numbers->size());
    for (auto n : *numbers) {
      if (n < 0) return std::unexpected(StoreError::invalid_stored_data("negative attempt number"));
      requeued.push_back(static_cast<std::uint64_t>(n));
    }
    auto changed = conn.execute(requeue_update_sql, {root_key.view(), *not_before});
    if (!changed) return std::unexpected(store_db_failure(StoreOperation::write, changed.error()));
    if (*changed != static_cast<std::int64_t>(requeued.size()))
      return std::unexpected(StoreError::invalid_stored_data("re-queued attempts differ from the ones selected"));
    return requeued;
  });
}

std::expected<InterruptedRetryExpedite, StoreError> expedite_interrupted_retry_for_identity(
    StateStore& store, const RootKey& root_key, std::span<const PlaceholderIdentityEntry> identities,
    std::uint64_t now_unix_ms) {
  const auto now = as_signed(now_unix_ms);
  if (!now) return std::unexpected(StoreError::invalid_input("current time out of range"));
  auto identity = read_identity(identities);
  if (!identity) return std::unexpected(identity.error());
  const auto generation = static_cast<std::int64_t>(identity->identity_generation);

  auto& conn = store.connection();
  return in_transaction(store, sql::TransactionBehavior::deferred,
                        [&]() -> std::expected<InterruptedRetryExpedite, StoreError> {
    auto operations =
        conn.query_rows(expedite_select_sql,
                        {root_key.view(), identity->root_tag, identity->link_token.bytes(), generation, *now},
                        [](const sql::Row& row) { return row.text(0); });
    if (!operations) return std::unexpected(store_db_failure(StoreOperation::load, operations.error()));
    if (operations->empty()) return InterruptedRetryExpedite::none_matched;
    if (operations->size() > 1)
      return std::unexpected(StoreError::invalid_stored_data("two interrupted retries claim one placeholder"));
    auto changed = conn.execute(expedite_update_sql, {root_key.view(), operations->front(), *now});
    if (!changed) return std::unexpected(store_db_failure(StoreOperation::write, changed.error()));
    if (*changed != 1)
      return std::unexpected(StoreError::invalid_stored_data("interrupted retry changed under the update"));
    return InterruptedRetryExpedite::brought_forward;
  });
}

std::expected<std::int64_t, StoreError> defer_refresh_for_download_traffic_block(StateStore& store,
                                                                                 const RootKey& root_key,
                                                                                 const OperationId& operation_id,
                                                                                 std::uint64_t not_before_unix_ms) {
  const auto not_before = as_signed(not_before_unix_ms);
  if (!not_before) return std::unexpected(StoreError::invalid_input("not-before time out of range"));

  auto changed = store.connection().execute(defer_refresh_sql, {root_key.view(), operation_id.view(), *not_before});
  if (!changed) return std::unexpected(store_db_failure(StoreOperation::write, changed.error()));
  if (*changed != 1)
    return std::unexpected(StoreError::invalid_input("no running refresh attempt before its handle inspection"));
  return *not_before;
}

std::expected<bool, StoreError> refresh_checkpoint_is_live(StateStore& store, const RootKey& root_key,
                                                           const OperationId& operation_id,
                                                           std::uint64_t attempt_number) {
  const auto attempt = as_signed(attempt_number);
  if (!attempt || *attempt < 1) return std::unexpected(StoreError::invalid_input("attempt number"));

  auto live = store.connection().query_i64(refresh_live_sql, {root_key.view(), operation_id.view(), *attempt});
  if (!live) return std::unexpected(store_db_failure(StoreOperation::load, live.error()));
  return *live == 1;
}

}  // namespace velmora::core
