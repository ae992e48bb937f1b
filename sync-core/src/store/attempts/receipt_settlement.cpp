#include "store/attempts/receipt_settlement.h"

#include <optional>
#include <string>
#include <utility>

#include "store/operation_store/journal_reconciled_completion.h"
#include "store/operation_store/journal_upload_binding.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/local_objects/remote_mutation_echo.h"

namespace velmora::core {

namespace {

constexpr std::string_view namespace_echo_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=?1 AND echo.operation_id=?2 "
    "AND echo.expected_mutation_kind IN ('rename','move'))";
constexpr std::string_view object_base_sql =
    "SELECT base_remote_revision,base_content_size,base_fingerprint,base_content_version FROM local_objects "
    "WHERE root_key=?1 AND local_object_id=?2";
constexpr std::string_view echoed_tree_item_sql =
    "SELECT size,content_hash,tombstone FROM sync_tree_items WHERE root_key=?1 AND item_id=?2 AND revision=?3";
constexpr std::string_view file_create_echo_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=?1 AND echo.operation_id=?2 "
    "AND echo.expected_mutation_kind='file_create')";
constexpr std::string_view receipt_content_version_sql =
    "SELECT content_version FROM mutation_receipts WHERE root_key=?1 AND operation_id=?2 AND content_version>0";
constexpr std::string_view reconcile_receipt_sql =
    "UPDATE mutation_receipts SET state='reconciled',authoritative_echo_revision=?1 WHERE root_key=?2 "
    "AND operation_id=?3 AND state='acknowledged'";
constexpr std::string_view object_base_update_sql =
    "UPDATE local_objects SET base_remote_revision=?1,base_content_size=?2,base_fingerprint=?3,"
    "base_content_version=?4 WHERE root_key=?5 AND local_object_id=?6";
constexpr std::string_view runtime_base_update_sql =
    "UPDATE item_runtime_states SET applied_revision=?1,base_revision=?2,base_content_version=?3,"
    "base_content_fingerprint=?4,pending_remote_action='none',pending_revision=NULL,pending_content_version=NULL,"
    "pending_content_fingerprint=NULL,local_mutation_state='clean',conflict_state='none' "
    "WHERE root_key=?5 AND item_id=?6";
// The entries of an unlinked file create are settled by its upload.
constexpr std::string_view settle_journal_sql =
    "UPDATE local_observation_journal SET status='settled' WHERE root_key=?1 AND planned_operation_id=?2 "
    "AND status IN ('planned','suppressed') AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo "
    "JOIN operation_tasks AS upload ON upload.root_key=echo.root_key AND upload.operation_id=echo.operation_id "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_create' "
    "AND json_extract(upload.payload,'$.payload.UploadContent.unlinked_file_create')=1)";

constexpr std::string_view echo_behind_tree_sql =
    "SELECT echo.authoritative_echo_revision FROM mutation_echo_expectations echo JOIN sync_tree_items tree "
    "ON tree.root_key=echo.root_key AND tree.item_id=echo.expected_item_id WHERE echo.root_key=?1 "
    "AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update' AND echo.echo_state='echoed' "
    "AND echo.response_state='responded' AND echo.expected_revision<echo.authoritative_echo_revision "
    "AND tree.revision>echo.authoritative_echo_revision";
constexpr std::string_view reconcile_receipt_at_sql =
    "UPDATE mutation_receipts SET state='reconciled',authoritative_echo_revision=?3 WHERE root_key=?1 "
    "AND operation_id=?2 AND state='acknowledged'";
// The echo the item still sits at exactly, which no native acknowledgement
// or replacement bind claimed yet.
constexpr std::string_view echo_at_tree_sql =
    "SELECT echo.expected_item_id,echo.expected_parent_item_id,tree.name,tree.revision,tree.modified_unix_ms,"
    "tree.size,tree.content_hash,lower(hex(echo.client_mutation_id)),task.plan_id,task.generation "
    "FROM mutation_echo_expectations AS echo JOIN operation_tasks AS task ON task.root_key=echo.root_key "
    "AND task.operation_id=echo.operation_id JOIN sync_tree_items AS tree ON tree.root_key=echo.root_key "
    "AND tree.item_id=echo.expected_item_id AND tree.revision=echo.authoritative_echo_revision "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update' "
    "AND echo.echo_state='echoed' AND echo.response_state='responded' AND tree.tombstone=0 "
    "AND tree.parent_item_id=echo.expected_parent_item_id "
    "AND tree.name=json_extract(echo.expected_placement,'$.component') AND tree.size=echo.expected_size "
    "AND lower(tree.content_hash)=lower(echo.expected_fingerprint) "
    "AND NOT EXISTS(SELECT 1 FROM native_echo_acknowledgements AS ack WHERE ack.root_key=echo.root_key "
    "AND ack.operation_id=echo.operation_id) "
    "AND NOT EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS bind WHERE bind.root_key=echo.root_key "
    "AND bind.file_update_operation_id=echo.operation_id)";

std::unexpected<StoreError> failed(StoreOperation stage, const sql::DatabaseError& e) {
  return std::unexpected(store_db_failure(stage, e));
}

std::unexpected<StoreError> refused_value() {
  return std::unexpected(StoreError::db(StoreOperation::write, StoreErrorKind::sqlite));
}

struct Base {
  std::optional<std::int64_t> revision;
  std::optional<std::int64_t> size;
  std::optional<std::string> fingerprint;
  std::optional<std::int64_t> content_version;
};

sql::Result<Base> map_base(const sql::Row& row) {
  Base b;
  return sql::RowColumns(row)(b.revision)(b.size)(b.fingerprint)(b.content_version).finish(std::move(b));
}

bool usable(const Base& b) {
  return b.revision && *b.revision >= 0 && b.size && *b.size >= 0 && b.fingerprint && !b.fingerprint->empty() &&
         b.fingerprint->size() <= 1024 && b.content_version && *b.content_version > 0;
}

struct EchoedTreeItem {
  std::optional<std::int64_t> size;
  std::optional<std::string> content_hash;
  std::int64_t tombstone = 0;
};

sql::Result<EchoedTreeItem> map_tree_item(const sql::Row& row) {
  EchoedTreeItem t;
  return sql::RowColumns(row)(t.size)(t.content_hash)(t.tombstone).finish(std::move(t));
}

sql::Result<EchoedRemoteChange> map_echo_at_tree(const sql::Row& row) {
  EchoedRemoteChange c;
  return sql::RowColumns(row)(c.item_id)(c.parent_item_id)(c.name)(c.revision)(c.modified_unix_ms)(c.size)(
             c.content_hash)(c.client_mutation_id)(c.plan_id)(c.generation)
      .finish(std::move(c));
}

bool client_id_text_ok(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char ch : text) {
    const bool alnum = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    if (!alnum && ch != '-' && ch != '.' && ch != ':' && ch != '_') return false;
  }
  return true;
}

// The base the object and runtime take from the echo, all absent when none
// is known.
std::expected<Base, StoreError> chosen_base(sql::Connection& conn, const RootKey& root,
                                            const OperationId& echo_op, const OperationId& receipt_op,
                                            const LocalObjectId& object, std::string_view item,
                                            std::int64_t revision) {
  auto is_namespace = conn.query_i64(namespace_echo_sql, {root.view(), echo_op.view()}, sql::Caching::uncached);
  if (!is_namespace) return failed(StoreOperation::write, is_namespace.error());
  if (*is_namespace != 0) {
    auto base = sql::optional_row(conn.query_single_row(object_base_sql, {root.view(), object.bytes()}, map_base,
                                                        sql::Caching::uncached));
    if (!base) return failed(StoreOperation::write, base.error());
    if (*base && usable(**base)) return Base{revision, (*base)->size, (*base)->fingerprint, (*base)->content_version};
  }
  auto tree = conn.query_single_row(echoed_tree_item_sql, {root.view(), item, revision}, map_tree_item,
                                    sql::Caching::uncached);
  if (!tree) return failed(StoreOperation::write, tree.error());
  auto file_create = conn.query_i64(file_create_echo_sql, {root.view(), echo_op.view()}, sql::Caching::uncached);
  if (!file_create) return failed(StoreOperation::write, file_create.error());
  auto version = sql::optional_row(conn.query_single_row(
      receipt_content_version_sql, {root.view(), receipt_op.view()}, [](const sql::Row& r) { return r.i64(0); },
      sql::Caching::uncached));
  if (!version) return failed(StoreOperation::write, version.error());
  if (*version && *file_create == 0 && tree->content_hash && tree->size && tree->tombstone == 0) {
    return Base{revision, tree->size, tree->content_hash, **version};
  }
  return Base{};
}

}  // namespace

std::expected<void, StoreError> settle_receipt_after_echo(StateStore& store, const RootKey& root_key,
                                                          const OperationId& echo_operation_id,
                                                          const OperationId& receipt_operation_id,
                                                          const LocalObjectId& local_object_id,
                                                          std::string_view item_id,
                                                          std::int64_t authoritative_revision) {
  auto& conn = store.connection();
  auto base = chosen_base(conn, root_key, echo_operation_id, receipt_operation_id, local_object_id, item_id,
                          authoritative_revision);
  if (!base) return std::unexpected(std::move(base.error()));
  auto write = [&](std::string_view statement, sql::Params params) -> std::expected<void, StoreError> {
    if (auto done = conn.execute(statement, params, sql::Caching::uncached); !done) {
      return failed(StoreOperation::write, done.error());
    }
    return {};
  };
  if (auto w = write(reconcile_receipt_sql, {authoritative_revision, root_key.view(), receipt_operation_id.view()});
      !w) {
    return w;
  }
  if (auto w = write(object_base_update_sql, {base->revision, base->size, base->fingerprint, base->content_version,
                                              root_key.view(), local_object_id.bytes()});
      !w) {
    return w;
  }
  if (auto w = write(runtime_base_update_sql, {authoritative_revision, base->revision, base->content_version,
                                               base->fingerprint, root_key.view(), item_id});
      !w) {
    return w;
  }
  return write(settle_journal_sql, {root_key.view(), echo_operation_id.view()});
}

std::expected<void, StoreError> settle_file_update_receipt(StateStore& store, const RootKey& root_key,
                                                           const OperationId& operation_id) {
  auto& conn = store.connection();
  auto behind = sql::optional_row(conn.query_single_row(
      echo_behind_tree_sql, {root_key.view(), operation_id.view()}, [](const sql::Row& r) { return r.i64(0); },
      sql::Caching::uncached));
  if (!behind) return failed(StoreOperation::load, behind.error());
  if (*behind) {
    auto reconciled = conn.execute(reconcile_receipt_at_sql, {root_key.view(), operation_id.view(), **behind},
                                   sql::Caching::uncached);
    if (!reconciled) return failed(StoreOperation::write, reconciled.error());
    auto bound = upload_mutation_binding_matches(store, root_key, operation_id, false);
    if (!bound) return std::unexpected(std::move(bound.error()));
    if (!*bound) return refused_value();
    return complete_reconciled_mutation_guarded(store, root_key, operation_id.view(), reconciled_completion_value);
  }
  auto at_tree = sql::optional_row(conn.query_single_row(echo_at_tree_sql, {root_key.view(), operation_id.view()},
                                                         map_echo_at_tree, sql::Caching::uncached));
  if (!at_tree) return failed(StoreOperation::load, at_tree.error());
  if (!*at_tree) return {};
  if (!client_id_text_ok((*at_tree)->client_mutation_id)) return refused_value();
  return apply_remote_mutation_echo(store, root_key, **at_tree, true);
}

std::expected<void, StoreError> complete_reconciled_mutation_guarded(StateStore& store, const RootKey& root_key,
                                                                     std::string_view operation_id,
                                                                     std::int64_t completion_value) {
  auto id = OperationId::from(operation_id);
  if (!id || completion_value < 0) return refused_value();
  auto done = complete_reconciled_mutation(store, root_key, *id, completion_value);
  if (!done && done.error().is_database()) {
    return std::unexpected(StoreError::db(StoreOperation::write, StoreErrorKind::sqlite,
                                          done.error().database.sqlite_code));
  }
  return done;
}

}  // namespace velmora::core
