#include "store/local_objects/native_in_sync_proof.h"

#include <utility>

#include "store/db/receipt_certificate_sql.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace {

// ?1 root, ?2 operation, ?3 strict. The update's side of the proof is the
// one the open-time receipt certificate accepts for a reconciled update: the
// object's base, the item's content and the tree item all hold what the echo
// reported. Here the uploaded snapshot must also still be the stable copy.
constexpr auto in_sync_text =
    "SELECT object.base_remote_revision,receipt.content_version,object.base_fingerprint,object.base_content_size,"
    "(SELECT MAX(attempt.checkpoint_revision) FROM operation_attempts AS attempt WHERE attempt.root_key=?1 "
    "AND attempt.operation_id=?2) FROM mutation_echo_expectations AS echo "
    "JOIN mutation_receipts AS receipt ON receipt.root_key=echo.root_key AND receipt.operation_id=echo.operation_id "
    "JOIN operation_tasks AS task ON task.root_key=echo.root_key AND task.operation_id=echo.operation_id "
    "JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id "
    "JOIN item_runtime_states AS state ON state.root_key=object.root_key AND state.item_id=object.linked_item_id "
    "JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=echo.root_key "
    "AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.echo_state='echoed' "
    "AND receipt.state='reconciled' AND receipt.content_version>0 "
    "AND receipt.authoritative_echo_revision=echo.authoritative_echo_revision AND object.lifecycle='present' "
    "AND snapshot.snapshot_state='stable' AND snapshot.size=echo.expected_size AND" +
    receipt_certificate_detail::expected_upload_checksum + "=lower(echo.expected_fingerprint) AND" +
    receipt_certificate_detail::reconciled_update +
    " AND (?3=0 OR state.pending_remote_action='none')";
constexpr std::string_view in_sync_sql = in_sync_text;

sql::Result<NativeInSyncFacts> read_in_sync_facts(const sql::Row& row) {
  NativeInSyncFacts f;
  return sql::RowColumns(row)(f.base_revision)(f.content_version)(f.fingerprint)(f.size)(f.checkpoint_revision)
      .finish(std::move(f));
}

}  // namespace

std::expected<std::optional<NativeInSyncFacts>, StoreError> native_in_sync_proof(StateStore& store,
                                                                                 const RootKey& root_key,
                                                                                 std::string_view operation_id,
                                                                                 bool strict) {
  auto facts = sql::optional_row(store.connection().query_single_row(
      in_sync_sql, {root_key.view(), operation_id, strict}, read_in_sync_facts, sql::Caching::uncached));
  if (!facts) return std::unexpected(store_db_failure(StoreOperation::load, facts.error()));
  return std::move(*facts);
}

}  // namespace velmora::core
