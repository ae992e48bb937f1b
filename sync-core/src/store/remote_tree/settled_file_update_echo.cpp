#include "store/remote_tree/settled_file_update_echo.h"

#include <string_view>
#include <utility>

#include "store/operation_store/journal_upload_binding.h"
#include "store/db/row_columns.h"
#include "store/operation_tasks/replacement_bind_checks.h"
#include "store/operation_tasks/task_attempt_lookups.h"
#include "store/operation_tasks/upload_source_plan.h"
#include "store/reservations/upload_lineage_checks.h"
#include "store/roots/echo_source_lookups.h"
#include "store/roots/settled_update_echo_proof.h"

namespace velmora::core {

namespace {

constexpr std::string_view ack_row_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM native_echo_acknowledgements WHERE root_key=?1 AND operation_id=?2)";

using Facts = std::optional<EchoReceiptFacts>;

std::expected<Facts, StoreError> read_facts(StateStore& store, std::string_view statement, sql::Params params) {
  auto row = sql::optional_row(
      store.connection().query_single_row(statement, params, &read_echo_receipt_row, sql::Caching::uncached));
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  return std::move(*row);
}

// The replacement bind check decides for an upload that has an obligation;
// every other upload needs the settled-upload proof.
std::expected<Facts, StoreError> settled_facts(StateStore& store, const RootKey& root_key,
                                               const OperationId& operation_id, SettledEchoOptions options,
                                               bool superseded_snapshot_counts, bool namespace_followup) {
  auto obligation = load_bind_obligation_state(store, root_key, operation_id.view());
  if (!obligation) return std::unexpected(std::move(obligation.error()));
  if (*obligation) {
    auto satisfied = check_upload_replacement_bind(store, root_key, operation_id, options.force_endpoint_check, false);
    if (!satisfied) return std::unexpected(std::move(satisfied.error()));
    if (!*satisfied) return Facts{};
    return read_facts(store, echo_receipt_row_sql, {root_key.view(), operation_id.view()});
  }
  return find_settled_file_update_echo(store, root_key, operation_id,
                                       {options.accept_missing_ack, options.accept_pending_ack, namespace_followup},
                                       superseded_snapshot_counts);
}

}  // namespace

std::expected<Facts, StoreError> load_settled_file_update_echo(StateStore& store, const RootKey& root_key,
                                                               const OperationId& operation_id,
                                                               SettledEchoOptions options) {
  auto bound_version = bind_echo_request_content_version(store.connection(), root_key, operation_id);
  if (!bound_version) return std::unexpected(std::move(bound_version.error()));

  // A waiting acknowledgement, or none at all, is acceptable only for an
  // upload whose own plan still stands behind it.
  bool namespace_followup = false;
  if (options.accept_pending_ack) {
    auto followup = upload_has_namespace_content_followup(store, root_key, operation_id);
    if (!followup) return std::unexpected(StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data));
    namespace_followup = *followup;
    if (!namespace_followup) {
      auto plan = load_upload_source_plan(store, root_key, operation_id);
      if (!plan) return std::unexpected(std::move(plan.error()));
      if (!*plan) return Facts{};
    }
  }
  if (options.accept_missing_ack) {
    auto ack_row = store.connection().query_i64(ack_row_exists_sql, {root_key.view(), operation_id.view()},
                                                sql::Caching::uncached);
    if (!ack_row) return std::unexpected(store_db_failure(StoreOperation::load, ack_row.error()));
    if (*ack_row == 0) {
      auto plan = load_upload_source_plan(store, root_key, operation_id);
      if (!plan) return std::unexpected(std::move(plan.error()));
      if (!*plan) return Facts{};
    }
  }

  auto binding = upload_mutation_binding_matches(store, root_key, operation_id, false);
  if (!binding) return std::unexpected(std::move(binding.error()));
  if (!*binding) return Facts{};
  return settled_facts(store, root_key, operation_id, options, *bound_version, namespace_followup);
}

}  // namespace velmora::core
