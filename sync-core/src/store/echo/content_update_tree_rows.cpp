#include "store/echo/content_update_tree_rows.h"

#include <optional>
#include <string>
#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/db/store_predicate.h"
#include "store/reservations/current_plan_task.h"

namespace velmora::core {

namespace {

constexpr sql::ConstText tree_upload_field = " json_extract(task.payload,'$.payload.UploadContent.";

// ?1 root, ?2 operation.
constexpr sql::ConstText echoed_to_tree_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo"
    " JOIN root_authority_state AS authority ON authority.root_key=echo.root_key"
    " AND authority.active_authority_generation=echo.authority_generation"
    " JOIN local_objects AS object ON object.root_key=echo.root_key"
    " AND object.linked_item_id=echo.expected_item_id AND object.current_placement=echo.expected_placement"
    " JOIN sync_tree_items AS tree ON tree.root_key=object.root_key AND tree.item_id=object.linked_item_id"
    " JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=echo.root_key"
    " AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence"
    " JOIN operation_tasks AS task ON task.root_key=echo.root_key AND task.operation_id=echo.operation_id"
    " JOIN local_observation_journal AS entry ON entry.root_key=snapshot.root_key"
    " AND entry.local_object_id=snapshot.local_object_id AND entry.sequence=snapshot.sequence"
    " JOIN operation_tasks AS plan ON plan.root_key=entry.root_key AND plan.operation_id=entry.planned_operation_id"
    " JOIN operation_dependencies AS dependency ON dependency.root_key=echo.root_key"
    " AND dependency.operation_id=echo.operation_id AND dependency.depends_on_operation_id=plan.operation_id"
    " WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update'"
    " AND echo.echo_state='echoed' AND echo.expected_revision<echo.authoritative_echo_revision"
    " AND echo.authoritative_echo_revision=tree.revision"
    " AND tree.tombstone=0 AND tree.parent_item_id=echo.expected_parent_item_id"
    " AND tree.name=json_extract(echo.expected_placement,'$.component') AND tree.size=echo.expected_size"
    " AND lower(tree.content_hash)=lower(echo.expected_fingerprint)"
    " AND object.lifecycle='present' AND object.base_remote_revision=tree.revision"
    " AND object.base_content_size=tree.size AND lower(object.base_fingerprint)=lower(tree.content_hash)"
    " AND object.base_content_version>0"
    " AND snapshot.size=echo.expected_size AND lower(hex(snapshot.checksum))=lower(echo.expected_fingerprint)"
    " AND task.intent='upload_content' AND COALESCE(" +
    tree_upload_field + "unlinked_file_create'),0)=0 AND" + tree_upload_field +
    "namespace_content_followup') IS NULL"
    // Without a policy the upload goes in one request below 32 MiB; the
    // policy raises the limit to 500 MiB.
    " AND ((" + tree_upload_field + "upload_mode_policy') IS NULL AND snapshot.size<33554432) OR (" + tree_upload_field +
    "upload_mode_policy')='above_500_mib' AND snapshot.size<=524288000))"
    " AND plan.intent='reconcile_local_observation'"
    " AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.base.revision')=echo.expected_revision)";

constexpr sql::ConstText newer_plan_base = "json_extract(current_plan.payload,'$.payload.LocalMutationPlanV1.base";

// ?1 root, ?2 operation. The save before the upload's named predecessor
// (or that predecessor itself) echoed the revision this upload updates, and
// both saves were planned on the same base.
constexpr sql::ConstText newer_save_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS current"
    " JOIN operation_tasks AS upload ON upload.root_key=current.root_key AND upload.operation_id=current.operation_id"
    " JOIN mutation_echo_expectations AS anchor ON anchor.root_key=current.root_key"
    " AND anchor.operation_id=json_extract(upload.payload,'$.payload.UploadContent.newer_save_predecessor')"
    " JOIN mutation_echo_expectations AS old ON old.root_key=current.root_key"
    " AND old.expected_item_id=current.expected_item_id AND old.expected_mutation_kind='file_update'"
    " JOIN local_observation_journal AS current_entry ON current_entry.root_key=current.root_key"
    " AND current_entry.local_object_id=current.local_object_id AND current_entry.sequence=current.sequence"
    " JOIN operation_tasks AS current_plan ON current_plan.root_key=current_entry.root_key"
    " AND current_plan.operation_id=current_entry.planned_operation_id"
    " JOIN operation_dependencies AS current_dependency ON current_dependency.root_key=current.root_key"
    " AND current_dependency.operation_id=current.operation_id"
    " AND current_dependency.depends_on_operation_id=current_plan.operation_id"
    " JOIN local_observation_journal AS old_entry ON old_entry.root_key=old.root_key"
    " AND old_entry.local_object_id=old.local_object_id AND old_entry.sequence=old.sequence"
    " JOIN operation_tasks AS old_plan ON old_plan.root_key=old_entry.root_key"
    " AND old_plan.operation_id=old_entry.planned_operation_id"
    " JOIN operation_dependencies AS old_dependency ON old_dependency.root_key=old.root_key"
    " AND old_dependency.operation_id=old.operation_id AND old_dependency.depends_on_operation_id=old_plan.operation_id"
    " JOIN stable_content_snapshots AS old_snapshot ON old_snapshot.root_key=old.root_key"
    " AND old_snapshot.local_object_id=old.local_object_id AND old_snapshot.sequence=old.sequence"
    " WHERE current.root_key=?1 AND current.operation_id=?2 AND current.expected_mutation_kind='file_update'"
    " AND anchor.expected_item_id=current.expected_item_id"
    " AND anchor.expected_parent_item_id=current.expected_parent_item_id"
    " AND anchor.expected_placement=current.expected_placement"
    " AND anchor.authority_generation=current.authority_generation"
    " AND (old.sequence<anchor.sequence OR (old.sequence=anchor.sequence"
    " AND old.expected_revision<=anchor.expected_revision))"
    " AND old.expected_parent_item_id=current.expected_parent_item_id"
    " AND old.expected_placement=current.expected_placement AND old.authority_generation=current.authority_generation"
    " AND old.sequence<current.sequence AND old.expected_revision<current.expected_revision"
    " AND old.echo_state='echoed' AND old.authoritative_echo_revision=current.expected_revision"
    " AND " + newer_plan_base + ".revision')=old.expected_revision"
    " AND " + newer_plan_base + "')=json_extract(old_plan.payload,'$.payload.LocalMutationPlanV1.base')"
    " AND old_snapshot.size=old.expected_size"
    " AND lower(hex(old_snapshot.checksum))=lower(old.expected_fingerprint))";

constexpr std::string_view tree_item_size_sql =
    "SELECT kind,size FROM sync_tree_items WHERE root_key=?1 AND item_id=?2 AND tombstone=0";

constexpr std::string_view bootstrap_page_sql =
    "SELECT plan_order,task_id,causes,affected,preconditions,expected_revision,intent,idempotency_key,payload,"
    "guards FROM bootstrap_tasks WHERE root_key=?1 AND plan_order>?2 ORDER BY plan_order LIMIT 512";

struct KindAndSize {
  std::string kind;
  std::optional<std::int64_t> size;
};

sql::Result<KindAndSize> read_kind_and_size(const sql::Row& row) {
  KindAndSize r;
  return sql::RowColumns(row)(r.kind)(r.size).finish(std::move(r));
}

}  // namespace

std::expected<bool, StoreError> content_update_echo_certified(StateStore& store, const RootKey& root_key,
                                                              const OperationId& operation_id) {
  auto echoed = ask_store_predicate(store, echoed_to_tree_sql.view(), {root_key.view(), operation_id.view()});
  if (!echoed || *echoed) return echoed;
  return ask_store_predicate(store, newer_save_sql.view(), {root_key.view(), operation_id.view()});
}

std::expected<std::uint64_t, StoreError> tree_item_logical_size(StateStore& store, const RootKey& root_key,
                                                                std::string_view item_id) {
  auto row = store.connection().query_single_row(tree_item_size_sql, {root_key.view(), item_id}, read_kind_and_size,
                                                 sql::Caching::uncached);
  if (!row) return std::unexpected(store_db_failure(StoreOperation::write, row.error()));
  if (row->kind == "folder" && row->size.value_or(0) == 0) return 0;
  if (row->kind == "file" && row->size && *row->size >= 0) return static_cast<std::uint64_t>(*row->size);
  return broken_stored_data("tree item " + std::string(item_id) + ": kind " + row->kind + " with that size");
}

std::expected<std::vector<std::pair<std::int64_t, PlanTaskRecord>>, StoreError> load_bootstrap_task_page(
    StateStore& store, const RootKey& root_key, std::int64_t cursor) {
  auto rows = store.connection().query_rows(bootstrap_page_sql, {root_key.view(), cursor}, read_plan_task_row,
                                            sql::Caching::uncached);
  if (!rows) return std::unexpected(store_db_failure(StoreOperation::load, rows.error()));
  std::vector<std::pair<std::int64_t, PlanTaskRecord>> page;
  page.reserve(rows->size());
  for (const PlanTaskRow& row : *rows) {
    auto task = decode_plan_task_columns(row.columns);
    if (!task) return broken_stored_data("bootstrap task " + row.columns.task_id + ": " + std::string(word(task.error())));
    page.emplace_back(row.plan_order, std::move(*task));
  }
  return page;
}

}  // namespace velmora::core
