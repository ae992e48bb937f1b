#include "store/operation_store/journal_upload_binding.h"

#include <optional>
#include <string>
#include <variant>

#include "model/json/codec.h"
#include "model/operation/local_mutation_plan.h"
#include "model/operation/upload_digests.h"
#include "model/operation/upload_segments.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_task.h"
#include "store/db/row_columns.h"
#include "store/db/sql_text.h"

namespace velmora::core {
namespace {

constexpr std::string_view request_content_version_sql =
    "SELECT COALESCE(echo.request_content_version, object.base_content_version) FROM local_objects AS object "
    "LEFT JOIN mutation_echo_expectations AS echo ON echo.root_key=object.root_key AND echo.operation_id=?2 "
    "AND echo.local_object_id=object.local_object_id AND echo.expected_mutation_kind='file_update' "
    "WHERE object.root_key=?1 AND object.local_object_id=?3 AND object.linked_item_id=?4";

// The parent must exist in the remote tree.
constexpr std::string_view create_component_sql =
    "SELECT json_extract(echo.expected_placement,'$.component') FROM mutation_echo_expectations AS echo "
    "JOIN sync_tree_items AS parent ON parent.root_key=echo.root_key AND parent.item_id=echo.expected_parent_item_id "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_create' "
    "AND echo.expected_item_kind='file' AND echo.expected_item_id IS NULL AND echo.expected_revision IS NULL "
    "AND echo.expected_parent_item_id=?3 AND echo.expected_size=?4 AND lower(echo.expected_fingerprint)=?5 "
    "AND echo.expected_placement IS NOT NULL";

constexpr std::string_view binding_rows_sql =
    "SELECT task.intent, task.executor_family, task.payload, receipt.client_mutation_id, "
    "receipt.request_fingerprint, lower(hex(echo.client_mutation_id)) FROM operation_tasks AS task "
    "JOIN mutation_receipts AS receipt ON receipt.root_key=task.root_key AND receipt.operation_id=task.operation_id "
    "JOIN mutation_echo_expectations AS echo ON echo.root_key=task.root_key AND echo.operation_id=task.operation_id "
    "WHERE task.root_key=?1 AND task.operation_id=?2";

// The plan's attempts are exactly the marker attempt it was written with.
constexpr sql::ConstText plan_marker_only_sql =
    " AND (SELECT COUNT(*) FROM operation_attempts WHERE root_key=?1 AND operation_id=?3)=1 "
    "AND EXISTS(SELECT 1 FROM operation_attempts WHERE root_key=?1 AND operation_id=?3 AND attempt_number=0 "
    "AND state='succeeded' AND lease_generation IS NULL AND started_unix_ms IS NULL AND finished_unix_ms=0 "
    "AND retry_count=0 AND checkpoint_revision=0)";

// ?1 root, ?2 upload, ?3 plan, ?4 object, ?5 sequence, ?6 allow settled.
constexpr auto source_plan_binding_text =
    "SELECT EXISTS(SELECT 1 FROM local_observation_journal AS entry WHERE entry.root_key=?1 "
    "AND entry.planned_operation_id=?3 AND entry.local_object_id=?4 AND entry.sequence=?5 "
    "AND (entry.status='planned' OR (?6 AND entry.status='settled' "
    "AND EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo JOIN mutation_receipts AS receipt "
    "ON receipt.root_key=echo.root_key AND receipt.operation_id=echo.operation_id "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.local_object_id=?4 AND echo.sequence=?5 "
    "AND echo.expected_mutation_kind='file_update' AND echo.echo_state='echoed' AND echo.response_state='responded' "
    "AND receipt.state='reconciled' AND receipt.content_version>0 "
    "AND receipt.authoritative_echo_revision=echo.authoritative_echo_revision) "
    "AND (SELECT attempt.state='succeeded' AND attempt.failure_category IS NULL AND attempt.finished_unix_ms IS NOT NULL "
    "AND attempt.attempt_number>0 AND attempt.lease_generation>0 FROM operation_attempts AS attempt "
    "WHERE attempt.root_key=?1 AND attempt.operation_id=?2 ORDER BY attempt.attempt_number DESC LIMIT 1))))" +
    plan_marker_only_sql +
    " AND (SELECT COUNT(*) FROM operation_dependencies WHERE root_key=?1 AND operation_id=?2)=1 "
    "AND EXISTS(SELECT 1 FROM operation_dependencies WHERE root_key=?1 AND operation_id=?2 "
    "AND depends_on_operation_id=?3)";
constexpr std::string_view source_plan_binding_sql = source_plan_binding_text;

// ?1 root, ?3 plan, ?4 object, ?5 sequence, ?6 the plan's authority
// generation (NULL, for a plan without one, matches nothing); ?2 is unused
// so the plan keeps the number the shared marker condition gives it. At most
// two rows: one is the answer, two is ambiguity.
constexpr auto event_uploads_text =
    "SELECT upload.operation_id FROM local_observation_journal AS entry "
    "JOIN operation_tasks AS upload ON upload.root_key=entry.root_key AND upload.intent='upload_content' "
    "AND upload.executor_family='transfer' AND upload.source_event_ids=json_array(entry.event_id) "
    "JOIN mutation_echo_expectations AS echo ON echo.root_key=upload.root_key "
    "AND echo.operation_id=upload.operation_id AND echo.local_object_id=entry.local_object_id "
    "AND echo.sequence=entry.sequence AND echo.authority_generation=?6 "
    "AND echo.expected_mutation_kind='file_update' AND echo.response_state='responded' "
    "AND echo.echo_state='echoed' AND echo.authoritative_echo_revision>echo.expected_revision "
    "WHERE entry.root_key=?1 AND entry.planned_operation_id=?3 AND entry.local_object_id=?4 AND entry.sequence=?5 "
    "AND (SELECT attempt.state='succeeded' AND attempt.failure_category IS NULL "
    "AND attempt.lease_generation IS NOT NULL FROM operation_attempts AS attempt "
    "WHERE attempt.root_key=?1 AND attempt.operation_id=upload.operation_id "
    "ORDER BY attempt.attempt_number DESC LIMIT 1)" +
    plan_marker_only_sql + " ORDER BY upload.operation_id LIMIT 2";
constexpr std::string_view event_uploads_sql = event_uploads_text;

std::expected<Digest32, StoreError> update_digest(sql::Connection& conn, const RootKey& root, const OperationId& op,
                                                  const UploadContentPayloadV1& u) {
  auto version = sql::optional_row(conn.query_single_row(
      request_content_version_sql,
      {root.view(), op.view(), sql::blob(u.snapshot_provenance.local_object_id.view()), u.expected_item_id},
      [](const sql::Row& row) { return row.opt_i64(0); }));
  if (!version) return journal_failure(stage_read, version.error());
  if (!*version || !**version || ***version <= 0) {
    return journal_refusal(journal_invalid_stored_data, "no request content version for the update");
  }
  return upload_update_dedup_request_digest(u.client_mutation_id, upload_checksum_text(u), u.expected_item_id,
                                            u.expected_parent_item_id, u.expected_revision, u.snapshot_size,
                                            static_cast<std::uint64_t>(***version));
}

std::expected<Digest32, StoreError> create_digest(sql::Connection& conn, const RootKey& root, const OperationId& op,
                                                  const UploadContentPayloadV1& u) {
  if (!sql::fits_integer(u.snapshot_size)) return journal_refusal(journal_invalid_operation, "size out of range");
  const std::string checksum = upload_checksum_text(u);
  auto component = sql::optional_row(conn.query_single_row(
      create_component_sql, {root.view(), op.view(), u.expected_parent_item_id, u.snapshot_size, checksum},
      [](const sql::Row& row) { return row.opt_text(0); }));
  if (!component) return journal_failure(stage_read, component.error());
  if (!*component || !**component || (**component)->empty()) {
    return journal_refusal(journal_invalid_stored_data, "the create's echo names no component");
  }
  const auto& components = u.unlinked_create_request_components;
  // Stand-in: the placement of a new item under its parent cannot be
  // resolved from the remote tree yet, so a create without its request
  // components is refused rather than hashed with a guessed path.
  if (!components) return journal_refusal(journal_invalid_stored_data, "request components are not recorded");
  if (components->empty() || components->back() != ***component) {
    return journal_refusal(journal_invalid_stored_data, "request components end in another name");
  }
  std::string path;
  for (const std::string& c : *components) path += (path.empty() ? "" : "/") + c;
  return upload_create_dedup_request_digest(u.client_mutation_id, checksum, u.expected_parent_item_id, path,
                                            u.snapshot_size);
}

struct BindingRows {
  std::string intent;
  std::string family;
  std::string payload;
  std::string receipt_mutation_id;
  std::string request_fingerprint;
  std::string echo_mutation_id;
};

bool reconcilable_file_update(const UploadContentPayloadV1& u) {
  return !u.unlinked_file_create && !u.namespace_content_followup && is_single_request_upload(u);
}

// The plan a namespace follow-up upload answers: a content follow-up of a
// namespace change (the only plans that carry the flag).
const EncodedPayload* followup_plan(const StoredOperationTask& task) {
  const auto* plan = std::get_if<EncodedPayload>(&task.payload);
  if (plan == nullptr || task.intent != OperationIntent::reconcile_local_observation ||
      plan->draft_intent != LocalMutationKind::namespace_change || !plan->content_followup) {
    return nullptr;
  }
  return plan;
}

// The plan records the base it renamed from; the follow-up must carry the
// same base, or the upload was built over other content.
bool followup_agrees(const EncodedPayload& plan, const UploadContentPayloadV1& u) {
  const auto& f = u.namespace_content_followup;
  const auto& p = u.snapshot_provenance;
  return f && plan.base && p.local_object_id == plan.local_object_id && p.sequence == plan.terminal_sequence &&
         p.platform_identity_generation == plan.identity_generation && f->base_fingerprint == plan.base->fingerprint &&
         f->base_revision == plan.base->revision && f->base_content_version == plan.base->content_version;
}

}  // namespace

std::expected<Digest32, StoreError> upload_dedup_request_digest(StateStore& store, const RootKey& root_key,
                                                                const OperationId& operation_id,
                                                                const UploadContentPayloadV1& upload) {
  return upload.unlinked_file_create ? create_digest(store.connection(), root_key, operation_id, upload)
                                     : update_digest(store.connection(), root_key, operation_id, upload);
}

std::expected<bool, StoreError> upload_mutation_binding_matches(StateStore& store, const RootKey& root_key,
                                                                const OperationId& operation_id,
                                                                bool expect_unlinked_create) {
  return upload_mutation_binding_matches(store.connection(), root_key, operation_id, expect_unlinked_create);
}

std::expected<bool, StoreError> upload_mutation_binding_matches(sql::Connection& conn, const RootKey& root_key,
                                                                const OperationId& operation_id,
                                                                bool expect_unlinked_create) {
  auto rows = sql::optional_row(conn.query_single_row(
      binding_rows_sql, {root_key.view(), operation_id.view()}, [](const sql::Row& row) -> sql::Result<BindingRows> {
        BindingRows b;
        sql::RowColumns columns(row);
        columns(b.intent)(b.family)(b.payload)(b.receipt_mutation_id)(b.request_fingerprint)(b.echo_mutation_id);
        return columns.finish(std::move(b));
      }));
  if (!rows) return std::unexpected(journal_db_failure(stage_recovery, rows.error()));
  if (!*rows) return false;
  const BindingRows& b = **rows;
  if (b.intent != "upload_content" || b.family != "transfer") return false;
  auto document = json::read<StoredOperationPayloadDocument>(b.payload);
  if (!document) return journal_refusal(journal_invalid_stored_data, document.error().describe());
  const auto* upload = std::get_if<UploadContentPayloadV1>(&document->payload);
  if (upload == nullptr || upload->unlinked_file_create != expect_unlinked_create) return false;
  auto digest = upload->unlinked_file_create ? create_digest(conn, root_key, operation_id, *upload)
                                             : update_digest(conn, root_key, operation_id, *upload);
  if (!digest) return std::unexpected(std::move(digest.error()));
  const std::string mutation_id = hex_lower(upload->client_mutation_id);
  return b.receipt_mutation_id == mutation_id && b.echo_mutation_id == mutation_id &&
         b.request_fingerprint == hex_lower(*digest);
}

std::expected<bool, StoreError> check_upload_source_plan_binding(StateStore& store, const RootKey& root_key,
                                                                 const OperationId& upload_operation_id,
                                                                 const OperationId& plan_operation_id,
                                                                 const UploadContentPayloadV1& upload,
                                                                 bool allow_settled) {
  auto plan = load_operation_task(store, root_key, plan_operation_id);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (!*plan) return false;
  const auto* local = std::get_if<EncodedPayload>(&(*plan)->payload);
  if (local == nullptr || (*plan)->intent != OperationIntent::reconcile_local_observation ||
      (*plan)->executor_family != "metadata" || local->draft_intent != LocalMutationKind::update_content ||
      local->local_object_id != upload.snapshot_provenance.local_object_id ||
      local->terminal_sequence != upload.snapshot_provenance.sequence) {
    return false;
  }
  if (!sql::fits_integer(local->terminal_sequence)) return journal_refusal(journal_invalid_operation, "sequence");
  auto bound = store.connection().query_i64(
      source_plan_binding_sql,
      {root_key.view(), upload_operation_id.view(), plan_operation_id.view(), sql::blob(local->local_object_id.view()),
       local->terminal_sequence, allow_settled});
  if (!bound) return journal_failure(stage_read, bound.error());
  return *bound != 0;
}

std::expected<bool, StoreError> upload_source_plan_bound(StateStore& store, const RootKey& root_key,
                                                         const OperationId& upload_operation_id,
                                                         const OperationId& plan_operation_id) {
  auto task = load_operation_task(store, root_key, upload_operation_id);
  if (!task) return std::unexpected(std::move(task.error()));
  if (!*task) return false;
  const auto* upload = std::get_if<UploadContentPayloadV1>(&(*task)->payload);
  if (upload == nullptr || (*task)->intent != OperationIntent::upload_content ||
      (*task)->executor_family != "transfer" || !reconcilable_file_update(*upload)) {
    return false;
  }
  auto matches = upload_mutation_binding_matches(store, root_key, upload_operation_id, false);
  if (!matches) return std::unexpected(std::move(matches.error()));
  if (!*matches) return false;
  return check_upload_source_plan_binding(store, root_key, upload_operation_id, plan_operation_id, *upload, true);
}

std::expected<bool, StoreError> list_uploads_for_journal_event(StateStore& store, const RootKey& root_key,
                                                              const OperationId& plan_operation_id) {
  auto task = load_operation_task(store, root_key, plan_operation_id);
  if (!task) return std::unexpected(std::move(task.error()));
  if (!*task) return false;
  const EncodedPayload* plan = followup_plan(**task);
  if (plan == nullptr) return false;
  if (!sql::fits_integer(plan->terminal_sequence) ||
      (plan->source_authority_generation && !sql::fits_integer(*plan->source_authority_generation))) {
    return journal_refusal(journal_invalid_operation, "plan sequence or generation out of range");
  }
  auto uploads = store.connection().query_rows(
      event_uploads_sql,
      {root_key.view(), sql::null, plan_operation_id.view(), sql::blob(plan->local_object_id.view()),
       plan->terminal_sequence, plan->source_authority_generation},
      [](const sql::Row& row) { return row.text(0); });
  if (!uploads) return journal_failure(stage_read, uploads.error());
  if (uploads->size() != 1) return false;
  auto upload_id = OperationId::from(uploads->front());
  if (!upload_id) return journal_refusal(journal_invalid_stored_data, "upload operation id");
  auto upload_task = load_operation_task(store, root_key, *upload_id);
  if (!upload_task) return std::unexpected(std::move(upload_task.error()));
  if (!*upload_task) return false;
  const auto* upload = std::get_if<UploadContentPayloadV1>(&(*upload_task)->payload);
  return upload != nullptr && followup_agrees(*plan, *upload);
}

}  // namespace velmora::core
