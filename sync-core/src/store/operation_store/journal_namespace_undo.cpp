#include "store/operation_store/journal_namespace_undo.h"

#include <algorithm>
#include <limits>
#include <variant>

#include "model/item_state/placement.h"
#include "model/operation/identifier.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_restoration_context.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

constexpr std::string_view selection_tag = "sync-client/selected-namespace-undo-request/v1";
constexpr std::size_t max_chain_entries = 256;

// ?1 root, ?2 source operation, ?3 its created order. Column 0 is the
// selection's facts as one JSON array (hashed as returned); the rest are
// the parts of it this code reads, and the two placements' parts compared.
constexpr std::string_view undo_selection_sql =
    "SELECT json_array(h.mutation_operation_id, j.before_placement, o.current_placement, t.scope_id, t.item_id, "
    "s.virtual_path, s.role, o.local_change_sequence, o.observed_usn, lower(hex(o.platform_key)), "
    "lower(hex(l.link_token)), l.identity_generation, e.authority_generation, a.attempt_number, "
    "a.lease_generation, src.payload, mut.payload), "
    "h.mutation_operation_id, t.scope_id, t.item_id, s.virtual_path, s.role, "
    "json_extract(j.before_placement,'$.component'), json_extract(o.current_placement,'$.component'), "
    "json_extract(j.before_placement,'$.stable_parent') IS json_extract(o.current_placement,'$.stable_parent') "
    "AND json_extract(j.before_placement,'$.collision_key') IS json_extract(o.current_placement,'$.collision_key') "
    "FROM operation_tasks AS src "
    "JOIN mutation_echo_handoffs AS h ON h.root_key=src.root_key AND h.source_operation_id=src.operation_id "
    "JOIN operation_tasks AS mut ON mut.root_key=h.root_key AND mut.operation_id=h.mutation_operation_id "
    "AND mut.intent='rename_remote_item' "
    "JOIN operation_attempts AS a ON a.root_key=mut.root_key AND a.operation_id=mut.operation_id "
    "AND a.attempt_number=(SELECT MAX(attempt_number) FROM operation_attempts "
    "WHERE root_key=mut.root_key AND operation_id=mut.operation_id) "
    "JOIN mutation_echo_expectations AS e ON e.root_key=src.root_key AND e.operation_id=src.operation_id "
    "JOIN root_authority_state AS ra ON ra.root_key=src.root_key AND ra.active_authority_generation=e.authority_generation "
    "JOIN local_objects AS o ON o.root_key=e.root_key AND o.local_object_id=e.local_object_id "
    "JOIN local_observation_journal AS j ON j.root_key=o.root_key AND j.local_object_id=o.local_object_id "
    "AND j.sequence=e.sequence "
    "JOIN sync_tree_items AS t ON t.root_key=e.root_key AND t.item_id=e.expected_item_id "
    "JOIN sync_scopes AS s ON s.root_key=t.root_key AND s.scope_id=t.scope_id "
    "JOIN platform_item_links AS l ON l.root_key=t.root_key AND l.item_id=t.item_id "
    "JOIN item_runtime_states AS r ON r.root_key=t.root_key AND r.item_id=t.item_id "
    "WHERE src.root_key=?1 AND src.operation_id=?2 AND src.created_order=?3 "
    "AND src.intent='reconcile_local_observation' "
    "AND NOT EXISTS(SELECT 1 FROM operation_tasks WHERE root_key=?1 AND operation_id='namespace-undo:' || ?2) "
    "AND a.state='blocked' AND a.failure_category='namespace_changes_required' AND a.attempt_number>0 "
    "AND a.lease_generation>0 "
    "AND e.expected_mutation_kind='rename' AND e.expected_item_kind='file' AND e.response_state='pending' "
    "AND e.scan_state='pending' AND e.echo_state='pending' AND e.authoritative_echo_revision IS NULL "
    "AND e.expected_revision=t.revision AND e.expected_parent_item_id IS t.parent_item_id "
    "AND o.lifecycle='present' AND o.dirty_state='dirty' AND o.local_change_sequence=e.sequence "
    "AND o.observed_usn>0 AND o.journal_id=j.observed_journal_id AND o.platform_key=j.observed_platform_key "
    "AND j.planned_operation_id=src.operation_id AND j.status='planned' AND j.kind='renamed' "
    "AND t.kind='file' AND t.tombstone=0 AND t.scope_id=o.linked_scope_id "
    "AND l.link_state='present' AND l.scope_id=t.scope_id AND l.platform_local_identity=o.platform_key "
    "AND l.identity_generation=o.platform_identity_generation AND l.last_validated_usn=o.observed_usn "
    "AND r.applied_revision=t.revision AND r.placeholder_presence='present' AND r.content_presence='online_only' "
    "AND r.local_mutation_state='clean' AND r.pending_remote_action='none' AND r.conflict_state='none' "
    "AND s.role IN ('owner','collaborator') "
    "AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints AS c WHERE c.root_key=t.root_key "
    "AND c.item_id=t.item_id AND c.phase<>'writer_committed' AND c.terminal_disposition IS NULL) "
    "AND NOT EXISTS(SELECT 1 FROM native_echo_acknowledgements AS n JOIN mutation_echo_expectations AS x "
    "ON x.root_key=n.root_key AND x.operation_id=n.operation_id WHERE n.root_key=t.root_key "
    "AND x.expected_item_id=t.item_id AND n.ack_state<>'acknowledged')";

constexpr std::string_view scope_root_sql =
    "SELECT root.item_id FROM scope_root_identities AS root JOIN sync_tree_items AS t "
    "ON t.root_key=root.root_key AND t.item_id=root.item_id AND t.kind='folder' AND t.tombstone=0 "
    "WHERE root.root_key=?1 AND root.scope_id=?2";

constexpr std::string_view live_tree_item_sql =
    "SELECT owner_id, item_id, parent_item_id, name, kind, revision, modified_unix_ms, tombstone, size, "
    "content_hash FROM sync_tree_items WHERE root_key=?1 AND scope_id=?2 AND item_id=?3 AND tombstone=0";

struct SelectionRow {
  std::string facts;  // the JSON array, hashed as read
  std::string mutation_operation_id;
  std::string scope_id;
  std::string item_id;
  std::string virtual_path;
  std::string role;
  std::optional<std::string> before_component;
  std::optional<std::string> current_component;
  bool same_parent_and_key = false;
};

sql::Result<SelectionRow> read_selection(const sql::Row& row) {
  SelectionRow s;
  sql::RowColumns columns(row);
  columns(s.facts)(s.mutation_operation_id)(s.scope_id)(s.item_id)(s.virtual_path)(s.role);
  columns(s.before_component)(s.current_component)(s.same_parent_and_key);
  return columns.finish(std::move(s));
}

sql::Result<ManifestItem> read_tree_item(const sql::Row& row) {
  ManifestItem m;
  sql::RowColumns columns(row);
  columns(m.owner_id)(m.item_id)(m.parent_item_id)(m.name).word(m.item_type, remote_item_kind_from_word);
  columns(m.revision)(m.modified_unix_ms)(m.deleted)(m.size)(m.content_hash);
  return columns.finish(std::move(m));
}

bool ascii_case_equal(std::string_view a, std::string_view b) {
  const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

// Only a rename that changed letter case can be taken back this way.
bool case_only_rename(const SelectionRow& s) {
  if (!s.before_component || !s.current_component || !s.same_parent_and_key) return false;
  const std::string& before = *s.before_component;
  const std::string& now = *s.current_component;
  return !validate_name_component(PlacementPlatform::windows, before) &&
         !validate_name_component(PlacementPlatform::windows, now) && before != now &&
         ascii_case_equal(before, now);
}

using Chain = std::optional<std::vector<ManifestItem>>;

// From the renamed item up to the scope root: none when an item is missing,
// repeats, or the root is not reached within the limit.
std::expected<Chain, StoreError> read_chain(StateStore& store, const RootKey& root, const std::string& scope,
                                            const std::string& item_id, const std::string& scope_root) {
  std::vector<ManifestItem> chain;
  std::string next = item_id;
  while (true) {
    if (chain.size() == max_chain_entries) return Chain();
    auto item = sql::optional_row(store.connection().query_single_row(
        live_tree_item_sql, {root.view(), scope, next}, read_tree_item));
    if (!item) return journal_failure(stage_read, item.error());
    if (!*item) return Chain();
    const bool seen = std::any_of(chain.begin(), chain.end(),
                                  [&](const ManifestItem& e) { return e.item_id == (*item)->item_id; });
    if (seen) return Chain();
    chain.push_back(std::move(**item));
    if (chain.back().item_id == scope_root) return Chain(std::move(chain));
    if (!chain.back().parent_item_id) return Chain();
    next = *chain.back().parent_item_id;
  }
}

Digest32 selection_digest(const std::string& facts, const std::string& scope_root,
                          const std::vector<ManifestItem>& chain) {
  Sha256Writer w;
  w.tag(selection_tag).zero().text(facts).framed_le(scope_root);
  for (const ManifestItem& entry : chain) w.text(serialize_manifest_item(entry));
  return w.finish();
}

constexpr std::string_view snapshot_tag = "sync-client/selected-namespace-undo-snapshot/v1";
constexpr std::string_view checksum_prefix = "sha256:";

ScopeRole role_of(const UndoScopeFacts& scope) {
  return scope.collaborator ? ScopeRole::collaborator : ScopeRole::owner;
}

// Ancestor folders are touched by every change below them; their time moves
// without the chain changing.
bool entry_matches(const ManifestItem& entry, const ManifestItem& record, bool ancestor_folder) {
  if (entry == record) return true;
  if (!ancestor_folder) return false;
  ManifestItem same_time = record;
  same_time.modified_unix_ms = entry.modified_unix_ms;
  return entry == same_time;
}

UndoSnapshotCheck verify_item(NamespaceUndoCandidate& c, const ManifestItem& item) {
  if (c.record_count == std::numeric_limits<std::uint64_t>::max()) return UndoSnapshotCheck::refuse;
  ++c.record_count;
  const auto entry = std::find_if(c.chain.begin(), c.chain.end(),
                                  [&](const ManifestItem& e) { return e.item_id == item.item_id; });
  if (entry == c.chain.end()) return UndoSnapshotCheck::proceed;
  const bool ancestor_folder = entry != c.chain.begin() && entry->item_type == RemoteItemKind::folder;
  if (!entry_matches(*entry, item, ancestor_folder)) return UndoSnapshotCheck::refuse;
  if (!c.verified.insert(item.item_id).second) return UndoSnapshotCheck::refuse;
  return UndoSnapshotCheck::proceed;
}

bool checksum_is_sha256(std::string_view checksum) {
  if (checksum.size() != checksum_prefix.size() + 64 || !checksum.starts_with(checksum_prefix)) return false;
  return std::all_of(checksum.begin() + checksum_prefix.size(), checksum.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
  });
}

bool snapshot_complete(const NamespaceUndoCandidate& c, std::uint64_t expected_items) {
  return c.scope_seen && c.record_count == expected_items &&
         std::all_of(c.chain.begin(), c.chain.end(),
                     [&](const ManifestItem& e) { return c.verified.contains(e.item_id); });
}

}  // namespace

std::expected<std::optional<NamespaceUndoCandidate>, StoreError> load_namespace_undo_candidate(
    StateStore& store, const RootKey& root_key, const NamespaceUndoSelection& selection) {
  using Answer = std::optional<NamespaceUndoCandidate>;
  if (selection.kind != NamespaceUndoSelection::Kind::operation_row) return Answer();
  auto row = sql::optional_row(store.connection().query_single_row(
      undo_selection_sql, {root_key.view(), selection.source_operation_id, selection.created_order},
      read_selection));
  if (!row) return journal_failure(stage_read, row.error());
  if (!*row) return Answer();
  const SelectionRow& s = **row;
  auto mutation = OperationId::from(s.mutation_operation_id);
  if (!mutation) return journal_refusal(journal_invalid_stored_data, "hand-off operation id");
  auto usn = lookup_selected_undo_observation(store, root_key, *mutation);
  if (!usn) return std::unexpected(std::move(usn.error()));
  if (!*usn || !case_only_rename(s)) return Answer();
  const auto role = scope_role_from_word(s.role);
  if (role != ScopeRole::owner && role != ScopeRole::collaborator) return Answer();
  auto scope_root = sql::optional_row(store.connection().query_single_row(
      scope_root_sql, {root_key.view(), s.scope_id}, [](const sql::Row& r) { return r.text(0); }));
  if (!scope_root) return journal_failure(stage_read, scope_root.error());
  if (!*scope_root) return Answer();
  auto chain = read_chain(store, root_key, s.scope_id, s.item_id, **scope_root);
  if (!chain) return std::unexpected(std::move(chain.error()));
  if (!*chain || (**chain).front().name != *s.before_component) return Answer();
  NamespaceUndoCandidate c;
  c.selection_value = selection.value;
  c.source_operation_id = selection.source_operation_id;
  c.created_order = selection.created_order;
  c.mutation_operation_id = s.mutation_operation_id;
  c.scope = {s.scope_id, s.virtual_path, role == ScopeRole::collaborator};
  c.selection_digest = selection_digest(s.facts, **scope_root, **chain);
  c.chain = std::move(**chain);
  return Answer(std::move(c));
}

UndoSnapshotCheck verify_undo_snapshot_record(NamespaceUndoCandidate& candidate, const ManifestRecord& record) {
  if (const auto* scope = std::get_if<ManifestScope>(&record)) {
    if (scope->scope_id != candidate.scope.scope_id) return UndoSnapshotCheck::proceed;
    if (candidate.scope_seen || scope->virtual_path != candidate.scope.virtual_path ||
        scope->role != role_of(candidate.scope)) {
      return UndoSnapshotCheck::refuse;
    }
    candidate.scope_seen = true;
    return UndoSnapshotCheck::proceed;
  }
  if (const auto* item = std::get_if<ScopedManifestItem>(&record)) return verify_item(candidate, item->item);
  return UndoSnapshotCheck::proceed;
}

std::expected<NamespaceUndoCandidate, StoreError> namespace_undo_snapshot_digest(
    NamespaceUndoCandidate candidate, std::string_view first_id, std::string_view second_id,
    std::string_view third_id, std::string_view checksum, std::uint64_t expected_items) {
  if (!is_bounded_identifier(first_id) || !is_bounded_identifier(second_id) || !is_bounded_identifier(third_id) ||
      first_id == second_id) {
    return journal_refusal(journal_invalid_operation, "snapshot identifiers");
  }
  if (!snapshot_complete(candidate, expected_items)) {
    return journal_refusal(journal_invalid_operation, "the snapshot does not cover the undo's chain");
  }
  if (!checksum_is_sha256(checksum)) return journal_refusal(journal_invalid_operation, "snapshot checksum");
  Sha256Writer w;
  w.tag(snapshot_tag).zero().bytes(candidate.selection_digest);
  w.framed_le(first_id).framed_le(second_id).framed_le(third_id).framed_le(checksum);
  candidate.undo_snapshot_digest = w.finish();
  return candidate;
}

}  // namespace velmora::core
