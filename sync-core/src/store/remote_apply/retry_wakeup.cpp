#include "store/remote_apply/retry_wakeup.h"

#include <string>
#include <utility>

#include "store/operation_store/remote_apply_task_reads.h"
#include "store/db/sql_text.h"
#include "store/db/store_transaction.h"
#include "store/remote_apply/refresh_sql.h"

namespace velmora::core {

namespace {

using Fail = std::unexpected<StoreError>;

// The attempt is the latest of its operation and its checkpoint is open.
constexpr sql::ConstText latest_with_open_checkpoint =
    " FROM operation_attempts AS attempt"
    " JOIN remote_apply_checkpoints AS checkpoint ON checkpoint.root_key=attempt.root_key"
    " AND checkpoint.operation_id=attempt.operation_id AND checkpoint.attempt_number=attempt.attempt_number"
    " WHERE attempt.root_key=?1 AND attempt.state='waiting_retry'"
    " AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=attempt.root_key AND latest.operation_id=attempt.operation_id)"
    " AND checkpoint.phase<>'writer_committed' AND checkpoint.terminal_disposition IS NULL";

// The retry records the claim knows how to resume. COALESCE keeps a NULL
// column from turning the test into "unknown", which NOT would let through.
constexpr auto broken_retry_text =
    "SELECT EXISTS(SELECT 1" + latest_with_open_checkpoint +
    " AND NOT COALESCE((attempt.failure_category='interrupted' AND attempt.retry_count IN (1,2)"
    " AND attempt.not_before_unix_ms IS NOT NULL)"
    " OR (attempt.failure_category='download_traffic_blocked' AND checkpoint.effect='refresh_resident'"
    " AND ((checkpoint.phase IN ('running_lease','cache_committed') AND attempt.retry_count IN (0,1,2)"
    " AND attempt.not_before_unix_ms>=0)"
    " OR (attempt.retry_count>=1 AND attempt.not_before_unix_ms IS NULL))), 0))";
constexpr std::string_view broken_retry_sql = broken_retry_text;

// ?2 now, ?3/?4 the removal pin.
constexpr auto next_due_text =
    "SELECT MIN(attempt.not_before_unix_ms)" + latest_with_open_checkpoint +
    " AND attempt.failure_category='interrupted' AND attempt.retry_count IN (1,2)"
    " AND attempt.not_before_unix_ms>?2"
    " AND EXISTS(SELECT 1 FROM sync_tree_items AS tree WHERE tree.root_key=checkpoint.root_key"
    " AND tree.item_id=checkpoint.item_id"
    " AND tree.tombstone=CASE WHEN checkpoint.effect='remove_same_link' THEN 1 ELSE 0 END)"
    " AND (checkpoint.effect<>'remove_same_link' OR NOT EXISTS(SELECT 1 FROM platform_item_links AS link"
    " JOIN local_objects AS child ON child.root_key=link.root_key AND child.lifecycle<>'replaced'"
    " AND json_extract(child.current_placement,'$.stable_parent.platform_key')=lower(hex(link.platform_local_identity))"
    " WHERE link.root_key=checkpoint.root_key AND link.item_id=checkpoint.item_id AND link.link_state='present'))"
    " AND (?3 IS NULL OR checkpoint.effect<>'remove_same_link'"
    " OR (checkpoint.operation_id=?3 AND checkpoint.attempt_number=?4))";
constexpr std::string_view next_due_sql = next_due_text;

// ?1 root, ?2 operation, ?3 item, ?4 pending revision, ?5 fingerprint, ?6 link
// generation, ?7 size, ?8 link token, ?9 authority generation.
constexpr auto block_refresh_text =
    "UPDATE operation_attempts AS attempt SET state='blocked', failure_category='download_traffic_blocked'"
    " WHERE attempt.root_key=?1 AND attempt.operation_id=?2 AND attempt.attempt_number=0"
    " AND attempt.state IN ('pending','runnable') AND attempt.failure_category IS NULL"
    " AND attempt.lease_generation IS NULL AND attempt.started_unix_ms IS NULL AND attempt.finished_unix_ms IS NULL"
    " AND attempt.not_before_unix_ms IS NULL AND attempt.retry_count=0 AND attempt.checkpoint_revision=0"
    " AND NOT EXISTS(SELECT 1 FROM operation_attempts AS later WHERE later.root_key=?1 AND later.operation_id=?2"
    " AND later.attempt_number>0)"
    " AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints WHERE root_key=?1 AND operation_id=?2)"
    " AND EXISTS(SELECT 1 FROM operation_tasks AS task WHERE" + admitted_refresh_task + ")"
    " AND EXISTS(SELECT 1 FROM item_runtime_states AS state WHERE" + admitted_refresh_item + ")";
constexpr std::string_view block_refresh_sql = block_refresh_text;

StoreError load_failure(const sql::DatabaseError& e) {
  return StoreError::db(StoreOperation::load, StoreErrorKind::sqlite, e.sqlite_code());
}

bool fits(std::uint64_t v) { return sql::fits_integer(v); }

}  // namespace

std::expected<std::optional<std::int64_t>, StoreError> next_remote_apply_retry_due(
    StateStore& store, const RootKey& root_key, std::int64_t now_unix_ms,
    const std::optional<RemoteApplyRemovalPin>& removal_pin) {
  if (now_unix_ms < 0) return refuse_input("retry wake-up: negative time");

  auto broken = store.connection().query_i64(broken_retry_sql, {root_key.view()});
  if (!broken) return Fail(load_failure(broken.error()));
  if (*broken != 0) return broken_stored_data("a waiting remote-apply retry carries a retry record the claim cannot read");

  if (removal_pin && removal_pin->attempt_number < 0) return refuse_input("retry wake-up: negative pinned attempt");
  const sql::Param pin_operation = removal_pin ? sql::Param(removal_pin->operation_id) : sql::Param(sql::null);
  const sql::Param pin_attempt = removal_pin ? sql::Param(removal_pin->attempt_number) : sql::Param(sql::null);
  auto due = store.connection().query_single_row(next_due_sql, {root_key.view(), now_unix_ms, pin_operation, pin_attempt},
                                                 [](const sql::Row& row) { return row.opt_i64(0); });
  if (!due) return Fail(load_failure(due.error()));
  return *due;
}

std::expected<bool, StoreError> block_refresh_for_download_traffic(StateStore& store, const RootKey& root_key,
                                                                  const RefreshContentAdmission& admission,
                                                                  std::uint8_t kind, std::string_view label) {
  if (kind != download_traffic_block_kind) return refuse_input("download-traffic block: unknown kind");
  if (is_blank(label) || label.size() > max_download_traffic_block_label_bytes)
    return refuse_input("download-traffic block: label");
  if (!parse_content_hash_hex(admission.content_fingerprint))
    return refuse_input("download-traffic block: content fingerprint");

  return in_transaction(store, sql::TransactionBehavior::deferred, [&]() -> std::expected<Kept<bool>, StoreError> {
    if (!fits(admission.pending_revision) || !fits(admission.link_identity_generation) ||
        !fits(admission.content_size) || !fits(admission.authority_generation))
      return refuse_input("download-traffic block: number beyond the signed range");
    auto changed = store.connection().execute(
        block_refresh_sql, {root_key.view(), admission.operation_id, admission.item_id, admission.pending_revision,
                            admission.content_fingerprint, admission.link_identity_generation,
                            admission.content_size, admission.link_token.bytes(), admission.authority_generation});
    if (!changed) return Fail(store_db_failure(StoreOperation::write, changed.error()));
    if (*changed == 1) return keep(true);
    return drop(false);
  });
}

}  // namespace velmora::core
