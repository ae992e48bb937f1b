#include "store/echo/restoration_certification.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "model/json/codec.h"
#include "store/observed_delete_store/terminal_catalog_member.h"
#include "model/operation/payload_checks.h"
#include "store/db/sql.h"
#include "store/operation_tasks/cancellation_page_counts.h"
#include "store/operation_tasks/directory_delete_cancel_checks.h"
#include "store/operation_tasks/dispatch_rows.h"
#include "store/reservations/cancellation_page_proofs.h"

namespace velmora::core {

namespace {

StoreError restoration_not_certified() { return StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema); }

// Unsigned values beyond the signed range bind as NULL and match nothing.
std::optional<std::int64_t> signed_or_null(std::uint64_t value) {
  if (!sql::fits_integer(value)) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// The accepted, completed rename proposal behind a platform-callback rename.
#define VELMORA_PROPOSAL_PROOF                                                                                     \
  "(EXISTS(SELECT 1 FROM preoperation_proposals AS p WHERE p.root_key=entry.root_key AND p.event_id=entry.event_id" \
  " AND p.local_object_id=entry.local_object_id AND p.sequence=entry.sequence AND p.proposal_kind='rename'"         \
  " AND p.decision_state='accepted' AND p.completion_state='completed' AND p.operation_id=h.source_operation_id"    \
  " AND p.source_placement=entry.before_placement AND p.destination_placement=entry.after_placement)"               \
  " AND entry.source='cfapi' AND entry.kind='renamed' AND entry.observed_journal_id IS NOT NULL"                    \
  " AND entry.observed_usn>0)"

// The user's undo of the echo's change was planned, and its relocation was
// committed by the writer on the operation's latest, successful attempt.
#define VELMORA_UNDO_PROOF                                                                                         \
  "EXISTS(SELECT 1 FROM operation_tasks AS u WHERE u.root_key=echo.root_key"                                       \
  " AND u.operation_id='namespace-undo:'||echo.operation_id AND u.intent='reconcile_local_observation'"            \
  " AND u.executor_family='metadata' AND json_valid(u.payload) AND json_valid(src.payload)"                        \
  " AND json_type(u.payload,'$.payload.NamespaceRestorationV1.selected_undo_snapshot')='array'"                    \
  " AND json_array_length(u.payload,'$.payload.NamespaceRestorationV1.selected_undo_snapshot')=32"                 \
  " AND json_extract(u.payload,'$.payload.NamespaceRestorationV1.source_namespace_operation_id')"                  \
  "=h.mutation_operation_id"                                                                                       \
  " AND json_extract(u.payload,'$.payload.NamespaceRestorationV1.local_object_id')"                                \
  "=json_extract(src.payload,'$.payload.LocalMutationPlanV1.local_object_id')"                                     \
  " AND json_extract(u.payload,'$.payload.NamespaceRestorationV1.local_sequence')=echo.sequence"                   \
  " AND json_extract(u.payload,'$.payload.NamespaceRestorationV1.stable_item_id')=echo.expected_item_id"           \
  " AND json_extract(u.payload,'$.payload.NamespaceRestorationV1.expected_revision')=echo.expected_revision"       \
  " AND json_extract(u.payload,'$.payload.NamespaceRestorationV1.root_authority_generation')"                      \
  "=echo.authority_generation"                                                                                     \
  " AND EXISTS(SELECT 1 FROM remote_apply_checkpoints AS c JOIN operation_attempts AS a ON a.root_key=c.root_key"  \
  " AND a.operation_id=c.operation_id AND a.attempt_number=c.attempt_number WHERE c.root_key=u.root_key"           \
  " AND c.operation_id=u.operation_id AND c.item_id=echo.expected_item_id AND c.revision=echo.expected_revision"   \
  " AND c.effect='relocate_same_link' AND c.phase='writer_committed' AND c.terminal_disposition IS NULL"           \
  " AND a.state='succeeded' AND a.attempt_number>0 AND a.lease_generation>0"                                       \
  " AND a.attempt_number=(SELECT MAX(l.attempt_number) FROM operation_attempts AS l WHERE l.root_key=u.root_key"   \
  " AND l.operation_id=u.operation_id)))"

// Parameters: ?1 root key, ?2 the undone mutation, ?3 authority generation,
// ?4 object, ?5 sequence, ?6 item, ?7 scope, ?8 parent, ?9 expected revision,
// ?10 placement before, ?11 journal id, ?12 last validated USN, ?13 link
// token, ?14 identity generation, ?15 1 for a delete undo, ?16 preterminal
// facts digest, ?17 this task, ?18 an undo snapshot is selected, ?19 the
// task's event ids as stored.
constexpr std::string_view restoration_certificate_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_handoffs AS h"
    " JOIN operation_tasks AS src ON src.root_key=h.root_key AND src.operation_id=h.source_operation_id"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=h.root_key AND echo.operation_id=h.source_operation_id"
    " JOIN local_observation_journal AS entry ON entry.root_key=echo.root_key"
    " AND entry.local_object_id=echo.local_object_id AND entry.sequence=echo.sequence"
    " AND entry.planned_operation_id=h.source_operation_id"
    " JOIN local_objects AS obj ON obj.root_key=entry.root_key AND obj.local_object_id=entry.local_object_id"
    " LEFT JOIN local_observation_journal AS pre ON pre.root_key=entry.root_key"
    " AND pre.local_object_id=entry.local_object_id AND pre.sequence=entry.sequence-1"
    " LEFT JOIN local_terminal_deletion_facts AS facts ON facts.root_key=obj.root_key"
    " AND facts.local_object_id=obj.local_object_id"
    " LEFT JOIN sync_tree_items AS item ON item.root_key=echo.root_key AND item.item_id=echo.expected_item_id"
    " LEFT JOIN platform_item_links AS link ON link.root_key=item.root_key AND link.item_id=item.item_id"
    " AND link.scope_id=item.scope_id"
    " WHERE h.root_key=?1 AND h.mutation_operation_id=?2"
    // kind
    " AND (CASE WHEN ?15=1 THEN echo.expected_mutation_kind='delete' AND entry.kind='deleted'"
    " ELSE echo.expected_mutation_kind IN ('rename','move') AND entry.kind IN ('renamed','moved') END)"
    // identity
    " AND echo.authority_generation=?3 AND echo.local_object_id=?4 AND echo.sequence=?5"
    " AND echo.expected_item_id=?6 AND echo.expected_revision=?9 AND entry.before_placement=?10"
    // observation
    " AND (CASE WHEN ?15=1 THEN pre.observed_journal_id=?11 AND pre.observed_usn=?12"
    " ELSE entry.observed_journal_id=?11 AND ((entry.observed_usn=?12 AND (?18=0 OR entry.source<>'cfapi'))"
    " OR (?18=1 AND " VELMORA_PROPOSAL_PROOF " AND entry.observed_usn<=?12)) END)"
    // placement: the link as it stands, or the user's committed undo
    " AND ((item.scope_id=?7 AND item.parent_item_id=?8 AND link.link_token=?13 AND link.identity_generation=?14"
    " AND link.link_state='present' AND link.platform_local_identity=obj.platform_key"
    " AND (link.last_validated_usn=?12 OR (link.last_validated_usn>=?12"
    " AND EXISTS(SELECT 1 FROM operation_attempts AS a WHERE a.root_key=?1 AND a.operation_id=?17"
    " AND a.state='succeeded')"
    " AND EXISTS(SELECT 1 FROM remote_apply_checkpoints AS c WHERE c.root_key=?1 AND c.operation_id=?17"
    " AND c.phase='writer_committed'))))"
    " OR (?18=1 AND " VELMORA_UNDO_PROOF
    " AND src.source_event_ids=?19 AND echo.expected_parent_item_id=?8 AND obj.linked_item_id=?6"
    " AND entry.observed_generation=?14"
    " AND EXISTS(SELECT 1 FROM platform_item_links AS own WHERE own.root_key=?1 AND own.item_id=?6"
    " AND own.scope_id=?7 AND own.platform_local_identity=entry.observed_platform_key"
    " AND own.identity_generation=?14)"
    " AND EXISTS(SELECT 1 FROM remote_apply_checkpoints AS c JOIN operation_attempts AS a ON a.root_key=c.root_key"
    " AND a.operation_id=c.operation_id AND a.attempt_number=c.attempt_number WHERE c.root_key=?1"
    " AND c.operation_id=?17 AND c.idempotency_key=?17 AND c.item_id=?6 AND c.revision=?9 AND c.link_token=?13"
    " AND c.identity_generation=?14 AND c.effect='relocate_same_link' AND c.expected_prior_presence='online_only'"
    " AND c.phase='writer_committed' AND c.terminal_disposition IS NULL AND c.prepared_context_json IS NULL"
    " AND a.state='succeeded' AND a.failure_category IS NULL AND a.attempt_number>0 AND a.lease_generation>0"
    " AND a.finished_unix_ms IS NOT NULL)))"
    // terminal facts of a deleted object
    " AND (CASE WHEN ?15=1 THEN facts.deletion_sequence=echo.sequence AND facts.preterminal_clean=1"
    " AND facts.preterminal_lifecycle='present' AND facts.preterminal_dirty_state='clean'"
    " AND facts.preterminal_identity_generation=obj.platform_identity_generation"
    " AND facts.preterminal_linked_item_id=echo.expected_item_id"
    " AND facts.preterminal_linked_scope_id=obj.linked_scope_id"
    " AND facts.preterminal_placement=entry.before_placement AND facts.preterminal_facts_digest=?16"
    " AND pre.kind='platform_acknowledgement' AND pre.observed_platform_key=obj.platform_key"
    " AND pre.observed_generation=obj.platform_identity_generation"
    " AND pre.observed_creation_evidence=obj.creation_evidence AND pre.observed_journal_id IS NOT NULL"
    " AND pre.observed_usn>0"
    " ELSE ?16 IS NULL END))";

#undef VELMORA_PROPOSAL_PROOF
#undef VELMORA_UNDO_PROOF

bool restoration_bounded_text(std::string_view text) { return !text.empty() && text.size() <= 1024; }

bool durable_without_guards(const TaskEnvelope& envelope) {
  return envelope.guards.empty() && envelope.execution_binding == OperationDurability::durable;
}

// 1 to 512 event ids of 1 to 1024 bytes, no two alike.
bool distinct_bounded_events(const std::vector<std::string>& ids) {
  if (ids.empty() || ids.size() > 512 || !std::ranges::all_of(ids, restoration_bounded_text)) return false;
  std::vector<std::string_view> sorted(ids.begin(), ids.end());
  std::ranges::sort(sorted);
  return std::ranges::adjacent_find(sorted) == sorted.end();
}

// Whether a cancellation page belongs to a real folder delete chain: its
// parent is the folder delete it names, it is the one page at its place in
// the chain, it links to the page or pass before it, it was born settled, and
// every child it lists was cancelled as it says. A failed read keeps its own
// form; a value beyond the store's integers is the certification failure.
class CancellationCertificate {
 public:
  CancellationCertificate(sql::Connection& conn, const RootKey& root, const LocalObservationTask& task,
                          const EncodedCancellation& page)
      : conn_(conn), root_(root), task_(task), page_(page) {}

  std::expected<bool, StoreError> holds() {
    auto parent = parent_matches();
    if (!parent || !*parent) return parent;
    auto unique = count_is_one(cancellation_page_count(conn_, root_, page_.parent_source_operation_id,
                                                       optional_view(page_.page_after_source_operation_id),
                                                       optional_view(page_.scan_predecessor_operation_id)));
    if (!unique || !*unique) return unique;
    auto linked = page_link_holds();
    if (!linked || !*linked) return linked;
    auto settled = cancellation_attempt_recorded(conn_, root_, task_.operation_id, generation_);
    if (!settled || !*settled) return settled;
    for (const DirectoryDeleteCancelledChildV1& child : page_.children) {
      auto stands = child_stands(child);
      if (!stands || !*stands) return stands;
    }
    return true;
  }

 private:
  static std::optional<std::string_view> optional_view(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  }

  static std::expected<bool, StoreError> count_is_one(sql::Result<std::int64_t> count) {
    if (!count) return std::unexpected(store_db_failure(StoreOperation::migration, count.error()));
    return *count == 1;
  }

  // The folder delete plan the page names, with the page's events, sequence
  // and generation.
  std::expected<bool, StoreError> parent_matches() {
    auto row = read_local_observation_task_row(conn_, root_, page_.parent_source_operation_id);
    if (!row) return std::unexpected(store_db_failure(StoreOperation::migration, row.error()));
    if (!*row) return false;
    auto events = json::read<std::vector<std::string>>((*row)->source_event_ids);
    auto envelope = json::read<TaskEnvelope>((*row)->payload);
    if (!events || !envelope) return std::unexpected(restoration_not_certified());
    const auto* plan = std::get_if<EncodedPayload>(&envelope->payload);
    if (plan == nullptr || *events != task_.event_ids) return false;
    return plan->draft_intent == LocalMutationKind::deletion && plan->object_kind == ItemKind::folder &&
           plan->terminal_sequence == page_.parent_sequence &&
           plan->source_authority_generation == std::optional<std::uint64_t>(page_.authority_generation);
  }

  std::expected<bool, StoreError> page_link_holds() {
    if (!sql::fits_integer(page_.authority_generation)) return std::unexpected(restoration_not_certified());
    generation_ = static_cast<std::int64_t>(page_.authority_generation);
    if (page_.page_after_source_operation_id) {
      const std::string& after = *page_.page_after_source_operation_id;
      if (page_.children.empty()) return false;
      const std::array<std::string_view, 2> order{after, page_.children.front().source_operation_id};
      if (!texts_strictly_increasing(order)) return false;
      if (!sql::fits_integer(page_.parent_sequence)) return std::unexpected(restoration_not_certified());
      const CancellationParent parent{page_.parent_source_operation_id,
                                      static_cast<std::int64_t>(page_.parent_sequence), generation_};
      return count_is_one(cancellation_last_child_page_count(conn_, root_, parent, after,
                                                             optional_view(page_.scan_predecessor_operation_id)));
    }
    if (page_.scan_predecessor_operation_id) {
      if (*page_.scan_predecessor_operation_id == task_.operation_id) return false;
      if (!sql::fits_integer(page_.parent_sequence)) return std::unexpected(restoration_not_certified());
      return cancellation_scan_predecessor_closed(
          conn_, root_,
          {*page_.scan_predecessor_operation_id, page_.parent_source_operation_id,
           static_cast<std::int64_t>(page_.parent_sequence), generation_});
    }
    return true;
  }

  std::expected<bool, StoreError> child_stands(const DirectoryDeleteCancelledChildV1& child) {
    if (child.terminal_linked) {
      auto member = terminal_catalog_member_confirmed(conn_, root_, page_, child);
      if (!member || !*member) return member;
    }
    if (child.namespace_content_followup) return cancelled_child_followup_matches(conn_, root_, generation_, child);
    if (child.mutation_operation_id) {
      return cancelled_child_handoff_recorded(conn_, root_, child.source_operation_id, *child.mutation_operation_id,
                                              generation_);
    }
    if (!sql::fits_integer(child.sequence)) return std::unexpected(restoration_not_certified());
    return cancelled_child_plan_untouched(conn_, root_, child.source_operation_id, generation_,
                                          static_cast<std::int64_t>(child.sequence));
  }

  sql::Connection& conn_;
  const RootKey& root_;
  const LocalObservationTask& task_;
  const EncodedCancellation& page_;
  std::int64_t generation_ = 0;
};

}  // namespace

std::expected<void, StoreError> certify_namespace_restoration_task(sql::Connection& conn,
                                                                   const LocalObservationTask& task,
                                                                   const NamespaceRestorationV1& r) {
  const bool delete_undo = r.restoration_kind == NamespaceRestorationKind::restore_existing_exact_link;
  auto certified = conn.query_i64(
      restoration_certificate_sql,
      {task.root_key, r.source_namespace_operation_id, signed_or_null(r.root_authority_generation),
       r.local_object_id.bytes(), signed_or_null(r.local_sequence), r.stable_item_id, r.scope_id, r.parent_item_id,
       signed_or_null(r.expected_revision), r.canonical_before_placement, r.usn_journal_id,
       signed_or_null(r.last_validated_usn), r.link_token.bytes(), signed_or_null(r.identity_generation),
       delete_undo ? 1 : 0, r.preterminal_facts_digest, task.operation_id, r.selected_undo_snapshot.has_value(),
       task.source_event_ids},
      sql::Caching::uncached);
  // Even a failing certificate query leaves the restoration unproven.
  if (!certified) return std::unexpected(restoration_not_certified());
  const bool one_event = task.event_ids.size() == 1 && restoration_bounded_text(task.event_ids.front());
  if (!restoration_bounded_text(task.root_key) || !restoration_bounded_text(task.operation_id) || !one_event ||
      !durable_without_guards(*task.envelope) || !namespace_restoration_is_complete(r) ||
      r.root_authority_generation == 0 || *certified == 0) {
    return std::unexpected(restoration_not_certified());
  }
  return {};
}

std::expected<void, StoreError> certify_directory_delete_cancellation_task(sql::Connection& conn,
                                                                           const LocalObservationTask& task,
                                                                           const EncodedCancellation& cancellation) {
  auto root = RootKey::from(task.root_key);
  if (!root) return std::unexpected(restoration_not_certified());
  auto certified = CancellationCertificate(conn, *root, task, cancellation).holds();
  if (!certified) return std::unexpected(std::move(certified.error()));
  if (!restoration_bounded_text(task.root_key) || !restoration_bounded_text(task.operation_id) || !distinct_bounded_events(task.event_ids) ||
      !durable_without_guards(*task.envelope) || !validate_encoded_cancellation(cancellation) || !*certified) {
    return std::unexpected(restoration_not_certified());
  }
  return {};
}

}  // namespace velmora::core
