#include "store/operation_store/activity_store/office_handoff_detection.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "model/item_state/identity.h"
#include "model/item_state/temporary_file_name.h"
#include "model/operation/echo_placement_text.h"
#include "model/invariant.h"
#include "store/operation_store/activity_store/office_handoff_checks.h"
#include "store/operation_store/thread_diagnostics.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/item_runtime/open_bind_obligation.h"
#include "store/local_objects/remote_apply_claim_reads.h"
#include "store/local_objects/scope_root_anchor.h"
#include "store/observations/placement_comparison.h"

namespace velmora::core {

namespace office_detection_sql {
const std::string_view running_refresh_candidate =
    "SELECT checkpoint.operation_id,checkpoint.attempt_number,checkpoint.item_id,lease.prior_identity_generation,"
    "lease.target_identity_generation,object.current_placement,object.linked_scope_id,"
    "generation.root_directory_identity FROM remote_apply_checkpoints AS checkpoint"
    " JOIN remote_apply_lease_facts AS lease ON lease.root_key=checkpoint.root_key"
    " AND lease.operation_id=checkpoint.operation_id AND lease.attempt_number=checkpoint.attempt_number"
    " JOIN operation_attempts AS attempt ON attempt.root_key=checkpoint.root_key"
    " AND attempt.operation_id=checkpoint.operation_id AND attempt.attempt_number=checkpoint.attempt_number"
    " JOIN platform_item_links AS link ON link.root_key=checkpoint.root_key AND link.item_id=checkpoint.item_id"
    " JOIN item_runtime_states AS state ON state.root_key=link.root_key AND state.item_id=link.item_id"
    " JOIN sync_tree_items AS tree ON tree.root_key=link.root_key AND tree.item_id=link.item_id"
    " JOIN root_authority_state AS auth ON auth.root_key=checkpoint.root_key"
    " JOIN root_authority_generations AS generation ON generation.root_key=auth.root_key"
    " AND generation.authority_generation=auth.active_authority_generation"
    " JOIN local_objects AS object ON object.root_key=link.root_key AND object.platform_key=link.platform_local_identity"
    " WHERE checkpoint.root_key=?1 AND checkpoint.effect='refresh_resident'"
    " AND checkpoint.phase IN ('running_lease','cache_committed','handle_inspected')"
    " AND checkpoint.terminal_disposition IS NULL AND checkpoint.link_token=?2"
    " AND attempt.state IN ('running','waiting_retry')"
    " AND link.link_token=?2 AND link.link_state='present' AND link.identity_generation=lease.target_identity_generation"
    " AND link.identity_generation=checkpoint.identity_generation AND link.last_validated_usn=lease.expected_usn"
    " AND lease.prior_identity_generation=?3 AND object.platform_identity_generation=?3"
    " AND state.platform_identity_generation=?3 AND lease.target_identity_generation=?3+1"
    " AND lease.target_root_tag=generation.root_tag"
    " AND lease.source_local_identity=object.platform_key AND lease.item_kind='file'"
    " AND json_extract(object.current_placement,'$.component')=lease.protected_component"
    " AND object.linked_item_id=link.item_id AND object.linked_scope_id=link.scope_id AND object.kind='file'"
    " AND object.lifecycle='present' AND object.dirty_state IN ('clean','dirty') AND object.journal_id IS NOT NULL"
    " AND object.observed_usn>0 AND object.observed_usn>=lease.expected_usn AND object.base_content_version>0"
    " AND object.base_remote_revision=state.applied_revision"
    " AND object.base_content_version=state.base_content_version"
    " AND object.base_fingerprint=state.base_content_fingerprint"
    " AND state.remote_lifecycle='active' AND state.placeholder_presence='present' AND state.conflict_state='none'"
    " AND state.pending_remote_action='content' AND state.pending_revision=checkpoint.revision"
    " AND tree.revision=checkpoint.revision AND tree.tombstone=0"
    " AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS open WHERE open.root_key=object.root_key"
    " AND open.local_object_id=object.local_object_id AND open.completion_state='pending'"
    " AND open.decision_state IN ('pending','accepted'))"
    " AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints AS other WHERE other.root_key=checkpoint.root_key"
    " AND other.item_id=checkpoint.item_id AND other.operation_id<>checkpoint.operation_id"
    " AND other.phase<>'writer_committed' AND other.terminal_disposition IS NULL)"
    " AND NOT EXISTS(SELECT 1 FROM operation_tasks AS task JOIN operation_attempts AS busy"
    " ON busy.root_key=task.root_key AND busy.operation_id=task.operation_id"
    " WHERE task.root_key=checkpoint.root_key AND task.operation_id<>checkpoint.operation_id"
    " AND task.executor_family<>'platform' AND busy.state IN ('running','waiting_retry','blocked')"
    " AND EXISTS(SELECT 1 FROM json_each(task.affected_identities) AS named WHERE named.value=object.linked_item_id))"
    " LIMIT 2";
const std::string_view cancelled_handoff_origin =
    "SELECT checkpoint.operation_id,checkpoint.attempt_number,checkpoint.item_id,lease.prior_identity_generation,"
    "lease.target_identity_generation,source.current_placement,source.linked_scope_id,"
    "generation.root_directory_identity,origin.proposal_id,origin.event_id,origin.sequence,source.local_object_id"
    " FROM preoperation_proposals AS origin"
    " JOIN local_objects AS source ON source.root_key=origin.root_key AND source.local_object_id=origin.local_object_id"
    " JOIN remote_apply_checkpoints AS checkpoint ON checkpoint.root_key=origin.root_key"
    " AND checkpoint.operation_id=origin.office_handoff_operation_id"
    " AND checkpoint.attempt_number=origin.office_handoff_attempt_number"
    " JOIN remote_apply_lease_facts AS lease ON lease.root_key=checkpoint.root_key"
    " AND lease.operation_id=checkpoint.operation_id AND lease.attempt_number=checkpoint.attempt_number"
    " JOIN root_authority_state AS auth ON auth.root_key=origin.root_key"
    " JOIN root_authority_generations AS generation ON generation.root_key=auth.root_key"
    " AND generation.authority_generation=auth.active_authority_generation"
    " WHERE origin.root_key=?1 AND origin.decision_state='accepted' AND origin.completion_state='cancelled'"
    " AND origin.proposal_kind='rename' AND checkpoint.link_token=?2"
    " AND checkpoint.terminal_disposition='pre_effect_local_editor_handoff' AND lease.prior_identity_generation=?3"
    " AND source.lifecycle='present' AND source.kind='file' AND source.dirty_state IN ('clean','dirty')"
    " AND source.platform_key=lease.source_local_identity"
    " AND source.platform_identity_generation=lease.prior_identity_generation"
    " AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS open WHERE open.root_key=source.root_key"
    " AND open.local_object_id=source.local_object_id AND open.proposal_id<>origin.proposal_id"
    " AND open.completion_state='pending' AND open.decision_state IN ('pending','accepted'))"
    " LIMIT 2";
}  // namespace office_detection_sql

namespace {

struct CandidateRow {
  std::string operation_id;
  std::int64_t attempt_number = 0;
  std::string item_id;
  std::int64_t prior_generation = 0;
  std::int64_t target_generation = 0;
  std::string current_placement;
  std::string scope_id;
  sql::Bytes root_directory_identity;
};

sql::Result<CandidateRow> read_candidate_row(const sql::Row& row) {
  CandidateRow r;
  return sql::RowColumns(row)(r.operation_id)(r.attempt_number)(r.item_id)(r.prior_generation)(r.target_generation)(
             r.current_placement)(r.scope_id)(r.root_directory_identity)
      .finish(std::move(r));
}

struct OriginRow {
  CandidateRow candidate;
  std::string proposal_id;
  std::optional<std::string> event_id;
  std::int64_t sequence = 0;
  sql::Bytes local_object_id;
};

sql::Result<OriginRow> read_origin_row(const sql::Row& row) {
  OriginRow r;
  CandidateRow& c = r.candidate;
  return sql::RowColumns(row)(c.operation_id)(c.attempt_number)(c.item_id)(c.prior_generation)(c.target_generation)(
             c.current_placement)(c.scope_id)(c.root_directory_identity)(r.proposal_id)(r.event_id)(r.sequence)(
             r.local_object_id)
      .finish(std::move(r));
}

struct ProposalHandoffState {
  std::string decision_state;
  std::string completion_state;
  std::optional<std::string> operation_id;
  std::optional<std::int64_t> attempt_number;
};

sql::Result<ProposalHandoffState> read_proposal_handoff_state(const sql::Row& row) {
  ProposalHandoffState s;
  return sql::RowColumns(row)(s.decision_state)(s.completion_state)(s.operation_id)(s.attempt_number)
      .finish(std::move(s));
}

// The blob's identity, checked as a stored value: a generation of zero or
// beyond the signed range cannot name a placeholder.
std::expected<PlaceholderIdentity, StoreError> placeholder_identity(const OfficeRenameNotification& notification) {
  auto identity = parse_placeholder_identity_blob(notification.placeholder_identity);
  if (!identity || identity->identity_generation == 0 || identity->identity_generation > sql::max_integer)
    return std::unexpected(invalid_stored_data_at_load("office hand-off: malformed placeholder identity"));
  return *identity;
}

std::expected<bool, StoreError> ask(StateStore& store, std::string_view statement, sql::Params params) {
  auto answer = store.connection().query_i64(statement, params, sql::Caching::uncached);
  if (!answer) return std::unexpected(store_db_failure(StoreOperation::load, answer.error()));
  return *answer != 0;
}

std::expected<void, StoreError> move_link(StateStore& store, const RootKey& root_key, std::string_view item_id,
                                          std::int64_t to, std::int64_t from) {
  auto changed = store.connection().execute(office_detection_sql::move_link_generation,
                                            {root_key.view(), item_id, to, from}, sql::Caching::uncached);
  if (!changed) return std::unexpected(store_db_failure(StoreOperation::write, changed.error()));
  if (*changed != 1) return std::unexpected(invalid_stored_data_at_load("office hand-off: link not at its generation"));
  return {};
}

OfficeHandoff handoff_of(CandidateRow&& row) {
  OfficeHandoff h;
  h.operation_id = std::move(row.operation_id);
  h.attempt_number = row.attempt_number;
  h.item_id = std::move(row.item_id);
  h.prior_identity_generation = row.prior_generation;
  h.target_identity_generation = row.target_generation;
  h.current_placement = std::move(row.current_placement);
  h.scope_id = std::move(row.scope_id);
  std::copy_n(row.root_directory_identity.begin(), std::min<std::size_t>(32, row.root_directory_identity.size()),
              h.root_directory_identity.begin());
  return h;
}

// The notification names a destination, and it is the editor's rename of the
// file to a temporary name beside itself.
std::expected<bool, StoreError> is_editor_temporary_rename(StateStore& store, const RootKey& root_key,
                                                           const OfficeHandoff& h,
                                                           const OfficeRenameNotification& notification) {
  if (!notification.target_path) return false;
  auto destination = resolve_scope_root_anchor(store, root_key, h.scope_id, *notification.target_path);
  if (!destination) return std::unexpected(std::move(destination.error()));
  return *destination && is_temporary_file_rename(h.current_placement, **destination);
}

// Steps after the candidate is found: nothing else may hold the item, and the
// rename must be the editor's temporary-file rename under the lease's parent.
std::expected<bool, StoreError> candidate_holds(StateStore& store, const RootKey& root_key, const OfficeHandoff& h,
                                                const OfficeRenameNotification& notification) {
  auto current = read_echo_placement_texts(h.current_placement);
  if (!current || current->component.empty() || is_temporary_file_name(current->component)) return false;
  auto acknowledging = find_eligible_native_echo_ack_for_item(store, root_key, h.item_id);
  if (!acknowledging) return std::unexpected(std::move(acknowledging.error()));
  if (*acknowledging) return false;
  auto bound = ask(store, open_bind_obligation_sql::open_obligation_exists, {root_key.view(), h.item_id});
  if (!bound) return std::unexpected(std::move(bound.error()));
  if (*bound) return false;
  auto parent = check_handoff_lease_parent(store, root_key, h.operation_id, h.attempt_number, h.item_id, h.scope_id,
                                           h.current_placement);
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (!*parent) return false;
  return is_editor_temporary_rename(store, root_key, h, notification);
}

}  // namespace

std::expected<std::optional<OfficeHandoff>, StoreError> detect_office_handoff(
    StateStore& store, const RootKey& root_key, const OfficeRenameNotification& notification) {
  if (notification.directory || !notification.rename) return std::nullopt;
  auto pending = store.connection().query_i64(office_detection_sql::pending_handoff_count, {root_key.view()},
                                              sql::Caching::uncached);
  if (!pending) return std::unexpected(store_db_failure(StoreOperation::load, pending.error()));
  if (*pending >= 32) return std::nullopt;
  auto identity = placeholder_identity(notification);
  if (!identity) return std::unexpected(std::move(identity.error()));

  const auto generation = static_cast<std::int64_t>(identity->identity_generation);
  auto rows = store.connection().query_rows(office_detection_sql::running_refresh_candidate,
                                            {root_key.view(), identity->link_token.bytes(), generation},
                                            &read_candidate_row, sql::Caching::uncached);
  if (!rows) return std::unexpected(store_row_failure(StoreOperation::load, rows.error(), "office hand-off"));
  if (rows->empty()) return decide_office_handoff_retry(store, root_key, notification);
  if (rows->size() > 1 || rows->front().root_directory_identity.size() != 32) return std::nullopt;

  OfficeHandoff handoff = handoff_of(std::move(rows->front()));
  auto holds = candidate_holds(store, root_key, handoff, notification);
  if (!holds) return std::unexpected(std::move(holds.error()));
  if (!*holds) return std::nullopt;
  // The placeholder on disk still carries the prior generation until the
  // refresh's effect lands; the link follows it back.
  if (auto moved = move_link(store, root_key, handoff.item_id, handoff.prior_identity_generation,
                             handoff.target_identity_generation);
      !moved)
    return std::unexpected(std::move(moved.error()));
  return handoff;
}

std::expected<std::optional<OfficeHandoff>, StoreError> decide_office_handoff_retry(
    StateStore& store, const RootKey& root_key, const OfficeRenameNotification& notification) {
  auto identity = placeholder_identity(notification);
  if (!identity) return std::unexpected(std::move(identity.error()));
  const auto generation = static_cast<std::int64_t>(identity->identity_generation);
  auto rows = store.connection().query_rows(office_detection_sql::cancelled_handoff_origin,
                                            {root_key.view(), identity->link_token.bytes(), generation},
                                            &read_origin_row, sql::Caching::uncached);
  if (!rows) return std::unexpected(store_row_failure(StoreOperation::load, rows.error(), "office hand-off origin"));
  if (rows->empty()) {
    set_thread_decision_reason("office_retry_origin_missing");
    return std::nullopt;
  }
  if (rows->size() > 1 || rows->front().candidate.root_directory_identity.size() != 32) return std::nullopt;
  OriginRow& origin = rows->front();
  invariant(origin.event_id.has_value(), "typed retired origin");
  auto object = LocalObjectId::from_bytes(origin.local_object_id);
  if (!object) return std::unexpected(invalid_stored_data_at_load("office hand-off origin: malformed object id"));

  OfficeHandoff handoff = handoff_of(std::move(origin.candidate));
  handoff.continuation = OfficeHandoffContinuation{origin.proposal_id, origin.sequence};
  auto basis = load_office_handoff_basis(store, root_key, *object, origin.proposal_id, *origin.event_id, "cancelled");
  if (!basis) return std::unexpected(std::move(basis.error()));
  if (!*basis) {
    set_thread_decision_reason("office_retry_current_basis");
    return std::nullopt;
  }
  auto acknowledging = find_eligible_native_echo_ack_for_item(store, root_key, handoff.item_id);
  if (!acknowledging) return std::unexpected(std::move(acknowledging.error()));
  bool parent = false;
  if (!*acknowledging) {
    auto matches = check_handoff_lease_parent(store, root_key, handoff.operation_id, handoff.attempt_number,
                                              handoff.item_id, handoff.scope_id, handoff.current_placement);
    if (!matches) return std::unexpected(std::move(matches.error()));
    parent = *matches;
  }
  if (!parent) {
    set_thread_decision_reason("office_retry_current_parent_or_native_work");
    return std::nullopt;
  }
  auto quiet = item_quiet_for_handoff(store, root_key, handoff.item_id, *object);
  if (!quiet) return std::unexpected(std::move(quiet.error()));
  if (!*quiet) {
    set_thread_decision_reason("office_retry_current_work");
    return std::nullopt;
  }
  auto temporary = is_editor_temporary_rename(store, root_key, handoff, notification);
  if (!temporary) return std::unexpected(std::move(temporary.error()));
  if (!*temporary) return std::nullopt;
  return handoff;
}

std::expected<bool, StoreError> link_office_handoff_proposal(StateStore& store, const RootKey& root_key,
                                                             std::string_view proposal_id,
                                                             const OfficeHandoff& handoff) {
  auto state = sql::optional_row(store.connection().query_single_row(office_detection_sql::proposal_handoff_state,
                                                                     {root_key.view(), proposal_id},
                                                                     &read_proposal_handoff_state,
                                                                     sql::Caching::uncached));
  if (!state) return std::unexpected(store_db_failure(StoreOperation::load, state.error()));
  if (!*state) return false;
  const ProposalHandoffState& s = **state;
  if (handoff.continuation) {
    return s.decision_state == "pending" && s.completion_state == "pending" && !s.operation_id && !s.attempt_number;
  }
  if (s.decision_state != "pending" || s.operation_id != handoff.operation_id ||
      s.attempt_number != handoff.attempt_number)
    return false;
  if (auto moved = move_link(store, root_key, handoff.item_id, handoff.target_identity_generation,
                             handoff.prior_identity_generation);
      !moved)
    return std::unexpected(std::move(moved.error()));
  return true;
}

}  // namespace velmora::core
