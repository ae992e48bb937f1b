#include "store/attempts/single_statement_checks.h"

#include <limits>

#include "model/item_state/temporary_file_name.h"
#include "model/operation/echo_placement_text.h"
#include "store/db/row_columns.h"
#include "store/db/store_predicate.h"

namespace velmora::core {

namespace {

constexpr std::string_view succeeded_with_lease_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 AND state='succeeded' "
    "AND lease_generation=?3 AND started_unix_ms IS NOT NULL AND finished_unix_ms IS NOT NULL)";

constexpr std::string_view local_file_object_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects WHERE root_key=?1 AND platform_key=?2 AND creation_evidence=?3 "
    "AND platform_identity_generation=?4 AND kind='file')";

constexpr std::string_view recovery_reservation_sql =
    "SELECT EXISTS(SELECT 1 FROM namespace_reservations WHERE root_key=?1 AND scope_id=?2 AND parent_identity=?3 "
    "AND selected_name=?4 AND reservation_owner_kind='recovery' AND reservation_owner_id=?5 AND collision_key=?6)";

constexpr std::string_view completed_unauthorized_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts AS attempt WHERE attempt.root_key=?1 "
    "AND attempt.operation_id=?2 AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) "
    "FROM operation_attempts AS latest WHERE latest.root_key=?1 AND latest.operation_id=?2) "
    "AND attempt.state='succeeded' AND attempt.failure_category IS NULL AND attempt.lease_generation>0 "
    "AND attempt.started_unix_ms IS NOT NULL AND attempt.finished_unix_ms IS NOT NULL) "
    "AND NOT EXISTS(SELECT 1 FROM placeholder_effect_authorizations AS authorization, "
    "json_each(authorization.operation_ids_json) AS listed WHERE authorization.root_key=?1 AND listed.value=?2) "
    "AND (?3 IS NULL OR EXISTS(SELECT 1 FROM operation_tasks WHERE root_key=?1 AND operation_id=?3))";

constexpr std::string_view latest_lease_generation_sql =
    "SELECT lease_generation FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 "
    "AND attempt_number=(SELECT MAX(attempt_number) FROM operation_attempts WHERE root_key=?1 AND operation_id=?2)";

// ?1 root, ?2 object, ?3 its change sequence, ?4 its placement. One
// proposal per event, so at most one row; ordered by key all the same.
constexpr std::string_view cancelled_rename_destination_sql =
    "SELECT proposal.destination_placement FROM preoperation_proposals AS proposal "
    "JOIN local_objects AS object ON object.root_key=proposal.root_key "
    "AND object.local_object_id=proposal.local_object_id "
    "JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id "
    "JOIN local_observation_journal AS entry ON entry.root_key=proposal.root_key "
    "AND entry.local_object_id=proposal.local_object_id AND entry.sequence=proposal.sequence "
    "WHERE proposal.root_key=?1 AND proposal.local_object_id=?2 AND proposal.sequence=?3+1 "
    "AND proposal.proposal_kind='rename' AND proposal.decision_state='accepted' "
    "AND proposal.completion_state='cancelled' AND proposal.operation_id IS NULL "
    "AND proposal.sealed_upload_operation_id IS NULL AND proposal.source_placement=object.current_placement "
    "AND object.current_placement=?4 AND object.lifecycle='present' AND object.dirty_state='clean' "
    "AND object.local_change_sequence=?3 AND object.platform_identity_generation>0 "
    "AND object.creation_evidence>=0 AND object.journal_id IS NOT NULL AND object.observed_usn>0 "
    "AND object.linked_item_id IS NOT NULL AND object.linked_scope_id IS NOT NULL "
    "AND object.base_remote_revision IS NOT NULL AND object.base_content_size IS NOT NULL "
    "AND object.base_fingerprint IS NOT NULL AND object.base_content_version>0 "
    "AND link.link_state='present' AND link.identity_generation=object.platform_identity_generation "
    "AND link.platform_local_identity=object.platform_key AND link.last_validated_usn=object.observed_usn "
    "AND entry.source='cfapi' AND entry.kind='renamed' AND entry.status='suppressed' "
    "AND entry.planned_operation_id IS NULL AND entry.suppression_operation_id IS NULL "
    "AND entry.observed_platform_key=object.platform_key "
    "AND entry.observed_generation=object.platform_identity_generation "
    "AND entry.observed_creation_evidence=object.creation_evidence "
    "AND entry.observed_journal_id=object.journal_id AND entry.observed_usn>0 "
    "AND entry.observed_usn<=object.observed_usn ORDER BY proposal.proposal_id LIMIT 1";

}  // namespace

std::expected<bool, StoreError> attempt_succeeded_with_lease(StateStore& store, const RootKey& root_key,
                                                             std::string_view operation_id,
                                                             std::int64_t lease_generation) {
  return ask_store_predicate(store, succeeded_with_lease_sql, {root_key.view(), operation_id, lease_generation});
}

std::expected<bool, StoreError> local_file_object_exists(StateStore& store, const RootKey& root_key,
                                                         const PlatformKey& platform_key,
                                                         std::int64_t creation_evidence,
                                                         std::int64_t platform_identity_generation) {
  return ask_store_predicate(store, local_file_object_sql,
                             {root_key.view(), platform_key.bytes(), creation_evidence, platform_identity_generation});
}

std::expected<bool, StoreError> recovery_reservation_exists(StateStore& store, const RootKey& root_key,
                                                            const RecoveryNameSlot& slot, std::string_view owner_id) {
  return ask_store_predicate(store, recovery_reservation_sql,
                             {root_key.view(), slot.scope_id, slot.parent_identity, slot.selected_name, owner_id,
                              slot.collision_key});
}

std::expected<bool, StoreError> latest_attempt_completed_unauthorized(
    StateStore& store, const RootKey& root_key, std::string_view operation_id,
    std::optional<std::string_view> required_operation_id) {
  return ask_store_predicate(store, completed_unauthorized_sql, {root_key.view(), operation_id, required_operation_id});
}

sql::Result<std::uint64_t> load_latest_attempt_lease_generation(StateStore& store, const RootKey& root_key,
                                                                std::string_view operation_id) {
  return store.connection().query_u64(latest_lease_generation_sql, {root_key.view(), operation_id},
                                      sql::Caching::uncached);
}

std::expected<bool, StoreError> cancelled_rename_targets_temporary_name(StateStore& store, const RootKey& root_key,
                                                                        const LocalObjectId& local_object_id,
                                                                        std::int64_t sequence,
                                                                        std::string_view placement) {
  // The next sequence would not fit.
  if (sequence == std::numeric_limits<std::int64_t>::max()) return false;
  auto destination = sql::optional_row(store.connection().query_single_row(
      cancelled_rename_destination_sql, {root_key.view(), local_object_id.bytes(), sequence, placement},
      [](const sql::Row& r) { return r.opt_text(0); }, sql::Caching::uncached));
  if (!destination) return std::unexpected(store_db_failure(StoreOperation::load, destination.error()));
  if (!*destination || !**destination) return false;
  auto texts = read_echo_placement_texts(***destination);
  return texts && is_temporary_file_name(texts->component);
}

}  // namespace velmora::core
