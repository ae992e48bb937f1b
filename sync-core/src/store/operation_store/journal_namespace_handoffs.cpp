#include "store/operation_store/journal_namespace_handoffs.h"

#include <string_view>
#include <utility>

#include "store/operation_store/journal_error.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

// A placement that is not JSON yields no component instead of failing the
// statement.
constexpr std::string_view blocked_handoffs_sql =
    "SELECT echo.operation_id, handoff.mutation_operation_id, echo.local_object_id, echo.authority_generation, "
    "echo.expected_mutation_kind, echo.expected_item_id, echo.expected_parent_item_id, echo.expected_revision, "
    "echo.expected_placement, CASE WHEN json_valid(echo.expected_placement) "
    "AND json_type(echo.expected_placement,'$.component')='text' "
    "THEN json_extract(echo.expected_placement,'$.component') END, entry.before_placement "
    "FROM mutation_echo_expectations AS echo "
    "JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=echo.root_key "
    "AND handoff.source_operation_id=echo.operation_id "
    "JOIN root_authority_state AS authority ON authority.root_key=echo.root_key "
    "AND authority.active_authority_generation=echo.authority_generation "
    "JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id "
    "AND object.local_change_sequence=echo.sequence AND object.dirty_state IN ('dirty','delete_pending') "
    "JOIN local_observation_journal AS entry ON entry.root_key=echo.root_key "
    "AND entry.local_object_id=echo.local_object_id AND entry.sequence=echo.sequence "
    "AND entry.planned_operation_id=echo.operation_id "
    "WHERE echo.root_key=?1 "
    "AND echo.expected_mutation_kind IN ('file_create','folder_create','rename','move','delete') "
    "AND echo.response_state='pending' AND echo.scan_state='pending' AND echo.echo_state='pending' "
    "AND echo.authoritative_echo_revision IS NULL "
    "AND (SELECT attempt.state='blocked' AND attempt.failure_category='namespace_changes_required' "
    "FROM operation_attempts AS attempt WHERE attempt.root_key=echo.root_key "
    "AND attempt.operation_id=handoff.mutation_operation_id ORDER BY attempt.attempt_number DESC LIMIT 1) "
    "AND (echo.expected_mutation_kind='delete' OR EXISTS(SELECT 1 FROM sync_tree_items AS parent "
    "JOIN sync_scopes AS scope ON scope.root_key=parent.root_key AND scope.scope_id=parent.scope_id "
    "WHERE parent.root_key=echo.root_key AND parent.item_id=echo.expected_parent_item_id "
    "AND parent.tombstone=0 AND scope.role IN ('owner','collaborator')))";

struct CandidateRow {
  NamespaceHandoffCandidate candidate;
  sql::Bytes local_object_id;
};

sql::Result<CandidateRow> read_candidate(const sql::Row& row) {
  CandidateRow r;
  NamespaceHandoffCandidate& c = r.candidate;
  sql::RowColumns columns(row);
  columns(c.echo_operation_id)(c.mutation_operation_id)(r.local_object_id)(c.authority_generation);
  columns(c.expected_mutation_kind)(c.expected_item_id)(c.expected_parent_item_id)(c.expected_revision);
  columns(c.expected_placement)(c.expected_component)(c.before_placement);
  return columns.finish(std::move(r));
}

}  // namespace

bool NamespaceHandoffCandidate::matches_remote_record(const RemoteItemRecord& record) const {
  if (expected_mutation_kind == "rename" || expected_mutation_kind == "move" || expected_mutation_kind == "delete") {
    return expected_item_id == record.item_id;
  }
  if (expected_mutation_kind != "file_create" && expected_mutation_kind != "folder_create") return false;
  const auto* live = std::get_if<RemoteLiveItem>(&record.state);
  return live != nullptr && live->kind && !expected_item_id && expected_parent_item_id == live->parent_item_id &&
         expected_component == live->name;
}

std::expected<std::vector<NamespaceHandoffCandidate>, StoreError> list_blocked_namespace_handoffs(
    StateStore& store, const RootKey& root_key) {
  auto rows = store.connection().query_rows(blocked_handoffs_sql, {root_key.view()}, read_candidate);
  if (!rows) return journal_failure(stage_read, rows.error());
  std::vector<NamespaceHandoffCandidate> candidates;
  candidates.reserve(rows->size());
  for (CandidateRow& row : *rows) {
    // The table holds 32 bytes by its own check.
    auto id = LocalObjectId::from_bytes(row.local_object_id);
    if (!id) return journal_refusal(journal_invalid_stored_data, "local object id of an echo expectation");
    row.candidate.local_object_id = *id;
    candidates.push_back(std::move(row.candidate));
  }
  return candidates;
}

std::expected<bool, StoreError> check_echo_handoff_for_record(StateStore& store, const RootKey& root_key,
                                                              const RemoteItemRecord& record) {
  if (std::holds_alternative<RemoteUnknownTombstone>(record.state)) return false;
  auto candidates = list_blocked_namespace_handoffs(store, root_key);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  std::size_t matching = 0;
  for (const NamespaceHandoffCandidate& c : *candidates) {
    if (c.matches_remote_record(record)) ++matching;
  }
  return matching == 1;
}

}  // namespace velmora::core
