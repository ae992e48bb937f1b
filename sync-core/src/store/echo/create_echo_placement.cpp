#include "store/echo/create_echo_placement.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/item_state/placement.h"
#include "model/operation/echo_placement_text.h"
#include "store/db/receipt_certificate_sql.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/local_objects/item_reservation_chain.h"
#include "store/observations/echo_completion_predicate.h"
#include "store/observations/placement_comparison.h"
#include "store/remote_tree/item_reserved_path.h"
#include "store/roots/item_ancestry.h"

namespace velmora::core {

namespace {

constexpr std::size_t max_compared_levels = 128;

// Over the statement below: the receipt of a deduplicated creation, and
// such a creation whose file was changed again by later scan observations.
constexpr sql::ConstText deduplicated = " receipt.semantic_result IS 'deduplicated'";
constexpr sql::ConstText deduplicated_later =
    " (receipt.semantic_result IS 'deduplicated' AND object.local_change_sequence>echo.sequence+1"
    " AND object.dirty_state='dirty')";

// The tail (the entry right after the creation) and, in the later form,
// the head (the object's latest entry) of a deduplicated creation.
constexpr sql::ConstText deduplicated_tail =
    " ((object.local_change_sequence=echo.sequence+1 AND tail.event_id=object.last_event_id"
    " AND ((object.dirty_state='dirty' AND tail.status='pending' AND tail.after_placement=object.current_placement)"
    " OR (object.dirty_state='clean' AND tail.status='suppressed')))"
    " OR (object.local_change_sequence>echo.sequence+1 AND object.dirty_state='dirty' AND tail.status='pending'"
    " AND tail.after_placement=object.current_placement AND head.event_id=object.last_event_id"
    " AND head.kind IN ('content_modified','metadata_modified')"
    " AND head.source IN ('watcher_scan','initial_scan') AND head.status='pending'"
    " AND head.planned_operation_id IS NULL AND head.suppression_operation_id IS NULL"
    " AND head.suppression_key IS NULL AND head.observed_platform_key=object.platform_key"
    " AND head.observed_generation=object.platform_identity_generation"
    " AND head.observed_creation_evidence=object.creation_evidence"
    " AND head.observed_journal_id IS object.journal_id AND head.observed_usn IS object.observed_usn"
    " AND head.observed_size=object.current_size AND head.observed_modified_100ns=object.current_modified_100ns"
    " AND head.after_placement=object.current_placement))"
    " AND tail.kind='metadata_modified' AND tail.source IN ('watcher_scan','initial_scan')"
    " AND tail.planned_operation_id IS NULL AND tail.suppression_operation_id IS NULL"
    " AND tail.suppression_key IS NULL AND tail.before_placement IS NULL"
    " AND tail.observed_platform_key=object.platform_key AND tail.observed_generation=object.platform_identity_generation"
    " AND tail.observed_creation_evidence=object.creation_evidence AND tail.observed_journal_id IS object.journal_id"
    " AND tail.observed_usn>0 AND tail.observed_usn<=object.observed_usn"
    " AND (tail.observed_usn=object.observed_usn OR (object.local_change_sequence>echo.sequence+1"
    " AND tail.observed_usn=link.last_validated_usn))"
    " AND tail.observed_size=snapshot.size AND tail.observed_modified_100ns=snapshot.modified_100ns"
    " AND json_extract(tail.after_placement,'$.component')=json_extract(object.current_placement,'$.component')"
    " AND json_extract(tail.after_placement,'$.stable_parent')=json_extract(object.current_placement,'$.stable_parent')";

constexpr sql::ConstText current_collision_key = "json_extract(object.current_placement,'$.collision_key')";

// ?1 root, ?2 the creation.
constexpr sql::ConstText settled_creation_sql =
    "SELECT object.current_placement, echo.expected_placement, object.linked_item_id, object.linked_scope_id,"
    " scope.virtual_path, receipt.semantic_result IS 'deduplicated'"
    " FROM mutation_echo_expectations AS echo"
    " JOIN mutation_receipts AS receipt ON receipt.root_key=echo.root_key AND receipt.operation_id=echo.operation_id"
    " JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id"
    " JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=echo.root_key"
    " AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence"
    " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id"
    " AND link.scope_id=object.linked_scope_id"
    " JOIN item_runtime_states AS state ON state.root_key=link.root_key AND state.item_id=link.item_id"
    " AND state.scope_id=link.scope_id"
    " JOIN sync_tree_items AS tree ON tree.root_key=link.root_key AND tree.item_id=link.item_id"
    " AND tree.scope_id=link.scope_id"
    " JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id"
    " LEFT JOIN local_observation_journal AS tail ON tail.root_key=object.root_key"
    " AND tail.local_object_id=object.local_object_id AND tail.sequence=echo.sequence+1"
    " LEFT JOIN local_observation_journal AS head ON head.root_key=object.root_key"
    " AND head.local_object_id=object.local_object_id AND head.sequence=object.local_change_sequence"
    " WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_create'"
    " AND object.lifecycle='present' AND object.kind='file'"
    " AND ((object.dirty_state='clean' AND object.local_change_sequence=echo.sequence)"
    " OR (" + deduplicated + " AND" + deduplicated_tail + "))"
    " AND (" + deduplicated_later + " OR (object.current_size=snapshot.size"
    " AND object.current_modified_100ns=snapshot.modified_100ns))"
    " AND object.observed_usn>0 AND object.observed_usn>=snapshot.observed_usn"
    " AND snapshot.platform_key=object.platform_key"
    " AND snapshot.platform_identity_generation=object.platform_identity_generation"
    " AND snapshot.creation_evidence=object.creation_evidence AND snapshot.journal_id IS object.journal_id"
    " AND link.link_state='present' AND link.platform_local_identity=object.platform_key"
    " AND link.identity_generation=object.platform_identity_generation"
    " AND ((NOT" + deduplicated_later + " AND link.last_validated_usn=object.observed_usn)"
    " OR (" + deduplicated_later + " AND link.last_validated_usn=tail.observed_usn))"
    " AND state.platform_identity_generation=link.identity_generation"
    " AND state.applied_revision=echo.authoritative_echo_revision AND state.remote_lifecycle='active'"
    " AND state.conflict_state='none' AND (state.local_mutation_state='clean'"
    " OR (state.local_mutation_state='dirty' AND" + deduplicated_later + "))"
    " AND state.pending_remote_action='none' AND state.pending_revision IS NULL"
    " AND state.placeholder_presence='present' AND state.content_presence='resident'"
    " AND state.base_revision=echo.authoritative_echo_revision AND state.base_revision=object.base_remote_revision"
    " AND state.base_content_version=receipt.content_version"
    " AND state.base_content_version=object.base_content_version"
    " AND state.content_bound_revision=state.base_revision AND state.content_version=state.base_content_version"
    " AND lower(state.content_fingerprint)=lower(echo.expected_fingerprint)"
    " AND lower(state.base_content_fingerprint)=lower(echo.expected_fingerprint)"
    " AND lower(object.base_fingerprint)=lower(echo.expected_fingerprint)"
    " AND object.base_content_size=snapshot.size"
    " AND tree.revision=state.applied_revision AND tree.tombstone=0 AND tree.kind='file'"
    " AND tree.parent_item_id=echo.expected_parent_item_id"
    " AND tree.name=json_extract(echo.expected_placement,'$.component') AND tree.size=echo.expected_size"
    " AND lower(tree.content_hash)=lower(echo.expected_fingerprint)"
    " AND (SELECT COUNT(*) FROM namespace_reservations AS owned WHERE owned.root_key=echo.root_key"
    " AND owned.reservation_owner_kind='item' AND owned.reservation_owner_id=tree.item_id)=1"
    " AND EXISTS(SELECT 1 FROM namespace_reservations AS own WHERE own.root_key=tree.root_key"
    " AND own.scope_id=tree.scope_id AND own.parent_identity=tree.parent_item_id"
    " AND own.reservation_owner_kind='item' AND own.reservation_owner_id=tree.item_id"
    " AND own.selected_name=tree.name AND (own.collision_key=" + current_collision_key + " OR (" + deduplicated +
    " AND object.local_change_sequence>echo.sequence"
    " AND own.collision_key=json_extract(echo.expected_placement,'$.collision_key'))))"
    " AND NOT EXISTS(SELECT 1 FROM namespace_reservations AS other WHERE other.root_key=tree.root_key"
    " AND other.scope_id=tree.scope_id AND other.parent_identity=tree.parent_item_id"
    " AND other.collision_key=" + current_collision_key +
    " AND NOT (other.reservation_owner_kind='item' AND other.reservation_owner_id=tree.item_id))"
    " AND ((NOT" + deduplicated + " AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS entry"
    " WHERE entry.root_key=object.root_key AND entry.local_object_id=object.local_object_id"
    " AND entry.sequence<>echo.sequence))"
    " OR (" + deduplicated + " AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS entry"
    " WHERE entry.root_key=object.root_key AND entry.local_object_id=object.local_object_id"
    " AND entry.sequence<>echo.sequence AND (entry.sequence<echo.sequence+1"
    " OR entry.sequence>object.local_change_sequence OR (entry.sequence>echo.sequence+1 AND NOT ("
    "entry.status='pending' AND entry.kind IN ('content_modified','metadata_modified')"
    " AND entry.source IN ('watcher_scan','initial_scan') AND entry.planned_operation_id IS NULL"
    " AND entry.suppression_operation_id IS NULL AND entry.suppression_key IS NULL"
    " AND entry.observed_usn BETWEEN tail.observed_usn AND object.observed_usn))))))"
    " AND NOT EXISTS(SELECT 1 FROM stable_content_snapshots AS other_snapshot"
    " WHERE other_snapshot.root_key=object.root_key AND other_snapshot.local_object_id=object.local_object_id"
    " AND other_snapshot.sequence<>echo.sequence)"
    " AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS proposal WHERE proposal.root_key=object.root_key"
    " AND proposal.local_object_id=object.local_object_id AND proposal.completion_state<>'completed')"
    " AND NOT EXISTS(SELECT 1 FROM local_replacement_lanes AS lane WHERE lane.root_key=object.root_key"
    " AND (lane.old_local_object_id=object.local_object_id OR lane.new_local_object_id=object.local_object_id))"
    " AND NOT EXISTS(SELECT 1 FROM native_echo_acknowledgements AS ack WHERE ack.root_key=echo.root_key"
    " AND ack.operation_id=echo.operation_id AND ack.ack_state<>'acknowledged')";

// ?1 root, ?2 the folder, ?3 scope, ?4 its current component, ?5 the
// component it had: a settled folder renamed by its own echoed rename (the
// completion predicates are spliced in) or by a committed relocation.
constexpr sql::ConstText rename_proof_head =
    "SELECT EXISTS(SELECT 1 FROM sync_tree_items AS folder"
    " JOIN item_runtime_states AS state ON state.root_key=folder.root_key AND state.item_id=folder.item_id"
    " AND state.scope_id=folder.scope_id"
    " JOIN platform_item_links AS link ON link.root_key=folder.root_key AND link.item_id=folder.item_id"
    " AND link.scope_id=folder.scope_id"
    " WHERE folder.root_key=?1 AND folder.item_id=?2 AND folder.scope_id=?3 AND folder.kind='folder'"
    " AND lower(folder.name)=?4 AND folder.tombstone=0"
    " AND state.applied_revision=folder.revision AND state.remote_lifecycle='active'"
    " AND state.local_mutation_state='clean' AND state.pending_remote_action='none' AND state.conflict_state='none'"
    " AND state.platform_identity_generation=link.identity_generation"
    " AND link.link_state='present' AND link.last_validated_usn>0"
    " AND (EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo"
    " JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id"
    " JOIN local_observation_journal AS entry ON entry.root_key=echo.root_key"
    " AND entry.local_object_id=echo.local_object_id AND entry.sequence=echo.sequence"
    " WHERE echo.root_key=folder.root_key AND echo.expected_item_id=folder.item_id"
    " AND echo.authoritative_echo_revision=folder.revision AND object.platform_key=link.platform_local_identity"
    " AND object.platform_identity_generation=link.identity_generation"
    " AND object.observed_usn=link.last_validated_usn AND object.current_placement=echo.expected_placement"
    " AND lower(json_extract(entry.before_placement,'$.component'))=?5 AND (";
constexpr sql::ConstText rename_proof_tail =
    ")) OR EXISTS(SELECT 1 FROM remote_apply_checkpoints AS checkpoint"
    " JOIN remote_apply_lease_facts AS lease ON lease.root_key=checkpoint.root_key"
    " AND lease.operation_id=checkpoint.operation_id AND lease.attempt_number=checkpoint.attempt_number"
    " JOIN operation_attempts AS attempt ON attempt.root_key=checkpoint.root_key"
    " AND attempt.operation_id=checkpoint.operation_id AND attempt.attempt_number=checkpoint.attempt_number"
    " WHERE checkpoint.root_key=folder.root_key AND checkpoint.item_id=folder.item_id"
    " AND checkpoint.revision=folder.revision AND checkpoint.effect='relocate_same_link'"
    " AND checkpoint.phase='writer_committed' AND checkpoint.terminal_disposition IS NULL"
    " AND checkpoint.identity_generation=link.identity_generation AND checkpoint.link_token=link.link_token"
    " AND lease.item_kind='folder' AND lease.source_local_identity=link.platform_local_identity"
    " AND lease.target_identity_generation=link.identity_generation AND lease.protected_component=folder.name"
    " AND lease.expected_usn>0 AND lease.expected_usn<=link.last_validated_usn"
    " AND attempt.state='succeeded' AND attempt.failure_category IS NULL"
    " AND attempt.finished_unix_ms IS NOT NULL)))";

constexpr std::string_view live_parent_sql =
    "SELECT parent_item_id FROM sync_tree_items WHERE root_key=?1 AND scope_id=?2 AND item_id=?3 AND tombstone=0";

constexpr std::string_view creation_receipt_sql = upload_receipt_certificate_text;

struct SettledCreation {
  std::string current_placement;
  std::string expected_placement;
  std::string item_id;
  std::string scope_id;
  std::string virtual_path;
  bool deduplicated = false;
};

sql::Result<SettledCreation> read_settled_creation(const sql::Row& row) {
  SettledCreation r;
  return sql::RowColumns(row)(r.current_placement)(r.expected_placement)(r.item_id)(r.scope_id)(r.virtual_path)(
             r.deduplicated)
      .finish(std::move(r));
}

using Answer = std::expected<bool, StoreError>;

StoreError unreadable_placement() { return StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data); }

std::vector<std::string_view> split_key(std::string_view key) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto slash = key.find('/');
    parts.push_back(key.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    key.remove_prefix(slash + 1);
  }
}

// The item's placement as the scope's path and its reserved names give it;
// none when a part is not a valid name.
std::optional<SerializedPlacement> reserved_placement(std::string_view virtual_path,
                                                      const std::vector<std::string>& names) {
  if (virtual_path.empty() || virtual_path.front() != '/') return std::nullopt;
  std::optional<SerializedPlacement> built;
  if (virtual_path.size() > 1) {
    if (virtual_path.back() == '/') return std::nullopt;
    built = placement_from_split_path(PlacementPlatform::windows, virtual_path.substr(1));
    if (!built) return std::nullopt;
  }
  for (const std::string& name : names) {
    built = built ? placement_join_component(PlacementPlatform::windows, built->relative_path, name)
                  : placement_from_single_component(PlacementPlatform::windows, name);
    if (!built) return std::nullopt;
  }
  return built;
}

class CreationPlacement {
 public:
  CreationPlacement(StateStore& store, const RootKey& root_key, const OperationId& operation_id)
      : store_(store), root_(root_key), operation_(operation_id) {}

  Answer settled() {
    auto row = sql::optional_row(store_.connection().query_single_row(
        settled_creation_sql.view(), {root_.view(), operation_.view()}, read_settled_creation,
        sql::Caching::uncached));
    if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
    if (!*row) return false;
    row_ = std::move(**row);
    if (!placements_differ_only_in_collision_key(row_.expected_placement, row_.current_placement)) return false;
    auto chain = item_reservation_chain_reaches_scope_root(store_, root_, row_.scope_id, row_.item_id);
    if (!chain || !*chain) return chain;
    auto names = resolve_item_reserved_path(store_, root_.view(), row_.scope_id, row_.item_id);
    if (!names) return false;
    auto built = reserved_placement(row_.virtual_path, *names);
    if (!built) return false;
    auto current = read_echo_placement_texts(row_.current_placement);
    if (!current) return std::unexpected(unreadable_placement());
    if (built->collision_key != current->collision_key) return false;

    auto ancestry = check_item_ancestry_to_root(store_, root_, row_.scope_id, row_.item_id, true);
    if (!ancestry) return std::unexpected(std::move(ancestry.error()));
    if (!*ancestry) {
      if (row_.deduplicated) return false;
      auto renamed = ancestors_renamed(current->collision_key);
      if (!renamed || !*renamed) return renamed;
    }
    auto unsettled = store_.connection().query_rows(creation_receipt_sql, {root_.view(), operation_.view(), 1, 1},
                                                    [](const sql::Row& r) { return r.text(1); },
                                                    sql::Caching::uncached);
    if (!unsettled) return std::unexpected(store_db_failure(StoreOperation::load, unsettled.error()));
    return unsettled->empty();
  }

 private:
  // Every folder level whose component differs between the two keys, from
  // the file's parent upward, was renamed there.
  Answer ancestors_renamed(std::string_view current_key) {
    auto expected = read_echo_placement_texts(row_.expected_placement);
    if (!expected) return std::unexpected(unreadable_placement());
    const auto was = split_key(expected->collision_key);
    const auto now = split_key(current_key);
    if (was.size() != now.size() || now.size() > max_compared_levels) return false;
    const auto predicates = echo_completion_predicate_sql(EchoCompletionForm::clean);
    const std::string proof = std::string(rename_proof_head.view()) + std::string(predicates.acknowledged_namespace) +
                              " OR " + std::string(predicates.bound_folder_creation) +
                              std::string(rename_proof_tail.view());
    std::string item = row_.item_id;
    for (std::size_t level = 1; level < now.size(); ++level) {
      auto parent = sql::optional_row(store_.connection().query_single_row(
          live_parent_sql, {root_.view(), row_.scope_id, item}, [](const sql::Row& r) { return r.opt_text(0); },
          sql::Caching::uncached));
      if (!parent) return std::unexpected(store_db_failure(StoreOperation::load, parent.error()));
      if (!*parent || !**parent) return false;
      item = std::move(***parent);
      const std::size_t at = now.size() - 1 - level;
      if (now[at] == was[at]) continue;
      auto found = store_.connection().query_i64(proof, {root_.view(), item, row_.scope_id, now[at], was[at]},
                                                 sql::Caching::uncached);
      if (!found) return std::unexpected(store_db_failure(StoreOperation::load, found.error()));
      if (*found == 0) return false;
    }
    return true;
  }

  StateStore& store_;
  const RootKey& root_;
  const OperationId& operation_;
  SettledCreation row_;
};

}  // namespace

Answer create_echo_placement_settled(StateStore& store, const RootKey& root_key, const OperationId& operation_id) {
  return CreationPlacement(store, root_key, operation_id).settled();
}

}  // namespace velmora::core
