#include "store/operation_store/journal_verification_receipts.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_upload_binding.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/echo/receipt_followups.h"
#include "store/local_objects/receipt_upload_checks.h"
#include "store/operation_tasks/mutation_receipt_lookups.h"
#include "store/reservations/upload_lineage_checks.h"

namespace velmora::core {

namespace {

// ---- conditions over the aliases receipt, task, echo, object, snapshot ----

constexpr sql::ConstText latest_attempt_number =
    "(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=receipt.root_key AND latest.operation_id=receipt.operation_id)";

constexpr sql::ConstText settled_attempt =
    " EXISTS(SELECT 1 FROM operation_attempts AS settled WHERE settled.root_key=receipt.root_key"
    " AND settled.operation_id=receipt.operation_id AND settled.attempt_number=" + latest_attempt_number +
    " AND settled.state='succeeded' AND settled.failure_category IS NULL AND settled.finished_unix_ms IS NOT NULL)";

// The checksum the upload promised; none for anything but an upload task.
constexpr sql::ConstText expected_checksum =
    " CASE WHEN task.intent='upload_content' AND task.executor_family='transfer'"
    " AND json_type(task.payload,'$.payload.UploadContent')='object' THEN"
    " CASE WHEN json_type(task.payload,'$.payload.UploadContent.checksum_contract') IS NULL"
    " THEN lower(hex(snapshot.checksum))"
    " WHEN json_extract(task.payload,'$.payload.UploadContent.checksum_contract.contract')='ordered_multipart_md5_v1'"
    " AND json_type(task.payload,'$.payload.UploadContent.storage_checksum')='text'"
    " THEN json_extract(task.payload,'$.payload.UploadContent.storage_checksum') END END";

constexpr sql::ConstText snapshot_of_echo =
    " snapshot.root_key=echo.root_key AND snapshot.local_object_id=echo.local_object_id"
    " AND snapshot.sequence=echo.sequence";

constexpr sql::ConstText bound_placeholder_settled =
    " EXISTS(SELECT 1 FROM operation_tasks AS bind JOIN operation_attempts AS bound"
    " ON bound.root_key=bind.root_key AND bound.operation_id=bind.operation_id"
    " AND bound.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=bind.root_key AND latest.operation_id=bind.operation_id)"
    " WHERE bind.root_key=echo.root_key AND bind.intent='create_placeholder'"
    " AND json_extract(bind.payload,'$.payload.PlaceholderMaterialization.task.CreatePlaceholder.parent_operation_id')"
    "=echo.operation_id"
    " AND json_extract(bind.payload,'$.payload.PlaceholderMaterialization.task.CreatePlaceholder.materialization_mode')"
    "='BindExistingResident'"
    " AND bound.state='succeeded' AND bound.failure_category IS NULL AND bound.finished_unix_ms IS NOT NULL)";

// The object moved past the echo's sequence only by as many quiet metadata
// observations of the same file, where it already stands.
constexpr sql::ConstText quiet_successors =
    " (object.local_change_sequence=echo.sequence OR (object.local_change_sequence>echo.sequence"
    " AND object.local_change_sequence-echo.sequence<=256"
    " AND (SELECT COUNT(*) FROM local_observation_journal AS quiet WHERE quiet.root_key=object.root_key"
    " AND quiet.local_object_id=object.local_object_id AND quiet.sequence>echo.sequence"
    " AND quiet.sequence<=object.local_change_sequence AND quiet.source IN ('watcher_scan','initial_scan')"
    " AND quiet.kind='metadata_modified'"
    " AND (quiet.status='suppressed' OR (quiet.status='pending' AND object.dirty_state='awaiting_remote_echo'))"
    " AND quiet.planned_operation_id IS NULL AND quiet.suppression_operation_id IS NULL"
    " AND quiet.before_placement IS NULL AND quiet.observed_platform_key=object.platform_key"
    " AND quiet.observed_generation=object.platform_identity_generation"
    " AND quiet.observed_creation_evidence=object.creation_evidence"
    " AND quiet.observed_journal_id IS object.journal_id AND quiet.observed_usn IS object.observed_usn"
    " AND quiet.observed_size=object.current_size AND quiet.observed_modified_100ns=object.current_modified_100ns"
    " AND quiet.after_placement=object.current_placement)=object.local_change_sequence-echo.sequence))";

// A reconciled create of a new file with its object where the echo left it.
// The selections compare the echo's checksum text as stored.
constexpr sql::ConstText settled_unlinked_create =
    " task.intent='upload_content' AND task.executor_family='transfer'"
    " AND json_extract(task.payload,'$.payload.UploadContent.unlinked_file_create')=1"
    " AND receipt.state='reconciled' AND receipt.authoritative_echo_revision>=0"
    " AND receipt.authoritative_echo_revision=echo.authoritative_echo_revision"
    " AND echo.expected_mutation_kind='file_create' AND echo.response_state='responded'"
    " AND echo.scan_state='pending' AND echo.echo_state='echoed'"
    " AND (object.dirty_state='awaiting_remote_echo' OR (object.dirty_state='clean' AND" +
    bound_placeholder_settled + "))"
    " AND object.linked_item_id IS NOT NULL AND object.current_size=echo.expected_size"
    " AND object.current_placement=echo.expected_placement AND" + quiet_successors +
    " AND EXISTS(SELECT 1 FROM stable_content_snapshots AS snapshot WHERE" + snapshot_of_echo +
    " AND snapshot.size=echo.expected_size AND" + expected_checksum + "=echo.expected_fingerprint)";

constexpr sql::ConstText echo_and_object_of_receipt =
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=receipt.root_key"
    " AND echo.operation_id=receipt.operation_id"
    " JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id";

constexpr sql::ConstText task_of_receipt =
    " JOIN operation_tasks AS task ON task.root_key=receipt.root_key AND task.operation_id=receipt.operation_id";

// ---- the two selections ----

constexpr auto unaccepted_receipts_sql =
    "SELECT receipt.operation_id FROM mutation_receipts AS receipt" + task_of_receipt +
    " LEFT JOIN operation_attempts AS attempt ON attempt.root_key=receipt.root_key"
    " AND attempt.operation_id=receipt.operation_id AND attempt.attempt_number=" + latest_attempt_number +
    " WHERE receipt.root_key=?1 AND NOT COALESCE("
    "(task.executor_family='mutation' AND receipt.semantic_result IS NULL AND ((receipt.state='acknowledged'"
    " AND attempt.state='blocked' AND attempt.failure_category IS 'reconcile_mutation')"
    " OR (receipt.state='reconciled' AND attempt.state='succeeded' AND attempt.failure_category IS NULL)))"
    " OR (task.intent='upload_content' AND receipt.state='acknowledged' AND receipt.semantic_result IS 'deduplicated'"
    " AND receipt.remote_item_id IS NULL AND receipt.remote_revision IS NULL AND receipt.content_version>0"
    " AND receipt.authoritative_echo_revision IS NULL AND" + settled_attempt + ")"
    " OR (receipt.semantic_result IS 'deduplicated' AND receipt.remote_item_id IS NULL"
    " AND receipt.remote_revision IS NULL AND" + settled_attempt +
    " AND EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo JOIN local_objects AS object"
    " ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id"
    " WHERE echo.root_key=receipt.root_key AND echo.operation_id=receipt.operation_id AND" + settled_unlinked_create +
    ")),0) ORDER BY receipt.operation_id";

constexpr auto moved_deduplicated_receipts_sql =
    "SELECT receipt.operation_id FROM mutation_receipts AS receipt" + echo_and_object_of_receipt + task_of_receipt +
    " WHERE receipt.root_key=?1 AND receipt.semantic_result='deduplicated'"
    " AND (echo.response_state<>'responded' OR echo.scan_state<>'pending' OR echo.echo_state<>'pending'"
    " OR echo.authoritative_echo_revision IS NOT NULL OR object.dirty_state<>'awaiting_remote_echo')"
    " AND NOT COALESCE(" + settled_unlinked_create + ",0) ORDER BY receipt.operation_id";

// ---- the journal's own explanations ----

// Observations of the object after a de-duplicated create's echo that
// leave the file as the snapshot froze it.
constexpr sql::ConstText dedup_quiet_window =
    " (SELECT COUNT(*) FROM local_observation_journal AS quiet WHERE quiet.root_key=object.root_key"
    " AND quiet.local_object_id=object.local_object_id AND quiet.sequence>echo.sequence"
    " AND quiet.sequence<=object.local_change_sequence AND quiet.source IN ('watcher_scan','initial_scan')"
    " AND (quiet.kind='content_modified' AND quiet.status='pending'"
    " OR quiet.kind='metadata_modified' AND quiet.status IN ('pending','suppressed'))"
    " AND quiet.planned_operation_id IS NULL AND quiet.suppression_operation_id IS NULL"
    " AND quiet.before_placement IS NULL AND quiet.after_placement=object.current_placement"
    " AND quiet.observed_platform_key=object.platform_key AND quiet.observed_generation=object.platform_identity_generation"
    " AND quiet.observed_creation_evidence=object.creation_evidence AND quiet.observed_journal_id IS object.journal_id"
    " AND quiet.observed_usn>0 AND (quiet.sequence<object.local_change_sequence"
    " OR (quiet.observed_usn IS object.observed_usn AND quiet.observed_size=object.current_size"
    " AND quiet.observed_modified_100ns=object.current_modified_100ns))"
    " AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS later WHERE later.root_key=quiet.root_key"
    " AND later.local_object_id=quiet.local_object_id AND later.sequence>quiet.sequence"
    " AND later.sequence<=object.local_change_sequence AND later.observed_usn IS NOT NULL"
    " AND later.observed_usn<quiet.observed_usn))=object.local_change_sequence-echo.sequence";

constexpr auto unlinked_create_dedup_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_receipts AS receipt" + echo_and_object_of_receipt + task_of_receipt +
    " JOIN stable_content_snapshots AS snapshot ON" + snapshot_of_echo +
    " WHERE receipt.root_key=?1 AND (?2 IS NULL OR echo.local_object_id=?2) AND (?3 IS NULL OR receipt.operation_id=?3)"
    " AND receipt.client_mutation_id=lower(hex(echo.client_mutation_id)) AND receipt.state='reconciled'"
    " AND (receipt.semantic_result IS NULL OR receipt.semantic_result='deduplicated')"
    " AND receipt.remote_item_id IS NULL AND receipt.remote_revision IS NULL"
    " AND receipt.authoritative_echo_revision>=0 AND receipt.content_version>0 AND" + settled_attempt +
    " AND task.intent='upload_content' AND task.executor_family='transfer'"
    " AND json_extract(task.payload,'$.payload.UploadContent.unlinked_file_create')=1"
    " AND echo.expected_mutation_kind='file_create' AND echo.echo_state='echoed' AND echo.response_state='responded'"
    " AND echo.scan_state='pending' AND echo.authoritative_echo_revision=receipt.authoritative_echo_revision"
    " AND (object.dirty_state='awaiting_remote_echo' OR (object.dirty_state='dirty' AND" + bound_placeholder_settled +
    ")) AND object.linked_item_id IS NOT NULL AND object.current_placement=echo.expected_placement"
    " AND object.local_change_sequence-echo.sequence BETWEEN 1 AND 256"
    " AND snapshot.snapshot_state='stable' AND snapshot.checksum_algorithm='md5' AND snapshot.size=echo.expected_size"
    " AND" + expected_checksum + "=lower(echo.expected_fingerprint)"
    " AND snapshot.platform_key=object.platform_key"
    " AND snapshot.platform_identity_generation=object.platform_identity_generation"
    " AND snapshot.creation_evidence=object.creation_evidence AND snapshot.journal_id IS object.journal_id"
    " AND" + dedup_quiet_window + ")";

constexpr std::string_view native_ack_relief_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo JOIN native_echo_acknowledgements AS ack"
    " ON ack.root_key=echo.root_key AND ack.operation_id=echo.operation_id"
    " WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update'"
    " AND ack.ack_state='acknowledged' AND ack.ack_usn>0)";

constexpr sql::ConstText present_link =
    " EXISTS(SELECT 1 FROM platform_item_links AS link WHERE link.root_key=object.root_key"
    " AND link.item_id=object.linked_item_id AND link.scope_id=object.linked_scope_id AND link.link_state='present'"
    " AND link.platform_local_identity=object.platform_key"
    " AND link.identity_generation=object.platform_identity_generation"
    " AND link.last_validated_usn<=object.observed_usn)";

constexpr sql::ConstText later_change_of_same_file =
    " (echo.expected_mutation_kind='file_create' OR (echo.expected_mutation_kind='file_update'"
    " AND object.linked_item_id=echo.expected_item_id))";

// ?3: the placement may differ (a settled update chain vouches for it).
// Answers the echo's mutation kind when the receipt has the upload's shape.
constexpr auto upload_shape_sql =
    "SELECT echo.expected_mutation_kind FROM mutation_receipts AS receipt" + echo_and_object_of_receipt +
    task_of_receipt + " JOIN stable_content_snapshots AS snapshot ON" + snapshot_of_echo +
    " WHERE receipt.root_key=?1 AND receipt.operation_id=?2"
    " AND receipt.client_mutation_id=lower(hex(echo.client_mutation_id))"
    " AND task.intent='upload_content' AND task.executor_family='transfer' AND receipt.semantic_result IS NULL"
    " AND receipt.content_version>0 AND receipt.remote_item_id IS NULL AND receipt.remote_revision IS NULL AND" +
    settled_attempt +
    " AND ((receipt.state='acknowledged' AND receipt.authoritative_echo_revision IS NULL"
    " AND echo.response_state='responded' AND echo.scan_state='pending' AND echo.echo_state='pending'"
    " AND echo.authoritative_echo_revision IS NULL AND object.dirty_state='awaiting_remote_echo')"
    " OR (receipt.state='reconciled' AND receipt.authoritative_echo_revision=echo.authoritative_echo_revision"
    " AND (echo.authoritative_echo_revision>0"
    " OR (echo.authoritative_echo_revision=0 AND echo.expected_mutation_kind='file_create'))"
    " AND echo.response_state='responded' AND echo.scan_state='pending' AND echo.echo_state='echoed'"
    " AND (object.dirty_state IN ('awaiting_remote_echo','clean') OR (object.dirty_state='dirty' AND" +
    later_change_of_same_file + " AND object.local_change_sequence>echo.sequence))))"
    " AND (object.current_size=echo.expected_size OR (object.lifecycle='present' AND" + later_change_of_same_file +
    " AND object.linked_scope_id IS NOT NULL AND object.local_change_sequence-echo.sequence BETWEEN 1 AND 256"
    " AND (object.dirty_state IN ('dirty','awaiting_remote_echo') OR (object.dirty_state='clean'"
    " AND object.base_remote_revision>=echo.authoritative_echo_revision"
    " AND object.base_content_version>=receipt.content_version)) AND" + present_link + "))"
    " AND (object.current_placement=echo.expected_placement OR ?3=1)"
    " AND snapshot.snapshot_state='stable' AND snapshot.size=echo.expected_size"
    " AND" + expected_checksum + "=lower(echo.expected_fingerprint) LIMIT 1";

struct ReceiptRow {
  std::string client_mutation_id;
  std::string request_fingerprint;
  std::string state;
  std::optional<std::int64_t> remote_revision;
  std::optional<std::int64_t> content_version;
  std::optional<std::int64_t> authoritative_echo_revision;
};

constexpr std::string_view receipt_rows_sql =
    "SELECT client_mutation_id,request_fingerprint,state,remote_revision,content_version,authoritative_echo_revision"
    " FROM mutation_receipts WHERE root_key=?1";

sql::Result<ReceiptRow> read_receipt_row(const sql::Row& row) {
  ReceiptRow r;
  return sql::RowColumns(row)(r.client_mutation_id)(r.request_fingerprint)(r.state)(r.remote_revision)(
             r.content_version)(r.authoritative_echo_revision)
      .finish(std::move(r));
}

sql::Result<std::string> read_text(const sql::Row& row) { return row.text(0); }

bool bounded_text(std::string_view text) {
  const bool blank = std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
  return !blank && text.size() <= 1024;
}

bool well_formed(const ReceiptRow& r) {
  auto unsigned_or_null = [](const std::optional<std::int64_t>& v) { return !v || *v >= 0; };
  return bounded_text(r.client_mutation_id) && bounded_text(r.request_fingerprint) &&
         unsigned_or_null(r.remote_revision) && unsigned_or_null(r.content_version) &&
         unsigned_or_null(r.authoritative_echo_revision) &&
         ((r.state == "reconciled" && r.authoritative_echo_revision) ||
          (r.state == "acknowledged" && !r.authoritative_echo_revision));
}

std::unexpected<StoreError> unexplained(std::string_view operation_id) {
  return journal_refusal(journal_invalid_stored_data, "receipt of " + std::string(operation_id) + " unexplained");
}

// Another store's explanation failed: its own failure in the journal's words.
std::unexpected<StoreError> explanation_failure(const StoreError& e) {
  if (!e.is_database()) return std::unexpected(e);
  if (e.database.kind == StoreErrorKind::invalid_stored_data) {
    return journal_refusal(journal_invalid_stored_data, e.describe());
  }
  if (e.database.kind == StoreErrorKind::missing_root) return journal_refusal(journal_missing_root, e.describe());
  return journal_refusal(journal_store, e.describe());
}

using Explanation = std::expected<bool, StoreError> (*)(sql::Connection&, const RootKey&, const OperationId&);

// The first explanation that answers yes; another store's failure ends the
// proof in the journal's words.
std::expected<bool, StoreError> any_explains(sql::Connection& conn, const RootKey& root_key,
                                             const OperationId& operation_id,
                                             std::initializer_list<Explanation> explanations) {
  for (Explanation explain : explanations) {
    auto yes = explain(conn, root_key, operation_id);
    if (!yes) return explanation_failure(yes.error());
    if (*yes) return true;
  }
  return false;
}

std::expected<bool, StoreError> unlinked_create_dedup_of(sql::Connection& conn, const RootKey& root_key,
                                                         const OperationId& operation_id) {
  return unlinked_create_dedup_settled(conn, root_key, std::nullopt, operation_id);
}

// The uploaded object was replaced by a successor whose own update settled
// the item. The task store owns the rule; here its read failure is the
// journal's own.
std::expected<bool, StoreError> replaced_source_upload_settled(sql::Connection& conn, const RootKey& root_key,
                                                               const OperationId& operation_id) {
  auto settled = replaced_source_receipt_reconciled(conn, root_key, operation_id);
  if (!settled) return journal_failure(stage_recovery, settled.error());
  return *settled;
}

// The journal's own explanations pass their failures on as they are; the
// other stores' are asked only after them.
std::expected<bool, StoreError> unaccepted_receipt_explained(sql::Connection& conn, const RootKey& root_key,
                                                             const OperationId& operation_id) {
  for (Explanation own : {&unlinked_create_dedup_of, &upload_receipt_explained}) {
    auto yes = own(conn, root_key, operation_id);
    if (!yes || *yes) return yes;
  }
  return any_explains(conn, root_key, operation_id,
                      {&verify_create_echo_replacement_uploads, &file_create_followup_updates, &echo_followup_pending,
                       &resolve_superseded_bind_endpoint, &verify_completed_upload});
}

std::expected<std::vector<std::string>, StoreError> selected_operations(sql::Connection& conn, std::string_view sql,
                                                                        const RootKey& root_key) {
  auto rows = conn.query_rows(sql, {root_key.view()}, &read_text);
  if (!rows) return journal_failure(stage_recovery, rows.error());
  return std::move(*rows);
}

}  // namespace

std::expected<bool, StoreError> unlinked_create_dedup_settled(sql::Connection& conn, const RootKey& root_key,
                                                              const std::optional<LocalObjectId>& local_object_id,
                                                              const std::optional<OperationId>& operation_id) {
  sql::Param object = sql::null;
  if (local_object_id) object = sql::blob(local_object_id->view());
  sql::Param operation = sql::null;
  if (operation_id) operation = operation_id->view();
  auto found = conn.query_i64(unlinked_create_dedup_sql, {root_key.view(), object, operation});
  if (!found) return journal_failure(stage_recovery, found.error());
  if (*found == 0 || !operation_id) return *found != 0;
  return upload_mutation_binding_matches(conn, root_key, *operation_id, true);
}

std::expected<bool, StoreError> upload_receipt_explained(sql::Connection& conn, const RootKey& root_key,
                                                         const OperationId& operation_id) {
  auto acknowledged = conn.query_i64(native_ack_relief_sql, {root_key.view(), operation_id.view()});
  if (!acknowledged) return journal_failure(stage_recovery, acknowledged.error());
  bool relief = false;
  if (*acknowledged != 0) {
    auto head = settled_update_chain_head(conn, root_key, operation_id);
    if (!head) return explanation_failure(head.error());
    relief = *head;
  }
  auto kind = sql::optional_row(
      conn.query_single_row(upload_shape_sql, {root_key.view(), operation_id.view(), relief}, &read_text));
  if (!kind) return journal_failure(stage_recovery, kind.error());
  if (*kind) {
    if (**kind == "file_create") return upload_mutation_binding_matches(conn, root_key, operation_id, true);
    return true;
  }
  auto later = any_explains(conn, root_key, operation_id, {&file_update_followup_uploads, &check_echo_bind_obligations});
  if (!later || *later) return later;
  return replaced_source_upload_settled(conn, root_key, operation_id);
}

std::expected<void, StoreError> verify_unexplained_receipts(sql::Connection& conn, const RootKey& root_key) {
  auto selected = selected_operations(conn, unaccepted_receipts_sql, root_key);
  if (!selected) return std::unexpected(std::move(selected.error()));
  for (const std::string& id : *selected) {
    auto operation_id = OperationId::from(id);
    if (!operation_id) return journal_refusal(journal_invalid_stored_data, "unbounded operation id");
    auto yes = unaccepted_receipt_explained(conn, root_key, *operation_id);
    if (!yes) return std::unexpected(std::move(yes.error()));
    if (!*yes) return unexplained(id);
  }
  return {};
}

std::expected<void, StoreError> verify_moved_deduplicated_receipts(sql::Connection& conn, const RootKey& root_key) {
  auto selected = selected_operations(conn, moved_deduplicated_receipts_sql, root_key);
  if (!selected) return std::unexpected(std::move(selected.error()));
  for (const std::string& id : *selected) {
    auto operation_id = OperationId::from(id);
    if (!operation_id) return journal_refusal(journal_invalid_stored_data, "unbounded operation id");
    auto own = unlinked_create_dedup_of(conn, root_key, *operation_id);
    if (!own) return std::unexpected(std::move(own.error()));
    if (*own) continue;
    auto yes = any_explains(conn, root_key, *operation_id,
                            {&verify_create_echo_replacement_uploads, &file_create_followup_updates,
                             &echo_followup_pending});
    if (!yes) return std::unexpected(std::move(yes.error()));
    if (!*yes) return unexplained(id);
  }
  return {};
}

std::expected<void, StoreError> verify_receipt_rows(sql::Connection& conn, const RootKey& root_key) {
  auto rows = conn.query_rows(receipt_rows_sql, {root_key.view()}, &read_receipt_row);
  if (!rows) return journal_failure(stage_recovery, rows.error());
  for (const ReceiptRow& row : *rows) {
    if (!well_formed(row)) return journal_refusal(journal_invalid_stored_data, "receipt row out of its domain");
  }
  return {};
}

}  // namespace velmora::core
