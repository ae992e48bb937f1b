#include "store/local_objects/remote_apply_replacement.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "store/operation_store/activity_store/replacement_proposals.h"
#include "store/local_conflict_store/parent_folder_link.h"
#include "store/local_objects/remote_apply_claim_reads.h"
#include "store/local_objects/replacement_guard_inputs.h"
#include "store/reservations/item_reservations.h"
#include "store/reservations/relocation_base_checks.h"
#include "store/reservations/remote_apply_replacement_checks.h"
#include "store/observations/provable_file_update_echo.h"
#include "model/operation/identifier.h"
#include "model/json/codec.h"
#include "store/operation_store/remote_apply_lease_preparation.h"
#include "store/operation_store/remote_apply_task_reads.h"
#include "store/operation_store/thread_diagnostics.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/roots/item_placement.h"

namespace velmora::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Stages left in the thread's diagnostics code.
enum Stage : std::uint8_t {
  started = 4,
  no_facts = 5,
  no_operation_id = 6,
  not_acknowledged = 7,
  modified_time_unusable = 8,
  usn_unusable = 9,
  base_partial = 10,
  no_candidate = 11,
  resolving_placement = 27,
  checking_parent = 28,
  checking_effect = 29,
};

// Windows file time of 1970-01-01 and the 100-ns units of one millisecond.
constexpr std::uint64_t unix_epoch_100ns = 116444736000000000ULL;
constexpr std::uint64_t units_per_ms = 10000;

StoreError refused(std::string detail) {
  return StoreError::invalid_input("local object replacement refused: " + std::move(detail));
}

StoreError refused_at(Stage stage, std::string detail) {
  set_thread_diagnostic_code(stage);
  return refused(std::move(detail));
}

StoreError inconsistent(std::string detail) {
  return StoreError::invalid_stored_data("local object replacement: " + std::move(detail));
}

std::optional<std::uint64_t> modified_unix_ms(std::uint64_t modified_100ns) {
  if (modified_100ns < unix_epoch_100ns) return std::nullopt;
  const std::uint64_t since = modified_100ns - unix_epoch_100ns;
  if (since % units_per_ms != 0) return std::nullopt;
  return since / units_per_ms;
}

// The tables the guard and its diagnosis read, joined from the old object.
// The diagnosis joins them with LEFT JOIN so that a missing row shows up as
// a failing group instead of no candidate.
std::string guard_from(std::string_view join) {
  const std::string j(join);
  return " FROM local_objects AS object " + j +
         " platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id"
         " AND link.scope_id=object.linked_scope_id " +
         j +
         " item_runtime_states AS state ON state.root_key=object.root_key AND state.item_id=object.linked_item_id"
         " AND state.scope_id=object.linked_scope_id " +
         j +
         " sync_tree_items AS tree ON tree.root_key=object.root_key AND tree.item_id=object.linked_item_id"
         " AND tree.scope_id=object.linked_scope_id " +
         j + " sync_scopes AS scope ON scope.root_key=object.root_key AND scope.scope_id=object.linked_scope_id " + j +
         " remote_apply_checkpoints AS checkpoint ON checkpoint.root_key=object.root_key"
         " AND checkpoint.item_id=object.linked_item_id AND checkpoint.operation_id=?2 AND checkpoint.attempt_number=?3 " +
         j +
         " remote_apply_lease_facts AS lease ON lease.root_key=object.root_key AND lease.operation_id=?2"
         " AND lease.attempt_number=?3 " +
         j +
         " operation_attempts AS attempt ON attempt.root_key=object.root_key AND attempt.operation_id=?2"
         " AND attempt.attempt_number=?3 " +
         j + " sync_root_platforms AS platform ON platform.root_key=object.root_key " + j +
         " root_authority_state AS authority ON authority.root_key=object.root_key " + j +
         " root_authority_generations AS generation ON generation.root_key=object.root_key"
         " AND generation.authority_generation=authority.active_authority_generation";
}

// The guard's conditions, one entry per group that the diagnosis reports,
// in the order it reports them.
struct GuardGroup {
  int number;  // the diagnosis group
  std::string condition;
};

const std::vector<GuardGroup>& guard_groups() {
  static const std::vector<GuardGroup> groups = {
      {1,
       "object.linked_item_id=?4 AND object.platform_key=?5 AND object.creation_evidence=?6 AND object.journal_id=?7"
       " AND object.kind=lease.item_kind AND object.kind=tree.kind AND link.link_state='present'"
       " AND link.platform_local_identity=object.platform_key"},
      {15, "object.lifecycle='present' AND object.dirty_state='clean'"},
      {2,
       "object.observed_usn>0 AND object.observed_usn=lease.expected_usn AND object.observed_usn<=?8"
       " AND link.last_validated_usn=object.observed_usn"},
      {3,
       "object.platform_identity_generation=lease.prior_identity_generation"
       " AND link.identity_generation=lease.target_identity_generation"
       " AND state.platform_identity_generation=lease.prior_identity_generation AND state.local_mutation_state='clean'"
       " AND state.conflict_state='none' AND state.placeholder_presence='present'"
       " AND state.remote_lifecycle='active'"},
      {4,
       "scope.role IN ('owner','collaborator') AND tree.tombstone=0"
       " AND checkpoint.phase='platform_acknowledged' AND checkpoint.terminal_disposition IS NULL"
       " AND checkpoint.link_token=link.link_token AND checkpoint.identity_generation=lease.target_identity_generation"
       " AND checkpoint.identity_generation=?9 AND attempt.state IN ('running','waiting_retry')"
       " AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
       " WHERE latest.root_key=?1 AND latest.operation_id=?2)"
       " AND ((?13=0 AND tree.revision=checkpoint.revision AND state.pending_revision=checkpoint.revision)"
       " OR (?13=1 AND tree.revision=state.pending_revision AND state.pending_revision>checkpoint.revision"
       " AND state.pending_remote_action<>'none'))"},
      {5,
       "lease.source_local_identity=object.platform_key AND (lease.item_kind='folder' OR lease.logical_size=?10)"
       " AND lease.modified_unix_ms=?11 AND lease.protected_component=?12"
       " AND lease.target_root_tag=platform.registration_tag AND lease.target_root_tag=generation.root_tag"
       " AND NOT (checkpoint.effect='relocate_same_link' AND object.kind='file'"
       " AND object.current_size<>lease.logical_size)"},
      // Another operation of this item alone that has started a checkpoint
      // holds the object, unless its checkpoint is for another link; so does
      // another apply of this link past its effect.
      {6,
       "NOT EXISTS(SELECT 1 FROM operation_tasks AS other JOIN operation_attempts AS other_attempt"
       " ON other_attempt.root_key=other.root_key AND other_attempt.operation_id=other.operation_id"
       " WHERE other.root_key=?1 AND other.operation_id<>?2 AND other.affected_identities=json_array(?4)"
       " AND other_attempt.checkpoint_revision>0 AND other_attempt.state NOT IN ('succeeded','cancelled')"
       " AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints AS other_checkpoint WHERE other_checkpoint.root_key=?1"
       " AND other_checkpoint.operation_id=other.operation_id AND other_checkpoint.link_token<>link.link_token))"
       " AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints AS sibling WHERE sibling.root_key=?1"
       " AND sibling.item_id=?4 AND sibling.operation_id<>?2 AND sibling.link_token=link.link_token"
       " AND sibling.phase IN ('effect_started','platform_acknowledged') AND sibling.terminal_disposition IS NULL)"},
      {7, "?18=0"},
      {8, "?19=1"},
      // An echo still on its way back is harmless only when it is one of the
      // pending file updates the caller listed. Echoes that a namespace undo
      // covered are not recognised here, so they keep the object.
      {9,
       "?15=0 AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=?1"
       " AND echo.local_object_id=object.local_object_id AND echo.echo_state<>'echoed'"
       " AND echo.operation_id NOT IN (SELECT value FROM json_each(?17)))"},
      {10,
       "(?14=1 OR NOT EXISTS(SELECT 1 FROM stable_content_snapshots AS snapshot WHERE snapshot.root_key=?1"
       " AND snapshot.local_object_id=object.local_object_id))"},
      {11,
       "(?16=1 OR NOT EXISTS(SELECT 1 FROM local_replacement_lanes AS incoming WHERE incoming.root_key=?1"
       " AND incoming.new_local_object_id=object.local_object_id))"},
      {12,
       "NOT EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS bind WHERE bind.root_key=?1"
       " AND bind.item_id=?4 AND bind.state IN ('pending','blocked'))"},
      {13,
       "NOT EXISTS(SELECT 1 FROM local_terminal_absences AS absence WHERE absence.root_key=?1"
       " AND absence.local_object_id=object.local_object_id)"},
      {14,
       "NOT EXISTS(SELECT 1 FROM local_replacement_lanes AS outgoing WHERE outgoing.root_key=?1"
       " AND outgoing.old_local_object_id=object.local_object_id)"},
  };
  return groups;
}

const std::string& guard_sql() {
  static const std::string text = [] {
    std::string s =
        "SELECT object.local_object_id, object.current_placement, " + std::string(lease_parent_columns.view()) +
        ", lease.target_identity_generation, object.base_remote_revision,"
        " object.base_content_size, object.base_fingerprint, object.base_content_version" +
        guard_from("JOIN") + " WHERE object.root_key=?1";
    for (const auto& g : guard_groups()) s += " AND (" + g.condition + ")";
    return s + " LIMIT 1";
  }();
  return text;
}

// The first failing group of the best candidate: present objects first, then
// the one at the lease's prior generation. 0 when every group holds.
const std::string& diagnosis_sql() {
  static const std::string text = [] {
    std::string s = "SELECT CASE";
    for (const auto& g : guard_groups())
      s += " WHEN NOT COALESCE((" + g.condition + "),0) THEN " + std::to_string(g.number);
    s += " ELSE 0 END" + guard_from("LEFT JOIN") +
         " WHERE object.root_key=?1 AND object.platform_key=?5"
         " ORDER BY object.lifecycle='present' DESC,"
         " COALESCE(object.platform_identity_generation=lease.prior_identity_generation,0) DESC,"
         " object.platform_identity_generation LIMIT 1";
    return s;
  }();
  return text;
}

std::uint8_t diagnosis_code(std::int64_t group) {
  if (group >= 1 && group <= 14) {
    constexpr std::array<std::uint8_t, 14> codes = {12, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26};
    return codes[static_cast<std::size_t>(group - 1)];
  }
  if (group == 15) return 13;
  return started;
}

// Records why the guard found no row; a failing diagnosis leaves code 4.
void diagnose_remote_apply_replacement_guard(StateStore& store, const std::vector<sql::Param>& params) {
  auto group = store.connection().query_single_row(diagnosis_sql(), params, [](const sql::Row& r) { return r.i64(0); });
  if (group) {
    set_thread_diagnostic_code(diagnosis_code(*group));
  } else if (group.error().is_no_rows()) {
    set_thread_diagnostic_code(no_candidate);
  } else {
    set_thread_diagnostic_code(started);
  }
}

struct RemoteApplyReplacementRow {
  Bytes local_object_id;
  std::string current_placement;
  LeaseParent parent;
  std::int64_t target_identity_generation = 0;
  std::optional<std::int64_t> base_remote_revision;
  std::optional<std::int64_t> base_content_size;
  std::optional<std::string> base_fingerprint;
  std::optional<std::int64_t> base_content_version;
};

sql::Result<RemoteApplyReplacementRow> guard_row_of(const sql::Row& r) {
  RemoteApplyReplacementRow row;
  sql::RowColumns columns(r);
  columns(row.local_object_id)(row.current_placement);
  read_lease_parent(columns, row.parent);
  columns(row.target_identity_generation)(row.base_remote_revision)(row.base_content_size)(row.base_fingerprint);
  columns(row.base_content_version);
  return columns.finish(std::move(row));
}

struct ResolvedPlacement {
  std::optional<RemoteItemKind> kind;  // none for a word that names no kind
  std::string placement;
};

struct PlacementParts {
  std::string scope_id;
  std::optional<RemoteItemKind> kind;  // none for a word that names no kind
  std::string stable_parent;  // JSON object text, empty when no parent can stand for it
};

// The item's kind and scope, and the stable parent its placement names: the
// root anchor when the tree parent is the scope's root item, else the present
// folder object linked to the tree parent.
constexpr std::string_view placement_parts_sql =
    "SELECT tree.scope_id, tree.kind, COALESCE(CASE"
    " WHEN parent.parent_item_id IS NULL OR EXISTS(SELECT 1 FROM scope_root_identities AS scope_root"
    " WHERE scope_root.root_key=?1 AND scope_root.scope_id=tree.scope_id AND scope_root.item_id=tree.parent_item_id)"
    " THEN json_object('creation_100ns',0,'kind','root_anchor','platform_key',lower(hex(generation.root_directory_identity)))"
    " ELSE (SELECT json_object('creation_100ns',folder.creation_evidence,'kind','platform_directory',"
    "'platform_key',lower(hex(folder.platform_key))) FROM local_objects AS folder WHERE folder.root_key=?1"
    " AND folder.linked_item_id=tree.parent_item_id AND folder.kind='folder' AND folder.lifecycle='present' LIMIT 1)"
    " END,'')"
    " FROM sync_tree_items AS tree"
    " JOIN sync_tree_items AS parent ON parent.root_key=tree.root_key AND parent.item_id=tree.parent_item_id"
    " JOIN root_authority_state AS authority ON authority.root_key=tree.root_key"
    " JOIN root_authority_generations AS generation ON generation.root_key=tree.root_key"
    " AND generation.authority_generation=authority.active_authority_generation"
    " WHERE tree.root_key=?1 AND tree.item_id=?2 AND tree.tombstone=0 LIMIT 2";

// The placement document, members in byte order of their names.
constexpr std::string_view placement_document_sql =
    "SELECT json_object('collision_key',?1,'component',?2,'stable_parent',json(?3),'version',1)";

constexpr std::string_view item_reservation_count_sql =
    "SELECT COUNT(*) FROM (SELECT 1 FROM namespace_reservations WHERE root_key=?1 AND reservation_owner_kind='item'"
    " AND reservation_owner_id=?2 LIMIT 2)";

// Where the item now sits: its path under the sync root through its single
// item reservation, and its stable parent.
std::expected<ResolvedPlacement, StoreError> resolve_new_placement(StateStore& store, const RootKey& root_key,
                                                                   std::string_view item_id) {
  auto& conn = store.connection();
  auto rows = conn.query_rows(placement_parts_sql, {root_key.view(), item_id}, [](const sql::Row& r) {
    PlacementParts parts;
    sql::RowColumns columns(r);
    columns(parts.scope_id).known_word(parts.kind, remote_item_kind_from_word)(parts.stable_parent);
    return columns.finish(std::move(parts));
  });
  if (!rows) return std::unexpected(store_db_failure(StoreOperation::load, rows.error()));
  if (rows->size() != 1) return std::unexpected(refused("item has no single live tree row"));
  PlacementParts& parts = rows->front();
  if (parts.stable_parent.empty()) return std::unexpected(refused("item's parent has no present folder object"));

  auto reservations = conn.query_i64(item_reservation_count_sql, {root_key.view(), item_id});
  if (!reservations) return std::unexpected(store_db_failure(StoreOperation::load, reservations.error()));
  if (*reservations != 1) return std::unexpected(refused("item does not hold exactly one reservation"));

  auto path = resolve_item_placement(store, root_key.view(), parts.scope_id, item_id);
  if (!path) return std::unexpected(path.error());
  if (path->is_root()) return std::unexpected(refused("item resolves to the sync root"));
  const auto cut = path->relative_path.rfind('/');
  const std::string component =
      cut == std::string::npos ? path->relative_path : path->relative_path.substr(cut + 1);

  auto document = conn.query_single_row(
      placement_document_sql,
      {std::string_view(path->collision_key), std::string_view(component), std::string_view(parts.stable_parent)},
      [](const sql::Row& r) { return r.text(0); });
  if (!document) return std::unexpected(store_db_failure(StoreOperation::load, document.error()));
  return ResolvedPlacement{parts.kind, std::move(*document)};
}

constexpr std::string_view replace_old_sql =
    "UPDATE local_objects SET lifecycle='replaced' WHERE root_key=?1 AND local_object_id=?2 AND lifecycle='present'"
    " AND dirty_state='clean'";

// The new incarnation copies the old row; with bound content (?9) its base is
// that content, otherwise the old base, its revision moved to ?13 when the
// base advances.
constexpr std::string_view insert_new_sql =
    "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,creation_evidence,"
    "journal_id,observed_usn,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,current_placement,current_size,"
    "current_modified_100ns,local_change_sequence,base_remote_revision,base_content_size,base_fingerprint,"
    "base_content_version,last_event_id,last_event_unix_ms,last_order)"
    " SELECT ?1,?3,old.platform_key,?4,old.creation_evidence,old.journal_id,?5,old.kind,'present','clean',"
    "old.linked_item_id,old.linked_scope_id,?6,?7,?8,1,"
    "CASE WHEN ?9 IS NOT NULL THEN ?9 ELSE COALESCE(?13,old.base_remote_revision) END,"
    "CASE WHEN ?9 IS NOT NULL THEN ?7 ELSE old.base_content_size END,"
    "CASE WHEN ?9 IS NOT NULL THEN ?10 ELSE old.base_fingerprint END,"
    "CASE WHEN ?9 IS NOT NULL THEN ?11 ELSE old.base_content_version END,"
    "old.last_event_id,old.last_event_unix_ms,"
    "(SELECT next_local_observation_order FROM sync_roots WHERE root_key=?1)"
    " FROM local_objects AS old WHERE old.root_key=?1 AND old.local_object_id=?2 AND old.lifecycle='replaced'"
    " AND old.dirty_state='clean' AND old.current_placement=?12";

constexpr std::string_view advance_order_sql =
    "UPDATE sync_roots SET next_local_observation_order=next_local_observation_order+1 WHERE root_key=?1";

constexpr std::string_view bound_base_sql =
    "UPDATE item_runtime_states SET base_revision=?1,base_content_version=?2,base_content_fingerprint=?3"
    " WHERE root_key=?4 AND item_id=?5 AND local_mutation_state='clean' AND conflict_state='none'";

// Moves only the base this object carried, and only while the item waits
// for exactly the metadata change the apply brought.
constexpr std::string_view advanced_base_sql =
    "UPDATE item_runtime_states SET base_revision=?1 WHERE root_key=?2 AND item_id=?3 AND base_revision IS ?4"
    " AND base_content_version IS ?5 AND base_content_fingerprint IS ?6 AND local_mutation_state='clean'"
    " AND conflict_state='none' AND ((?7=0 AND pending_remote_action='metadata' AND pending_revision=?1)"
    " OR (?7=1 AND pending_remote_action<>'none' AND pending_revision>?1))";

struct Integers {
  std::int64_t attempt_number, revision, identity_generation, creation_evidence, modified_100ns, logical_size,
      acknowledged_usn, parent_creation_evidence, modified_ms;
  std::optional<std::int64_t> content_version;
};

// Every number bound as an SQL integer must fit one; the first that does not
// is refused with its value.
std::expected<Integers, StoreError> sql_integers(const AcknowledgedRemoteApply& apply,
                                                 const AcknowledgedFileFacts& facts, std::uint64_t modified_ms) {
  std::vector<std::uint64_t> values = {apply.attempt_number,         apply.revision,       apply.identity_generation,
                                       facts.creation_evidence,      facts.modified_100ns, facts.logical_size,
                                       facts.acknowledged_usn,       facts.parent_creation_evidence, modified_ms};
  if (apply.content_binding) {
    values.push_back(apply.content_binding->content_version);
    values.push_back(apply.content_binding->logical_size);
  }
  for (std::uint64_t v : values)
    if (v > sql::max_integer) return std::unexpected(refused("number too large for the store: " + std::to_string(v)));
  auto n = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  Integers out{n(apply.attempt_number),   n(apply.revision),      n(apply.identity_generation),
               n(facts.creation_evidence), n(facts.modified_100ns), n(facts.logical_size),
               n(facts.acknowledged_usn), n(facts.parent_creation_evidence), n(modified_ms), std::nullopt};
  if (apply.content_binding) out.content_version = n(apply.content_binding->content_version);
  return out;
}

// Where an apply that the stored context vouches for left the object.
std::expected<ResolvedPlacement, StoreError> acknowledged_placement(StateStore& store, const RootKey& root_key,
                                                                    const LocalObjectId& old_id,
                                                                    const OperationId& operation_id, const Integers& v,
                                                                    const AcknowledgedFileFacts& facts) {
  auto resolved = resolve_acknowledged_placement(store, root_key, old_id, operation_id, v.attempt_number,
                                                 facts.protected_component, facts.parent_platform_key,
                                                 v.parent_creation_evidence);
  if (!resolved) return std::unexpected(resolved.error());
  if (!*resolved) return std::unexpected(refused("the acknowledged placement cannot be proven"));
  return ResolvedPlacement{(*resolved)->kind, std::move((*resolved)->placement)};
}

// The stored context of the acknowledged checkpoint that the apply restates.
constexpr std::string_view acknowledged_context_sql =
    "SELECT prepared_context_json FROM remote_apply_checkpoints WHERE root_key=?1 AND operation_id=?2"
    " AND attempt_number=?3 AND phase='platform_acknowledged' AND terminal_disposition IS NULL AND item_id=?4"
    " AND revision=?5 AND effect=?6";

// The supplied binding written in the form the stored one has, so that the
// two texts compare byte for byte. A form that cannot be written that way
// (an MD5 digest in the older form) is left as it is and then differs.
std::optional<StoredExactRemoteContentBinding> in_stored_form(const std::optional<StoredExactRemoteContentBinding>& supplied,
                                                              const std::optional<StoredExactRemoteContentBinding>& stored) {
  if (!supplied || !stored || supplied->index() == stored->index()) return supplied;
  if (const auto* legacy = std::get_if<StoredLegacyExactRemoteContentBinding>(&*supplied)) {
    StoredCanonicalExactRemoteContentBinding canonical;
    canonical.version = legacy->version;
    canonical.algorithm = "sha256";
    canonical.bytes = legacy->sha256;
    canonical.logical_size = legacy->logical_size;
    return StoredExactRemoteContentBinding(std::move(canonical));
  }
  const auto& canonical = std::get<StoredCanonicalExactRemoteContentBinding>(*supplied);
  if (canonical.algorithm != "sha256") return supplied;
  return StoredExactRemoteContentBinding(
      StoredLegacyExactRemoteContentBinding{canonical.version, canonical.bytes, canonical.logical_size});
}

// Whether the stored binding is exactly the content the apply bound.
bool binding_matches(const StoredExactRemoteContentBinding& stored, const AcknowledgedContentBinding& bound) {
  const auto fingerprint = parse_content_hash_hex(bound.fingerprint);
  if (!fingerprint) return false;
  auto same_bytes = [&](std::span<const std::uint8_t> bytes) { return std::ranges::equal(bytes, fingerprint->bytes()); };
  if (const auto* legacy = std::get_if<StoredLegacyExactRemoteContentBinding>(&stored))
    return fingerprint->algorithm() == ContentFingerprintAlgorithm::sha256 && legacy->version == bound.content_version &&
           legacy->logical_size == bound.logical_size && same_bytes(legacy->sha256);
  const auto& canonical = std::get<StoredCanonicalExactRemoteContentBinding>(stored);
  return canonical.algorithm == word(fingerprint->algorithm()) && canonical.version == bound.content_version &&
         canonical.logical_size == bound.logical_size && same_bytes(canonical.bytes);
}

// Proves that the supplied context is the one stored with the acknowledged
// checkpoint and that it vouches for this apply and its facts.
std::expected<void, StoreError> verify_prepared_context(StateStore& store, const RootKey& root_key,
                                                        const AcknowledgedRemoteApply& apply,
                                                        const AcknowledgedFileFacts& facts, const Integers& v,
                                                        const StoredPreparedRemoteApplyContext& supplied) {
  auto stored_text = store.connection().query_single_row(
      acknowledged_context_sql,
      {root_key.view(), std::string_view(*apply.operation_id), v.attempt_number, std::string_view(apply.item_id),
       v.revision, word(apply.effect)},
      [](const sql::Row& r) { return r.opt_text(0); });
  if (!stored_text) {
    if (stored_text.error().is_no_rows()) return std::unexpected(refused("no acknowledged checkpoint for the context"));
    return std::unexpected(store_db_failure(StoreOperation::load, stored_text.error()));
  }
  if (!*stored_text) return std::unexpected(refused("the checkpoint keeps no prepared context"));
  auto stored = json::read<StoredPreparedRemoteApplyContext>(**stored_text);
  if (!stored) return std::unexpected(inconsistent("stored prepared context: " + stored.error().describe()));

  StoredPreparedRemoteApplyContext rewritten = supplied;
  rewritten.exact_content_binding = in_stored_form(supplied.exact_content_binding, stored->exact_content_binding);
  if (json::write(rewritten) != **stored_text) return std::unexpected(refused("prepared context is not the stored one"));

  if (!supplied.source_file_key || !std::ranges::equal(*supplied.source_file_key, facts.platform_key.view()))
    return std::unexpected(refused("prepared context names another file"));
  if (!supplied.expected_usn || *supplied.expected_usn < 1 || *supplied.expected_usn > facts.acknowledged_usn)
    return std::unexpected(refused("prepared context expects another USN"));
  if (supplied.protected_component != facts.protected_component || supplied.logical_size != facts.logical_size ||
      supplied.modified_unix_ms != static_cast<std::uint64_t>(v.modified_ms))
    return std::unexpected(refused("prepared context describes another file state"));
  if (apply.content_binding &&
      (!supplied.exact_content_binding || !binding_matches(*supplied.exact_content_binding, *apply.content_binding)))
    return std::unexpected(refused("prepared context binds other content"));
  return {};
}

// The facts of an acknowledged apply that the replacement can stand on: the
// integers the store binds and the checked operation id.
struct CheckedAcknowledgement {
  Integers v;
  OperationId operation;
};

std::expected<CheckedAcknowledgement, StoreError> checked_acknowledgement(StateStore& store, const RootKey& root_key,
                                                                          const AcknowledgedRemoteApply& apply) {
  if (!apply.facts) return std::unexpected(refused_at(no_facts, "the acknowledgement carries no file facts"));
  const AcknowledgedFileFacts& facts = *apply.facts;
  if (!is_bounded_identifier(apply.item_id))
    return std::unexpected(StoreError::invalid_input("item id"));

  if (facts.creation_evidence > sql::max_integer)
    return std::unexpected(refused("number too large for the store: " + std::to_string(facts.creation_evidence)));
  auto succeeded = file_identity_replaced_by_successor(store, root_key, facts.platform_key,
                                                       static_cast<std::int64_t>(facts.creation_evidence));
  if (!succeeded) return std::unexpected(succeeded.error());
  if (*succeeded) return std::unexpected(inconsistent("file identity already replaced by another key"));

  // An absent id is checked as the empty text, which the factory refuses.
  auto operation = OperationId::from(apply.operation_id.value_or(std::string()));
  if (!operation) return std::unexpected(refused_at(no_operation_id, "no operation id"));
  if (!apply.acknowledged) return std::unexpected(refused_at(not_acknowledged, "the apply is not acknowledged"));
  const auto modified_ms = modified_unix_ms(facts.modified_100ns);
  if (!modified_ms)
    return std::unexpected(refused_at(modified_time_unusable, "modified time is not a whole millisecond since 1970"));
  if (facts.acknowledged_usn == 0 || facts.acknowledged_usn != facts.observed_usn ||
      std::ranges::all_of(facts.journal_id, [](std::uint8_t b) { return b == 0; }))
    return std::unexpected(refused_at(usn_unusable, "acknowledged USN or journal id unusable"));
  auto v = sql_integers(apply, facts, *modified_ms);
  if (!v) return std::unexpected(v.error());
  return CheckedAcknowledgement{*v, std::move(*operation)};
}

// The replacement of one acknowledged apply's local object: the old object
// is proven to be the one the lease saw, then retired for a new one.
class Replacement {
 public:
  Replacement(StateStore& store, const RootKey& root_key, const AcknowledgedRemoteApply& apply,
              const CheckedAcknowledgement& checked, bool context_verified)
      : store_(store), conn_(store.connection()), root_key_(root_key), root_(root_key.view()), apply_(apply),
        facts_(*apply.facts), v_(checked.v), operation_(checked.operation), context_verified_(context_verified) {}

  std::expected<void, StoreError> run() {
    auto params = guard_params();
    if (!params) return std::unexpected(params.error());
    auto guard = guard_row(*params);
    if (!guard) return std::unexpected(guard.error());
    const RemoteApplyReplacementRow& row = *guard;
    const auto old_id = LocalObjectId::from_bytes(row.local_object_id);
    if (!old_id) return std::unexpected(StoreError::invalid_stored_data("local object id"));
    const bool has_revision = row.base_remote_revision.has_value();
    if (has_revision != row.base_content_size.has_value() || has_revision != row.base_fingerprint.has_value() ||
        has_revision != row.base_content_version.has_value())
      return std::unexpected(refused_at(base_partial, "the object's base is only partly present"));

    set_thread_diagnostic_code(resolving_placement);
    auto placement = context_verified_
                         ? acknowledged_placement(store_, root_key_, *old_id, operation_, v_, facts_)
                         : resolve_new_placement(store_, root_key_, apply_.item_id);
    if (!placement) return std::unexpected(placement.error());
    set_thread_diagnostic_code(checking_parent);
    if (auto parent = check_parent(row.parent); !parent) return parent;
    if (auto moved = check_moved_placement(row, *old_id, *placement); !moved) return moved;

    set_thread_diagnostic_code(checking_effect);
    const std::int64_t new_size = placement->kind == RemoteItemKind::folder ? 0 : v_.logical_size;
    auto advance_revision = base_advance(*old_id, new_size, has_revision);
    if (!advance_revision) return std::unexpected(advance_revision.error());
    return replace(row, *old_id, *placement, new_size, *advance_revision);
  }

 private:
  // The guard's parameters, with the answers of the questions it cannot ask
  // itself: echoes and binds on the file, native acknowledgements pending on
  // the item, and the open proposals about it.
  std::expected<std::vector<sql::Param>, StoreError> guard_params() {
    bool resident_echo = false;
    if (apply_.effect == RemoteApplyEffect::refresh_resident || apply_.effect == RemoteApplyEffect::relocate_same_link) {
      auto echo = list_resident_echo_candidates(store_, root_key_, facts_.platform_key);
      if (!echo) return std::unexpected(echo.error());
      resident_echo = *echo;
    }
    auto provable_echo = find_provable_file_update_echo(store_, root_key_, facts_.platform_key);
    if (!provable_echo) return std::unexpected(provable_echo.error());
    auto completed_bind = find_completed_replacement_bind_for_key(store_, root_key_, facts_.platform_key);
    if (!completed_bind) return std::unexpected(completed_bind.error());
    auto echo_ids = pending_file_update_echo_ids(store_, root_key_, facts_.platform_key);
    if (!echo_ids) return std::unexpected(echo_ids.error());
    echo_ids_ = std::move(*echo_ids);
    auto native_ack = find_eligible_native_echo_ack_for_item(store_, root_key_, apply_.item_id);
    if (!native_ack) return std::unexpected(native_ack.error());
    auto proposals = open_proposals_admit_replacement(store_, root_key_, facts_.platform_key);
    if (!proposals) return std::unexpected(proposals.error());
    return std::vector<sql::Param>{root_, operation_.view(), v_.attempt_number, std::string_view(apply_.item_id),
                                   sql::blob(facts_.platform_key.view()), v_.creation_evidence,
                                   sql::blob(facts_.journal_id), v_.acknowledged_usn, v_.identity_generation,
                                   v_.logical_size, v_.modified_ms, std::string_view(facts_.protected_component),
                                   context_verified_, resident_echo, *provable_echo, *completed_bind,
                                   std::string_view(echo_ids_), *native_ack, *proposals};
  }

  // The old object as the guard proves it; without one, the thread's
  // diagnostics record which group of the guard failed.
  std::expected<RemoteApplyReplacementRow, StoreError> guard_row(const std::vector<sql::Param>& params) {
    auto guard = conn_.query_single_row(guard_sql(), params, guard_row_of);
    if (guard) return std::move(*guard);
    if (!guard.error().is_no_rows())
      return std::unexpected(store_row_failure(StoreOperation::load, guard.error(), "replacement guard row"));
    diagnose_remote_apply_replacement_guard(store_, params);
    return std::unexpected(refused("the object is not the one the lease saw, or work is pending on it"));
  }

  // The lease's parent is still the acknowledged one: a linked folder that
  // kept its identity and is settled, or the scope root.
  std::expected<void, StoreError> check_parent(const LeaseParent& parent) {
    if (parent.form == LeaseParentForm::scope_root_relative) {
      auto root =
          lease_targets_scope_root(store_, root_key_, operation_, v_.attempt_number, facts_.parent_platform_key);
      if (!root) return std::unexpected(root.error());
      if (!*root) return std::unexpected(refused("lease parent is not the scope root"));
      return {};
    }
    if (parent.form != LeaseParentForm::platform_local_identity)
      return std::unexpected(refused("lease names no parent"));
    if (!parent.local_identity || !std::ranges::equal(*parent.local_identity, facts_.parent_platform_key.view()))
      return std::unexpected(refused("lease parent is not the acknowledged parent"));
    auto link = load_parent_folder_link(store_, root_key_, facts_.parent_platform_key);
    if (!link) {
      if (link.error().is_database()) return std::unexpected(link.error());
      return std::unexpected(inconsistent("parent folder link unreadable: " + link.error().describe()));
    }
    if (!*link || !parent.expected_identity || !std::ranges::equal(**link, *parent.expected_identity))
      return std::unexpected(refused("parent folder identity moved"));
    auto settled = parent_folder_object_settled(store_, root_key_, apply_.item_id, facts_.parent_platform_key,
                                                v_.parent_creation_evidence, facts_.journal_id, context_verified_);
    if (!settled) return std::unexpected(settled.error());
    if (!*settled) return std::unexpected(refused("parent folder is not settled"));
    return {};
  }

  // A metadata effect that moved the object keeps its name slot: the
  // object's reservation matches the new placement and the item's own
  // reservation follows it.
  std::expected<void, StoreError> check_moved_placement(const RemoteApplyReplacementRow& row,
                                                        const LocalObjectId& old_id,
                                                        const ResolvedPlacement& placement) {
    const bool metadata_effect = apply_.effect == RemoteApplyEffect::update_online_only ||
                                 apply_.effect == RemoteApplyEffect::invalidate_online_only;
    if (!metadata_effect || context_verified_ || placement.placement == row.current_placement) return {};
    auto kept = object_reservation_matches_placement(store_, root_key_, old_id, placement.placement);
    if (!kept) return std::unexpected(kept.error());
    if (!*kept) return std::unexpected(refused("new placement changes the name or parent"));
    auto reserved = reserve_item_namespace(store_, root_key_, apply_.item_id);
    if (!reserved) return std::unexpected(reserved.error());
    auto matches = item_reservation_matches_placement(store_, root_key_, apply_.item_id, placement.placement);
    if (!matches) return std::unexpected(matches.error());
    if (!*matches) return std::unexpected(refused("item reservation does not match the new placement"));
    return {};
  }

  // The revision the object's base moves to, when a metadata-only effect
  // keeps the bound content the base vouches for.
  std::expected<std::optional<std::int64_t>, StoreError> base_advance(const LocalObjectId& old_id,
                                                                      std::int64_t new_size, bool has_revision) {
    bool may_advance = apply_.effect == RemoteApplyEffect::update_online_only;
    if (apply_.effect == RemoteApplyEffect::relocate_same_link) {
      auto metadata = context_verified_ ? no_dependent_refresh_task(store_, root_key_, operation_)
                                        : pending_action_is_metadata(store_, root_key_, apply_.item_id);
      if (!metadata) return std::unexpected(metadata.error());
      may_advance = *metadata;
    }
    if (!may_advance || !has_revision || !apply_.advance_base) return std::nullopt;
    auto keeps = context_verified_ ? relocation_keeps_bound_content(store_, root_key_, old_id, new_size, v_.revision,
                                                                    operation_, v_.attempt_number)
                                   : metadata_pending_keeps_bound_content(store_, root_key_, old_id, new_size,
                                                                          v_.revision);
    if (!keeps) return std::unexpected(keeps.error());
    if (!*keeps) return std::unexpected(refused("the base cannot move without its bound content"));
    return v_.revision;
  }

  // The old object is retired and a new one takes its place under a fresh
  // id; the item's base follows bound content or the advanced revision.
  std::expected<void, StoreError> replace(const RemoteApplyReplacementRow& row, const LocalObjectId& old_id,
                                          const ResolvedPlacement& placement, std::int64_t new_size,
                                          std::optional<std::int64_t> advance_revision) {
    LocalObjectId::Bytes new_bytes{};
    if (!store_.random().fill(new_bytes)) return std::unexpected(StoreError::not_found("random source unavailable"));
    const LocalObjectId new_id(new_bytes);

    auto replaced = conn_.execute(replace_old_sql, {root_, sql::blob(old_id.view())});
    if (!replaced) return std::unexpected(store_db_failure(StoreOperation::write, replaced.error()));
    if (*replaced != 1) return std::unexpected(inconsistent("old object did not change exactly once"));

    const AcknowledgedContentBinding* binding = apply_.content_binding ? &*apply_.content_binding : nullptr;
    std::optional<std::int64_t> bound_revision;
    std::optional<std::string_view> bound_fingerprint;
    if (binding) {
      bound_revision = v_.revision;
      bound_fingerprint = binding->fingerprint;
    }
    auto inserted = conn_.execute(insert_new_sql, {root_, sql::blob(old_id.view()), sql::blob(new_id.view()),
                                                   row.target_identity_generation, v_.acknowledged_usn,
                                                   std::string_view(placement.placement), new_size, v_.modified_100ns,
                                                   bound_revision, bound_fingerprint, v_.content_version,
                                                   std::string_view(row.current_placement), advance_revision});
    if (!inserted) return std::unexpected(store_db_failure(StoreOperation::write, inserted.error()));
    if (*inserted != 1) return std::unexpected(inconsistent("new object was not inserted exactly once"));
    auto ordered = conn_.execute(advance_order_sql, {root_});
    if (!ordered) return std::unexpected(store_db_failure(StoreOperation::write, ordered.error()));
    return move_item_base(row, binding, advance_revision);
  }

  std::expected<void, StoreError> move_item_base(const RemoteApplyReplacementRow& row,
                                                 const AcknowledgedContentBinding* binding,
                                                 std::optional<std::int64_t> advance_revision) {
    if (binding) {
      auto based = conn_.execute(bound_base_sql, {v_.revision, v_.content_version,
                                                  std::string_view(binding->fingerprint), root_,
                                                  std::string_view(apply_.item_id)});
      if (!based) return std::unexpected(store_db_failure(StoreOperation::write, based.error()));
      return {};
    }
    if (!advance_revision) return {};
    std::optional<std::string_view> old_fingerprint;
    if (row.base_fingerprint) old_fingerprint = *row.base_fingerprint;
    auto based = conn_.execute(advanced_base_sql, {*advance_revision, root_, std::string_view(apply_.item_id),
                                                   row.base_remote_revision, row.base_content_version,
                                                   old_fingerprint, context_verified_});
    if (!based) return std::unexpected(store_db_failure(StoreOperation::write, based.error()));
    if (*based != 1) return std::unexpected(inconsistent("item base did not move exactly once"));
    return {};
  }

  StateStore& store_;
  sql::Connection& conn_;
  const RootKey& root_key_;
  std::string_view root_;  // the same key as the text statements bind
  const AcknowledgedRemoteApply& apply_;
  const AcknowledgedFileFacts& facts_;
  const Integers& v_;
  const OperationId& operation_;
  bool context_verified_;
  std::string echo_ids_;
};

std::expected<void, StoreError> replace_after_apply(StateStore& store, const RootKey& root_key,
                                                    const AcknowledgedRemoteApply& apply,
                                                    const StoredPreparedRemoteApplyContext* prepared_context) {
  set_thread_diagnostic_code(started);
  auto checked = checked_acknowledgement(store, root_key, apply);
  if (!checked) return std::unexpected(checked.error());
  if (prepared_context) {
    auto verified = verify_prepared_context(store, root_key, apply, *apply.facts, checked->v, *prepared_context);
    if (!verified) return std::unexpected(verified.error());
  }
  return Replacement(store, root_key, apply, *checked, prepared_context != nullptr).run();
}

}  // namespace

std::expected<void, StoreError> replace_local_object_after_remote_apply(StateStore& store, const RootKey& root_key,
                                                                       const AcknowledgedRemoteApply& apply,
                                                                       std::int64_t) {
  return replace_after_apply(store, root_key, apply, nullptr);
}

std::expected<void, StoreError> replace_local_object_after_remote_apply(
    StateStore& store, const RootKey& root_key, const AcknowledgedRemoteApply& apply,
    const StoredPreparedRemoteApplyContext& prepared_context, std::int64_t) {
  return replace_after_apply(store, root_key, apply, &prepared_context);
}

}  // namespace velmora::core
