#include "store/operation_store/activity_store/rename_journal_chain.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "store/db/row_columns.h"
#include "store/db/sql_text.h"
#include "store/observations/placement_comparison.h"

namespace velmora::core {
namespace {

constexpr std::size_t page_size = 32;
constexpr std::int64_t last_sequence_value = std::numeric_limits<std::int64_t>::max();

// An entry that a snapshot, a local conflict source, an echo expectation or
// an operation task already took belongs to that work, never to a walk.
constexpr sql::ConstText unowned_entry =
    " AND NOT EXISTS(SELECT 1 FROM stable_content_snapshots AS snapshot WHERE snapshot.root_key=journal.root_key"
    "  AND snapshot.local_object_id=journal.local_object_id AND snapshot.sequence=journal.sequence)"
    " AND NOT EXISTS(SELECT 1 FROM local_conflict_sources AS conflict WHERE conflict.root_key=journal.root_key"
    "  AND conflict.local_object_id=journal.local_object_id AND conflict.sequence=journal.sequence)"
    " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=journal.root_key"
    "  AND echo.local_object_id=journal.local_object_id AND echo.sequence=journal.sequence)"
    " AND NOT EXISTS(SELECT 1 FROM operation_tasks AS owner, json_each(owner.source_event_ids) AS source"
    "  WHERE owner.root_key=journal.root_key AND source.value=journal.event_id)";

// The proposal is this entry's own rename and never became an operation.
constexpr sql::ConstText own_unexecuted_rename =
    " proposal.local_object_id=journal.local_object_id AND proposal.sequence=journal.sequence"
    " AND proposal.proposal_kind='rename' AND proposal.operation_id IS NULL"
    " AND proposal.sealed_upload_operation_id IS NULL AND proposal.sealed_upload_attempt_number IS NULL"
    " AND journal.source='cfapi' AND journal.kind='renamed' AND journal.planned_operation_id IS NULL"
    " AND journal.suppression_key IS NULL AND journal.suppression_operation_id IS NULL"
    " AND journal.before_placement=proposal.source_placement"
    " AND journal.after_placement IS proposal.destination_placement";

constexpr sql::ConstText journal_range =
    " WHERE journal.root_key=?1 AND journal.local_object_id=?2 AND journal.sequence>?3"
    " AND (?4 IS NULL OR journal.sequence<=?4) ORDER BY journal.sequence LIMIT 32";

constexpr auto rejected_steps_text =
    "SELECT journal.sequence, proposal.source_placement, proposal.destination_placement, CASE WHEN" +
    own_unexecuted_rename +
    " AND proposal.decision_state='rejected' AND proposal.completion_state='cancelled'"
    " AND journal.status='suppressed'"
    " AND checkpoint.effect='refresh_resident' AND checkpoint.revision>=0"
    " AND task.intent='refresh_resident_content' AND task.expected_revision=checkpoint.revision"
    " AND task.affected_identities=json_array(checkpoint.item_id)"
    " AND json_extract(task.payload, '$.payload.Metadata.RemoteApply.effect')='RefreshResident'"
    " AND lease.item_kind='file' AND lease.content_version>0 AND lease.expected_usn>0"
    " AND lease.source_local_identity=journal.observed_platform_key"
    " AND lease.prior_identity_generation=journal.observed_generation"
    " AND lease.target_identity_generation=lease.prior_identity_generation+1"
    " AND lease.target_identity_generation=checkpoint.identity_generation"
    " AND journal.observed_usn>=lease.expected_usn AND journal.observed_creation_evidence=object.creation_evidence"
    " AND journal.observed_platform_key=object.platform_key AND journal.observed_journal_id=object.journal_id"
    " AND json_extract(proposal.source_placement, '$.component')=lease.protected_component" +
    unowned_entry +
    " THEN 1 ELSE 0 END,"
    " lease.target_root_tag, lease.target_file_identity, checkpoint.link_token, lease.target_identity_generation"
    " FROM local_observation_journal AS journal"
    " JOIN local_objects AS object ON object.root_key=journal.root_key AND object.local_object_id=journal.local_object_id"
    " LEFT JOIN preoperation_proposals AS proposal ON proposal.root_key=journal.root_key"
    "  AND proposal.event_id=journal.event_id"
    " LEFT JOIN remote_apply_checkpoints AS checkpoint ON checkpoint.root_key=proposal.root_key"
    "  AND checkpoint.operation_id=proposal.office_handoff_operation_id"
    "  AND checkpoint.attempt_number=proposal.office_handoff_attempt_number"
    " LEFT JOIN remote_apply_lease_facts AS lease ON lease.root_key=checkpoint.root_key"
    "  AND lease.operation_id=checkpoint.operation_id AND lease.attempt_number=checkpoint.attempt_number"
    " LEFT JOIN operation_tasks AS task ON task.root_key=checkpoint.root_key"
    "  AND task.operation_id=checkpoint.operation_id" +
    journal_range;
constexpr std::string_view rejected_steps_sql = rejected_steps_text;

// ?5 origin proposal id, ?6 origin sequence, ?7 the pending proposal or NULL.
constexpr auto chain_steps_text =
    "SELECT journal.sequence, proposal.source_placement, proposal.destination_placement, CASE WHEN" +
    own_unexecuted_rename +
    " AND ((proposal.completion_state='cancelled' AND proposal.decision_state IN ('accepted', 'rejected')"
    "   AND journal.status='suppressed')"
    "  OR (proposal.proposal_id=?7 AND proposal.decision_state='pending' AND proposal.completion_state='pending'"
    "   AND journal.status='pending'))"
    " AND (proposal.proposal_id=?5 OR (proposal.office_handoff_operation_id IS NULL"
    "  AND proposal.office_handoff_attempt_number IS NULL AND proposal.sequence>?6))"
    " AND proposal.source_placement=origin.source_placement"
    " AND journal.observed_platform_key=original.observed_platform_key"
    " AND journal.observed_generation=original.observed_generation"
    " AND journal.observed_creation_evidence=original.observed_creation_evidence"
    " AND journal.observed_journal_id IS original.observed_journal_id"
    " AND journal.observed_usn IS original.observed_usn AND journal.observed_size=original.observed_size"
    " AND journal.observed_modified_100ns=original.observed_modified_100ns" +
    unowned_entry +
    " THEN 1 ELSE 0 END"
    " FROM local_observation_journal AS journal"
    " JOIN preoperation_proposals AS origin ON origin.root_key=journal.root_key AND origin.proposal_id=?5"
    " JOIN local_observation_journal AS original ON original.root_key=origin.root_key"
    "  AND original.event_id=origin.event_id"
    " LEFT JOIN preoperation_proposals AS proposal ON proposal.root_key=journal.root_key"
    "  AND proposal.event_id=journal.event_id" +
    journal_range;
constexpr std::string_view chain_steps_sql = chain_steps_text;

constexpr std::string_view relocation_rename_sql =
    "SELECT proposal.source_placement, proposal.destination_placement FROM remote_apply_checkpoints AS checkpoint"
    " JOIN remote_apply_lease_facts AS lease ON lease.root_key=checkpoint.root_key"
    "  AND lease.operation_id=checkpoint.operation_id AND lease.attempt_number=checkpoint.attempt_number"
    " JOIN operation_attempts AS attempt ON attempt.root_key=checkpoint.root_key"
    "  AND attempt.operation_id=checkpoint.operation_id AND attempt.attempt_number=checkpoint.attempt_number"
    " JOIN local_objects AS source ON source.root_key=checkpoint.root_key"
    "  AND source.platform_key=lease.source_local_identity"
    "  AND source.platform_identity_generation=lease.prior_identity_generation"
    " JOIN preoperation_proposals AS proposal ON proposal.root_key=source.root_key"
    "  AND proposal.local_object_id=source.local_object_id"
    " JOIN local_observation_journal AS journal ON journal.root_key=proposal.root_key"
    "  AND journal.event_id=proposal.event_id"
    " WHERE checkpoint.root_key=?1 AND checkpoint.operation_id=?2 AND checkpoint.effect='refresh_resident'"
    " AND checkpoint.phase IN ('running_lease', 'cache_committed', 'handle_inspected')"
    " AND checkpoint.terminal_disposition='pre_effect_local_editor_handoff'"
    " AND checkpoint.prepared_context_json IS NOT NULL"
    " AND lease.target_identity_generation=checkpoint.identity_generation"
    " AND lease.target_identity_generation=lease.prior_identity_generation+1"
    " AND attempt.state='cancelled' AND attempt.failure_category='local_mutation_superseded'"
    " AND proposal.decision_state='accepted' AND proposal.proposal_kind='rename'"
    " AND proposal.office_handoff_operation_id=checkpoint.operation_id"
    " AND proposal.office_handoff_attempt_number=checkpoint.attempt_number"
    " AND journal.source='cfapi' AND journal.kind='renamed' AND journal.local_object_id=source.local_object_id"
    " AND journal.sequence=proposal.sequence AND journal.observed_platform_key=lease.source_local_identity"
    " AND journal.observed_generation=lease.prior_identity_generation"
    " AND journal.observed_creation_evidence=source.creation_evidence"
    " AND journal.observed_journal_id=source.journal_id AND journal.observed_usn>=lease.expected_usn"
    " AND journal.before_placement=proposal.source_placement"
    " AND journal.after_placement=proposal.destination_placement"
    " AND json_extract(proposal.source_placement, '$.component')=lease.protected_component"
    " LIMIT 2";

bool temporary_rename(const RenameStepRow& row) {
  return row.step_qualifies.value_or(false) && row.source_placement && row.destination_placement &&
         is_temporary_file_rename(*row.source_placement, *row.destination_placement);
}

std::expected<std::int64_t, StoreError> after(std::int64_t sequence) {
  if (sequence == last_sequence_value) return broken_stored_data("rename journal walk: sequence at its end");
  return sequence + 1;
}

// Whether the rejected rename's hand-off lease was for the very placeholder
// the editor renamed: root tag, link token and generation of the lease's
// target all read back from its target file identity.
std::expected<bool, StoreError> lease_targets_its_placeholder(const HandoffRenameStepRow& row) {
  if (!row.target_root_tag || !row.target_file_identity || !row.link_token || !row.target_identity_generation) {
    return false;
  }
  auto identity = parse_placeholder_identity_blob(*row.target_file_identity);
  if (!identity) return broken_stored_data("rejected rename: hand-off target identity is not a placeholder identity");
  const LinkToken::Bytes& token = identity->link_token.bytes();
  return std::ranges::equal(*row.target_root_tag, identity->root_tag) && std::ranges::equal(*row.link_token, token) &&
         *row.target_identity_generation == identity->identity_generation;
}

}  // namespace

sql::Result<RenameStepRow> map_rename_step_row(const sql::Row& row) {
  RenameStepRow r;
  return sql::RowColumns(row)(r.sequence)(r.source_placement)(r.destination_placement)
      .with(r.step_qualifies, [](const sql::Row& at, int column) { return at.opt_boolean(column); })
      .finish(std::move(r));
}

sql::Result<HandoffRenameStepRow> map_handoff_rename_step_row(const sql::Row& row) {
  HandoffRenameStepRow r;
  return sql::RowColumns(row)(r.step.sequence)(r.step.source_placement)(r.step.destination_placement)
      .with(r.step.step_qualifies, [](const sql::Row& at, int column) { return at.opt_boolean(column); })(
          r.target_root_tag)(r.target_file_identity)(r.link_token)(r.target_identity_generation)
      .finish(std::move(r));
}

sql::Result<RenamePlacementPair> map_rename_placement_pair(const sql::Row& row) {
  RenamePlacementPair r;
  return sql::RowColumns(row)(r.source_placement)(r.destination_placement).finish(std::move(r));
}

sql::Result<std::vector<HandoffRenameStepRow>> collect_handoff_rename_steps(
    sql::Connection& conn, std::string_view root_key, std::span<const std::uint8_t> local_object,
    std::int64_t after_sequence, std::optional<std::int64_t> last_sequence) {
  return conn.query_rows(rejected_steps_sql, {root_key, sql::blob(local_object), after_sequence, last_sequence},
                         map_handoff_rename_step_row);
}

sql::Result<std::vector<RenameStepRow>> collect_rename_chain_steps(
    sql::Connection& conn, std::string_view root_key, std::span<const std::uint8_t> local_object,
    std::int64_t after_sequence, std::optional<std::int64_t> last_sequence, std::string_view origin_proposal_id,
    std::int64_t unhanded_floor, std::optional<std::string_view> pending_proposal_id) {
  return conn.query_rows(chain_steps_sql,
                         {root_key, sql::blob(local_object), after_sequence, last_sequence, origin_proposal_id,
                          unhanded_floor, pending_proposal_id},
                         map_rename_step_row);
}

sql::Result<std::vector<RenamePlacementPair>> collect_rename_placement_pairs(sql::Connection& conn,
                                                                            std::string_view root_key,
                                                                            std::string_view operation_id) {
  return conn.query_rows(relocation_rename_sql, {root_key, operation_id}, map_rename_placement_pair);
}

std::expected<std::optional<RejectedRenameSteps>, StoreError> load_rejected_rename_steps(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object, std::int64_t after_sequence,
    std::optional<std::int64_t> last_sequence) {
  auto first = after(after_sequence);
  if (!first) return std::unexpected(std::move(first.error()));
  std::int64_t expected = *first;
  std::int64_t read_after = after_sequence;
  for (;;) {
    auto page = collect_handoff_rename_steps(store.connection(), root_key.view(), local_object.bytes(), read_after,
                                             last_sequence);
    if (!page) return std::unexpected(store_db_failure(StoreOperation::load, page.error()));
    for (const HandoffRenameStepRow& row : *page) {
      if (row.step.sequence != expected || !temporary_rename(row.step)) return std::nullopt;
      auto targets = lease_targets_its_placeholder(row);
      if (!targets) return std::unexpected(std::move(targets.error()));
      if (!*targets) return std::nullopt;
      auto next = after(expected);
      if (!next) return std::unexpected(std::move(next.error()));
      expected = *next;
    }
    if (page->size() < page_size) break;
    read_after = page->back().step.sequence;
  }
  if (expected == *first) return std::nullopt;
  return RejectedRenameSteps{*first, expected};
}

std::expected<std::optional<std::int64_t>, StoreError> load_rename_journal_chain(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object, std::int64_t after_sequence,
    std::optional<std::int64_t> last_sequence, std::string_view origin_proposal_id, std::int64_t origin_sequence,
    std::optional<std::string_view> pending_proposal_id) {
  auto first = after(after_sequence);
  if (!first) return std::unexpected(std::move(first.error()));
  std::int64_t expected = *first;
  std::int64_t read_after = after_sequence;
  for (;;) {
    auto page = collect_rename_chain_steps(store.connection(), root_key.view(), local_object.bytes(), read_after,
                                           last_sequence, origin_proposal_id, origin_sequence, pending_proposal_id);
    if (!page) return std::unexpected(store_db_failure(StoreOperation::load, page.error()));
    if (page->empty()) return expected;
    for (const RenameStepRow& row : *page) {
      if (row.sequence != expected) return std::nullopt;
      if (!temporary_rename(row)) {
        // Before the origin, a rename refused during an earlier hand-off of
        // the same file still belongs to the editor's run.
        if (expected >= origin_sequence) return std::nullopt;
        auto rejected = load_rejected_rename_steps(store, root_key, local_object, expected - 1, expected);
        if (!rejected) return std::unexpected(std::move(rejected.error()));
        if (!*rejected || (*rejected)->end_sequence != expected + 1) return std::nullopt;
      }
      auto next = after(expected);
      if (!next) return std::unexpected(std::move(next.error()));
      expected = *next;
    }
    read_after = page->back().sequence;
  }
}

std::expected<bool, StoreError> load_remote_relocation_rename(StateStore& store, const RootKey& root_key,
                                                              std::string_view operation_id) {
  auto rows = collect_rename_placement_pairs(store.connection(), root_key.view(), operation_id);
  if (!rows) return std::unexpected(store_row_failure(StoreOperation::load, rows.error(), "relocation rename"));
  if (rows->size() != 1) return false;
  const RenamePlacementPair& rename = rows->front();
  return is_temporary_file_rename(rename.source_placement, rename.destination_placement);
}

}  // namespace velmora::core
