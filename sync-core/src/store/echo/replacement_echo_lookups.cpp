#include "store/echo/replacement_echo_lookups.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/operation_store/journal_upload_binding.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/local_objects/replacement_echo_sources.h"
#include "store/observations/bind_endpoint_echo.h"
#include "store/observations/echo_bind_obligation.h"
#include "store/operation_tasks/replacement_bind_checks.h"
#include "store/operation_tasks/upload_source_plan.h"
#include "store/remote_tree/settled_file_update_echo.h"

namespace velmora::core {

namespace {

constexpr sql::ConstText chain_plan_base = "json_extract(plan.payload,'$.payload.LocalMutationPlanV1.base.";

// ?1 root, ?2 the current file update. The settled echo on the file the
// current one replaced, whose answer the current upload was planned on.
constexpr auto prior_echoes_sql = sql::ConstText(
    "SELECT prior.operation_id FROM mutation_echo_expectations AS current"
    " JOIN local_replacement_lanes AS lane ON lane.root_key=?1 AND lane.new_local_object_id=current.local_object_id"
    " JOIN local_objects AS old ON old.root_key=?1 AND old.local_object_id=lane.old_local_object_id"
    " JOIN mutation_echo_expectations AS prior ON prior.root_key=?1 AND prior.local_object_id=old.local_object_id"
    " JOIN mutation_receipts AS receipt ON receipt.root_key=?1 AND receipt.operation_id=prior.operation_id"
    " JOIN local_observation_journal AS entry ON entry.root_key=?1"
    " AND entry.local_object_id=current.local_object_id AND entry.sequence=current.sequence"
    " JOIN operation_tasks AS plan ON plan.root_key=?1 AND plan.operation_id=entry.planned_operation_id"
    " WHERE current.root_key=?1 AND current.operation_id=?2 AND prior.expected_mutation_kind='file_update'"
    " AND prior.expected_item_id IS current.expected_item_id"
    " AND prior.expected_parent_item_id IS current.expected_parent_item_id"
    " AND prior.expected_placement=current.expected_placement"
    " AND prior.authority_generation=current.authority_generation"
    " AND prior.sequence=old.local_change_sequence AND prior.sequence<current.sequence"
    " AND prior.echo_state='echoed' AND prior.response_state='responded' AND receipt.state='reconciled'"
    " AND prior.authoritative_echo_revision=current.expected_revision"
    " AND current.authoritative_echo_revision>current.expected_revision"
    " AND receipt.content_version=current.request_content_version AND receipt.content_version>0 AND ") +
    chain_plan_base + "revision')=prior.authoritative_echo_revision AND " + chain_plan_base +
    "content_version')=receipt.content_version AND lower(" + chain_plan_base +
    "fingerprint'))=lower(prior.expected_fingerprint) ORDER BY prior.operation_id LIMIT 2";

// ?1 root, ?2 the replaced file, ?3 any lane to the new file will do.
constexpr auto old_object_binds_sql = sql::ConstText(
    "SELECT bind.file_update_operation_id,bind.state FROM local_replacement_bind_obligations AS bind"
    " JOIN local_objects AS old ON old.root_key=?1 AND old.local_object_id=bind.old_local_object_id"
    " JOIN local_objects AS successor ON successor.root_key=?1 AND successor.local_object_id=bind.new_local_object_id"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=?1 AND echo.operation_id=bind.file_update_operation_id"
    " JOIN mutation_receipts AS receipt ON receipt.root_key=?1 AND receipt.operation_id=echo.operation_id"
    " JOIN local_observation_journal AS entry ON entry.root_key=?1"
    " AND entry.local_object_id=echo.local_object_id AND entry.sequence=echo.sequence"
    " JOIN operation_tasks AS plan ON plan.root_key=?1 AND plan.operation_id=entry.planned_operation_id"
    " WHERE bind.root_key=?1 AND bind.old_local_object_id=?2 AND bind.state IN ('pending','blocked','completed')"
    " AND EXISTS(SELECT 1 FROM local_replacement_lanes AS lane WHERE lane.root_key=?1"
    " AND lane.new_local_object_id=bind.new_local_object_id"
    " AND (lane.old_local_object_id=bind.old_local_object_id OR ?3<>0))"
    " AND echo.expected_revision=old.base_remote_revision AND echo.request_content_version=old.base_content_version"
    " AND echo.expected_placement=old.current_placement AND ") +
    chain_plan_base + "fingerprint')=old.base_fingerprint"
    " AND successor.base_remote_revision=bind.echo_revision"
    " AND successor.base_content_version=receipt.content_version"
    " AND successor.base_content_size=bind.logical_size"
    " AND lower(successor.base_fingerprint)=lower(hex(bind.fingerprint))"
    " ORDER BY bind.file_update_operation_id LIMIT 2";

struct OldObjectBind {
  std::string operation_id;
  std::string state;
};

sql::Result<OldObjectBind> read_old_object_bind(const sql::Row& row) {
  OldObjectBind b;
  return sql::RowColumns(row)(b.operation_id)(b.state).finish(std::move(b));
}

std::unexpected<StoreError> chain_read_failed(const sql::DatabaseError& e) {
  return std::unexpected(store_db_failure(StoreOperation::load, e));
}

std::expected<OperationId, StoreError> named_operation(std::string_view text) {
  auto id = OperationId::from(text);
  if (!id) return std::unexpected(invalid_stored_data_at_load("stored operation id"));
  return std::move(*id);
}

}  // namespace

std::expected<bool, StoreError> replacement_echo_chain_reaches(StateStore& store, const RootKey& root_key,
                                                               std::string_view target_operation_id,
                                                               std::string_view start_operation_id) {
  std::string current(start_operation_id);
  for (;;) {
    if (current == target_operation_id) return true;
    auto id = named_operation(current);
    if (!id) return std::unexpected(std::move(id.error()));
    auto planned = load_upload_source_plan(store, root_key, *id);
    if (!planned || !*planned) return planned;
    auto settled = load_settled_file_update_echo(store, root_key, *id, SettledEchoOptions{false, true, true});
    if (!settled) return std::unexpected(std::move(settled.error()));
    if (!*settled) return false;
    auto prior = store.connection().query_rows(prior_echoes_sql.view(), {root_key.view(), current},
                                               [](const sql::Row& row) { return row.text(0); },
                                               sql::Caching::uncached);
    if (!prior) return chain_read_failed(prior.error());
    if (prior->size() != 1) return false;
    current = std::move(prior->front());
  }
}

std::expected<bool, StoreError> replacement_bind_states_for_old_object(StateStore& store, const RootKey& root_key,
                                                                       const LocalObjectId& old_local_object_id) {
  auto ready = old_object_echo_ready_for_replacement(store, root_key, old_local_object_id);
  if (!ready) return std::unexpected(std::move(ready.error()));
  const bool any_lane = ready->has_value();
  auto binds = store.connection().query_rows(old_object_binds_sql.view(),
                                             {root_key.view(), sql::blob(old_local_object_id.bytes()),
                                              any_lane ? 1 : 0},
                                             read_old_object_bind, sql::Caching::uncached);
  if (!binds) return chain_read_failed(binds.error());
  if (binds->size() != 1) return false;
  const OldObjectBind& bind = binds->front();
  auto upload = named_operation(bind.operation_id);
  if (!upload) return std::unexpected(std::move(upload.error()));
  auto planned = load_upload_source_plan(store, root_key, *upload);
  if (!planned || !*planned) return planned;
  auto bound = upload_mutation_binding_matches(store, root_key, *upload, false);
  if (!bound) return std::unexpected(invalid_stored_data_at_load("replacement bind upload binding"));
  if (!*bound) return false;
  if (any_lane) {
    auto endpoint = find_bind_endpoint_echo(store, root_key, *upload, false);
    if (!endpoint || !*endpoint) return endpoint;
  }
  if (bind.state == "completed") return check_upload_replacement_bind(store, root_key, *upload, true, true);
  return load_bind_obligation_for_echo(store, root_key, *upload);
}

}  // namespace velmora::core
