#include "store/operation_tasks/content_identity_checks.h"

#include "model/item_state/placement_text.h"
#include "model/json/codec.h"
#include "store/db/sql.h"
#include "store/db/store_predicate.h"
#include "store/local_objects/echo_bound_object.h"
#include "store/observations/placement_comparison.h"
#include "store/observations/unechoed_object_operations.h"

namespace velmora::core {

namespace {

constexpr std::string_view canonical_fingerprint_kind = "canonical_fingerprint_v1";

constexpr std::string_view identity_current_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS object"
    " JOIN root_authority_state AS authority ON authority.root_key=object.root_key"
    " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id"
    " WHERE object.root_key=?1 AND object.local_object_id=?2 AND object.platform_key=?3"
    " AND object.platform_identity_generation=?4 AND object.creation_evidence=?5 AND object.kind=?6"
    " AND object.current_placement=?7 AND object.journal_id=?8 AND object.lifecycle='present'"
    " AND object.observed_usn>0 AND object.observed_usn<=?9 AND authority.active_authority_generation=?10"
    " AND link.link_state='present' AND link.platform_local_identity=object.platform_key"
    " AND link.identity_generation=object.platform_identity_generation"
    " AND link.last_validated_usn=object.observed_usn)";

// The settled object an observation names: present, clean and validated,
// its item applied and quiet, its reservation the only one of the item and
// the observed collision key free, and no work of the object or item open
// beyond the echoes still owed (?14). ?1 root, ?2 platform key, ?3 identity
// generation (0 matches any), ?4 creation evidence, ?5 journal id, ?6 USN,
// ?7 size, ?8 modification time, ?9 kind, ?10 authority generation, ?11
// observed placement, ?12 echo-bound, ?13 completed replacement bind, ?14
// JSON list of the unechoed operation ids.
constexpr std::string_view settled_placement_sql =
    "SELECT object.current_placement FROM local_objects AS object"
    " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id"
    " AND link.scope_id=object.linked_scope_id AND link.link_state='present'"
    " AND link.platform_local_identity=object.platform_key"
    " AND link.identity_generation=object.platform_identity_generation"
    " AND link.last_validated_usn=object.observed_usn"
    " JOIN item_runtime_states AS state ON state.root_key=object.root_key AND state.item_id=object.linked_item_id"
    " AND state.remote_lifecycle='active' AND state.placeholder_presence='present'"
    " AND state.local_mutation_state='clean' AND state.pending_remote_action='none' AND state.conflict_state='none'"
    " AND state.pending_revision IS NULL"
    " JOIN sync_tree_items AS tree ON tree.root_key=state.root_key AND tree.item_id=state.item_id"
    " AND tree.revision=state.applied_revision AND tree.tombstone=0 AND tree.kind=object.kind"
    " AND (object.kind='folder' OR tree.size=object.current_size)"
    " AND tree.name=json_extract(object.current_placement,'$.component')"
    " JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id"
    " AND scope.role IN ('owner','collaborator')"
    " JOIN root_authority_state AS authority ON authority.root_key=object.root_key"
    " AND authority.active_authority_generation=?10"
    " JOIN namespace_reservations AS reservation ON reservation.root_key=tree.root_key"
    " AND reservation.scope_id=tree.scope_id AND reservation.parent_identity=tree.parent_item_id"
    " AND reservation.reservation_owner_kind='item' AND reservation.reservation_owner_id=tree.item_id"
    " AND reservation.selected_name=tree.name"
    " AND reservation.collision_key=json_extract(object.current_placement,'$.collision_key')"
    " WHERE object.root_key=?1 AND object.platform_key=?2 AND (?3=0 OR object.platform_identity_generation=?3)"
    " AND object.creation_evidence=?4 AND object.journal_id=?5 AND object.observed_usn=?6"
    " AND object.current_size=?7 AND object.current_modified_100ns=?8 AND object.kind=?9"
    " AND object.lifecycle='present' AND object.dirty_state='clean' AND object.current_placement<>?11"
    " AND (SELECT COUNT(*) FROM namespace_reservations AS own WHERE own.root_key=tree.root_key"
    " AND own.reservation_owner_kind='item' AND own.reservation_owner_id=tree.item_id)=1"
    " AND NOT EXISTS(SELECT 1 FROM namespace_reservations AS other WHERE other.root_key=tree.root_key"
    " AND other.scope_id=tree.scope_id AND other.parent_identity=tree.parent_item_id"
    " AND other.collision_key=json_extract(?11,'$.collision_key') AND other.rowid<>reservation.rowid)"
    " AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS journal WHERE journal.root_key=object.root_key"
    " AND journal.local_object_id=object.local_object_id"
    " AND journal.status IN ('pending','coalesced','planned','blocked')"
    " AND (journal.planned_operation_id IS NULL"
    " OR journal.planned_operation_id NOT IN (SELECT value FROM json_each(?14))))"
    " AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS proposal WHERE proposal.root_key=object.root_key"
    " AND proposal.local_object_id=object.local_object_id AND proposal.completion_state='pending')"
    " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=object.root_key"
    " AND echo.local_object_id=object.local_object_id AND echo.echo_state<>'echoed'"
    " AND echo.operation_id NOT IN (SELECT value FROM json_each(?14)))"
    " AND NOT EXISTS(SELECT 1 FROM native_echo_acknowledgements AS ack JOIN mutation_echo_expectations AS acked"
    " ON acked.root_key=ack.root_key AND acked.operation_id=ack.operation_id WHERE ack.root_key=object.root_key"
    " AND acked.local_object_id=object.local_object_id AND ack.ack_state<>'acknowledged')"
    " AND (?12 OR NOT EXISTS(SELECT 1 FROM stable_content_snapshots AS snapshot"
    " WHERE snapshot.root_key=object.root_key AND snapshot.local_object_id=object.local_object_id))"
    " AND NOT EXISTS(SELECT 1 FROM local_replacement_lanes AS lane WHERE lane.root_key=object.root_key"
    " AND (lane.old_local_object_id=object.local_object_id"
    " OR (lane.new_local_object_id=object.local_object_id AND NOT ?13)))"
    " AND NOT EXISTS(SELECT 1 FROM local_terminal_deletion_facts AS fact WHERE fact.root_key=object.root_key"
    " AND fact.local_object_id=object.local_object_id)"
    " AND NOT EXISTS(SELECT 1 FROM local_terminal_absences AS absence WHERE absence.root_key=object.root_key"
    " AND absence.local_object_id=object.local_object_id)"
    " AND NOT EXISTS(SELECT 1 FROM operation_tasks AS task JOIN operation_attempts AS attempt"
    " ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id"
    " AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=task.root_key AND latest.operation_id=task.operation_id)"
    " WHERE task.root_key=object.root_key AND task.executor_family<>'metadata'"
    " AND attempt.state NOT IN ('succeeded','cancelled')"
    " AND EXISTS(SELECT 1 FROM json_each(task.affected_identities) AS affected WHERE affected.value=tree.item_id))"
    " LIMIT 1";

using BaseCheck = std::expected<std::optional<CheckedBaseFingerprint>, InvalidBaseFingerprint>;

BaseCheck invalid_base() { return std::unexpected(InvalidBaseFingerprint{}); }

BaseCheck check_raw(const RawBaseFingerprintBinding& raw, std::int64_t revision,
                    const std::vector<std::uint8_t>& observed, std::int64_t content_version) {
  if (raw.canonical_fingerprint.size() != 32 || observed.size() != 32 || observed != raw.canonical_fingerprint ||
      raw.base_revision != revision || raw.base_content_version != content_version) {
    return invalid_base();
  }
  return CheckedBaseFingerprint{revision, content_version, BaseFingerprintAlgorithm::raw_canonical,
                                raw.canonical_fingerprint};
}

BaseCheck check_typed(const TypedBaseFingerprintBinding& typed, std::int64_t revision,
                      std::int64_t content_version) {
  if (typed.kind != canonical_fingerprint_kind || typed.base_revision != revision ||
      typed.base_content_version != content_version) {
    return invalid_base();
  }
  if (typed.algorithm == "sha256" && typed.digest.size() == 32) {
    return CheckedBaseFingerprint{revision, content_version, BaseFingerprintAlgorithm::sha256, typed.digest};
  }
  if (typed.algorithm == "md5" && typed.digest.size() == 16) {
    return CheckedBaseFingerprint{revision, content_version, BaseFingerprintAlgorithm::md5, typed.digest};
  }
  return invalid_base();
}

std::string_view kind_word(ObservedObjectKind kind) { return kind == ObservedObjectKind::file ? "file" : "folder"; }

}  // namespace

std::expected<std::optional<CheckedBaseFingerprint>, InvalidBaseFingerprint> check_canonical_base_fingerprint(
    const std::optional<BaseFingerprintBinding>& binding, bool base_expected, std::int64_t base_revision,
    const std::optional<std::vector<std::uint8_t>>& observed_fingerprint, std::int64_t base_content_version) {
  if (!base_expected) {
    if (binding || observed_fingerprint) return invalid_base();
    return std::optional<CheckedBaseFingerprint>{};
  }
  if (base_revision < 1 || !binding || !observed_fingerprint) return invalid_base();
  if (const auto* raw = std::get_if<RawBaseFingerprintBinding>(&*binding)) {
    return check_raw(*raw, base_revision, *observed_fingerprint, base_content_version);
  }
  return check_typed(std::get<TypedBaseFingerprintBinding>(*binding), base_revision, base_content_version);
}

std::expected<std::int64_t, StoreError> read_data_version(StateStore& store) {
  auto version = store.connection().query_i64("PRAGMA data_version", {}, sql::Caching::uncached);
  if (!version) return std::unexpected(store_db_failure(StoreOperation::load, version.error()));
  if (*version < 0) return std::unexpected(StoreError::invalid_stored_data("negative data version"));
  return *version;
}

bool is_temporary_file_rename(std::string_view mutation_kind, std::string_view item_kind,
                              std::string_view source_placement,
                              std::optional<std::string_view> destination_placement) {
  return mutation_kind == "rename" && item_kind == "file" && destination_placement &&
         is_temporary_file_rename(source_placement, *destination_placement);
}

std::expected<bool, StoreError> local_object_identity_is_current(StateStore& store, const RootKey& root_key,
                                                                 const LocalObjectId& local_object_id,
                                                                 const ObservedIdentityFacts& f) {
  if (!f.complete) return false;
  if (f.identity_generation < 0 || f.creation_evidence < 0 || f.observed_usn < 0 || f.authority_generation < 0) {
    return std::unexpected(StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data));
  }
  return ask_store_predicate(store, identity_current_sql,
                             {root_key.view(), sql::blob(local_object_id.view()), sql::blob(f.platform_key.view()),
                              f.identity_generation, f.creation_evidence, kind_word(f.kind), f.placement,
                              sql::blob(f.journal_id), f.observed_usn, f.authority_generation});
}

std::expected<bool, StoreError> placement_change_is_collision_key_only(StateStore& store, const RootKey& root_key,
                                                                      const ObservedIdentityFacts& f) {
  if (!f.complete || f.observed_usn == 0 || !validate_placement_json(f.placement)) return false;
  auto echo_bound = find_echo_bound_local_object(store, root_key, f.platform_key);
  if (!echo_bound) return false;
  bool lane_bound = false;
  if (*echo_bound) {
    auto bind = completed_replacement_bind_exists(store, root_key, f.platform_key);
    if (!bind) return false;
    lane_bound = *bind;
  }
  auto unechoed = find_unechoed_operations_for_object(store, root_key, f.platform_key);
  if (!unechoed) return false;
  if (f.identity_generation < 0 || f.creation_evidence < 0 || f.observed_usn < 0 || f.size < 0 ||
      f.modified_100ns < 0 || f.authority_generation < 0) {
    return std::unexpected(StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data));
  }
  const std::string unechoed_json = json::write(*unechoed);
  auto stored = store.connection().query_rows(
      settled_placement_sql,
      {root_key.view(), sql::blob(f.platform_key.view()), f.identity_generation, f.creation_evidence,
       sql::blob(f.journal_id), f.observed_usn, f.size, f.modified_100ns, kind_word(f.kind), f.authority_generation,
       f.placement, std::int64_t{*echo_bound}, std::int64_t{lane_bound}, std::string_view(unechoed_json)},
      [](const sql::Row& row) { return row.text(0); });
  if (!stored) return std::unexpected(store_db_failure(StoreOperation::load, stored.error()));
  return !stored->empty() && placements_differ_only_in_collision_key(stored->front(), f.placement);
}

}  // namespace velmora::core
