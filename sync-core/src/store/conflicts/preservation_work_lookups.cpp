#include "store/conflicts/preservation_work_lookups.h"

#include "store/conflicts/preservation_work_rows.h"
#include "store/db/store_predicate.h"

namespace velmora::core {

namespace {

constexpr std::string_view finalization_work_eligible_sql =
    "SELECT EXISTS(SELECT 1 FROM preservation_work_items AS work JOIN preservation_checkpoints AS checkpoint "
    "ON checkpoint.root_key=work.root_key AND checkpoint.authority_generation=work.authority_generation "
    "AND checkpoint.operation_id=CAST(work.operation_sort_key AS TEXT) AND checkpoint.work_revision=work.work_revision "
    "WHERE work.work_id=?1 AND work.work_revision=?2 AND work.work_kind='finalization' "
    "AND work.eligibility_state='eligible' AND checkpoint.phase='local_copy_durable')";
constexpr auto durable_copy_finalization_ready_text =
    "SELECT EXISTS(SELECT 1" + durable_copy_finalization +
    " AND NOT EXISTS(SELECT 1 FROM local_objects AS copy WHERE copy.root_key=recovery.root_key "
    "AND copy.platform_key=recovery.destination_identity))";
constexpr std::string_view durable_copy_finalization_ready_sql = durable_copy_finalization_ready_text;
// Another live upload of the generation for the item is one whose affected
// identities are the preservation's: the item and one more identity.
constexpr std::string_view recovery_copy_upload_planned_sql =
    "SELECT EXISTS(SELECT 1 FROM preservation_work_items AS work JOIN preservation_checkpoints AS checkpoint "
    "ON checkpoint.root_key=work.root_key AND checkpoint.authority_generation=work.authority_generation "
    "AND checkpoint.operation_id=CAST(work.operation_sort_key AS TEXT) "
    "JOIN recovery_records AS recovery ON recovery.root_key=checkpoint.root_key "
    "AND recovery.operation_id=checkpoint.operation_id AND recovery.record_kind='ordinary' "
    "AND recovery.resolution_state='durable' "
    "JOIN local_objects AS object ON object.root_key=recovery.root_key "
    "AND object.platform_key=recovery.destination_identity AND object.linked_item_id IS NULL "
    "AND object.linked_scope_id IS NULL AND object.kind='file' AND object.lifecycle='present' "
    "AND object.dirty_state='dirty' "
    "JOIN local_observation_journal AS journal ON journal.root_key=object.root_key "
    "AND journal.local_object_id=object.local_object_id AND journal.sequence=1 "
    "AND journal.source='recovery_inspection' AND journal.kind='created' AND journal.status='planned' "
    "JOIN conflict_records AS conflict ON conflict.root_key=checkpoint.root_key "
    "AND conflict.conflict_id=checkpoint.family_id AND conflict.upload_operation_id=journal.planned_operation_id "
    "JOIN conflict_generations AS generation ON generation.root_key=checkpoint.root_key "
    "AND generation.conflict_id=checkpoint.family_id AND generation.generation=checkpoint.family_generation "
    "AND generation.upload_operation_id=journal.planned_operation_id "
    "JOIN operation_attempts AS apply_attempt ON apply_attempt.root_key=conflict.root_key "
    "AND apply_attempt.operation_id=conflict.apply_operation_id AND apply_attempt.attempt_number=0 "
    "AND apply_attempt.state='runnable' "
    "WHERE work.work_id=?1 AND work.work_revision=?2 AND work.work_kind='finalization' "
    "AND work.eligibility_state='committed' AND checkpoint.phase='local_copy_durable' "
    "AND checkpoint.operation_id=?3 AND checkpoint.family_id=?4 AND checkpoint.family_generation=?5 "
    "AND checkpoint.operation_revision=?6 AND checkpoint.destination_identity=?7 "
    "AND checkpoint.destination_fingerprint=?8 AND journal.observed_platform_key=?7 "
    "AND journal.observed_journal_id=?9 AND journal.observed_usn=?10 AND journal.observed_size=?11 "
    "AND journal.observed_modified_100ns=?12 "
    "AND NOT EXISTS(SELECT 1 FROM operation_tasks AS synthetic JOIN operation_attempts AS synthetic_attempt "
    "ON synthetic_attempt.root_key=synthetic.root_key AND synthetic_attempt.operation_id=synthetic.operation_id "
    "AND synthetic_attempt.attempt_number=0 "
    "WHERE synthetic.root_key=work.root_key AND synthetic.intent='upload_content' AND synthetic.generation=?5 "
    "AND synthetic_attempt.state<>'cancelled' "
    "AND synthetic.affected_identities=(SELECT preserve.affected_identities FROM operation_tasks AS preserve "
    "WHERE preserve.root_key=checkpoint.root_key AND preserve.operation_id=checkpoint.operation_id) "
    "AND json_valid(synthetic.affected_identities) AND json_type(synthetic.affected_identities)='array' "
    "AND json_array_length(synthetic.affected_identities)=2 "
    "AND json_type(synthetic.affected_identities,'$[0]')='text' "
    "AND json_type(synthetic.affected_identities,'$[1]')='text' "
    "AND json_extract(synthetic.affected_identities,'$[0]')=conflict.item_id "
    "AND length(json_extract(synthetic.affected_identities,'$[1]')) BETWEEN 1 AND 1024))";

}  // namespace

std::expected<bool, StoreError> finalization_work_eligible(StateStore& store, const Digest32& work_id,
                                                           std::int64_t work_revision) {
  return ask_store_predicate(store, finalization_work_eligible_sql, {work_id, work_revision});
}

std::expected<bool, StoreError> durable_copy_finalization_ready(StateStore& store, const Digest32& work_id,
                                                                std::int64_t work_revision) {
  return ask_store_predicate(store, durable_copy_finalization_ready_sql, {work_id, work_revision});
}

std::expected<bool, StoreError> recovery_copy_upload_planned(StateStore& store, const Digest32& work_id,
                                                             std::int64_t work_revision,
                                                             const RecoveryCopyFacts& f) {
  return ask_store_predicate(store, recovery_copy_upload_planned_sql,
                             {work_id, work_revision, f.operation_id, f.family_id, f.family_generation,
                              f.operation_revision, f.destination_identity, f.destination_fingerprint,
                              f.observed_journal_id, f.observed_usn, f.observed_size, f.observed_modified_100ns});
}

}  // namespace velmora::core
