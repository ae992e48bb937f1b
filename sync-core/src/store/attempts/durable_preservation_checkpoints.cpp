#include "store/attempts/durable_preservation_checkpoints.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"

namespace velmora::core {

namespace {

constexpr std::string_view durable_checkpoints_sql =
    "SELECT checkpoint.root_key,checkpoint.operation_id,checkpoint.family_id,checkpoint.family_generation,"
    "checkpoint.operation_revision,checkpoint.destination_identity,recovery.record_kind "
    "FROM preservation_checkpoints AS checkpoint LEFT JOIN recovery_records AS recovery "
    "ON recovery.root_key=checkpoint.root_key AND recovery.operation_id=checkpoint.operation_id "
    "WHERE checkpoint.phase='local_copy_durable' ORDER BY checkpoint.root_key,checkpoint.operation_id";

// ?1 root key, ?2 destination identity.
constexpr std::string_view destination_trace_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects WHERE root_key=?1 AND platform_key=?2 "
    "UNION ALL SELECT 1 FROM local_observation_journal WHERE root_key=?1 AND source='recovery_inspection' "
    "AND kind='created' AND observed_platform_key=?2)";

// The recovered file: a present, dirty, unlinked file at the destination.
constexpr sql::ConstText recovered_object =
    "FROM local_objects AS object WHERE object.root_key=?1 AND object.platform_key=checkpoint.destination_identity "
    "AND object.kind='file' AND object.lifecycle='present' AND object.dirty_state='dirty' "
    "AND object.linked_item_id IS NULL AND object.linked_scope_id IS NULL";
// Its planned creation as the recovery inspection saw it.
constexpr sql::ConstText inspection_entry =
    "entry.root_key=?1 AND entry.observed_platform_key=checkpoint.destination_identity "
    "AND entry.source='recovery_inspection' AND entry.kind='created' AND entry.status='planned'";
// The synthetic uploads of the family generation that carry the preservation
// task's identities: the conflict's item and one more.
constexpr sql::ConstText synthetic_uploads =
    "FROM operation_tasks AS upload JOIN operation_tasks AS preservation ON preservation.root_key=?1 "
    "AND preservation.operation_id=?2 WHERE upload.root_key=?1 AND upload.intent='upload_content' "
    "AND upload.generation=?4 AND upload.affected_identities=preservation.affected_identities "
    "AND json_valid(preservation.affected_identities) "
    "AND json_array_length(preservation.affected_identities)=2 "
    "AND json_type(preservation.affected_identities,'$[0]')='text' "
    "AND json_type(preservation.affected_identities,'$[1]')='text' "
    "AND json_extract(preservation.affected_identities,'$[0]')=record.item_id "
    "AND length(CAST(json_extract(preservation.affected_identities,'$[1]') AS BLOB)) BETWEEN 1 AND 1024";
constexpr sql::ConstText cancelled_first_attempt =
    "EXISTS(SELECT 1 FROM operation_attempts AS first WHERE first.root_key=?1 "
    "AND first.operation_id=upload.operation_id AND first.attempt_number=0 AND first.state='cancelled')";

// ?1 root key, ?2 preservation operation, ?3 family, ?4 family generation,
// ?5 operation revision.
constexpr auto family_state_sql =
    "SELECT record.conflict_state,generation.generation_state,generation.apply_operation_id,"
    "generation.upload_operation_id,work.eligibility_state,"
    "(SELECT COUNT(*) " + recovered_object + "),"
    "(SELECT COUNT(*) FROM local_observation_journal AS entry WHERE " + inspection_entry + "),"
    "(SELECT COUNT(*) FROM local_observation_journal AS entry JOIN operation_dependencies AS dependency "
    "ON dependency.root_key=entry.root_key AND dependency.operation_id=entry.planned_operation_id "
    "AND dependency.depends_on_operation_id=generation.apply_operation_id WHERE " + inspection_entry + "),"
    "(SELECT COUNT(*) FROM local_observation_journal AS entry JOIN operation_tasks AS plan "
    "ON plan.root_key=entry.root_key AND plan.operation_id=entry.planned_operation_id WHERE " + inspection_entry +
    " AND plan.intent='reconcile_local_observation' "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.draft_intent')='create_file'),"
    "(SELECT COUNT(*) FROM operation_attempts AS apply WHERE apply.root_key=?1 "
    "AND apply.operation_id=generation.apply_operation_id AND apply.attempt_number=0 AND apply.state='runnable'),"
    // A: the apply was never leased, started or finished. Every writer leaves
    // a lease generation of a never-leased attempt NULL.
    "EXISTS(SELECT 1 FROM operation_attempts AS apply WHERE apply.root_key=?1 "
    "AND apply.operation_id=generation.apply_operation_id AND apply.attempt_number=0 AND apply.state='pending' "
    "AND apply.lease_generation IS NULL AND apply.started_unix_ms IS NULL AND apply.finished_unix_ms IS NULL),"
    // B: a synthetic upload was cancelled before it ran.
    "EXISTS(SELECT 1 " + synthetic_uploads + " AND " + cancelled_first_attempt + "),"
    // C: the whole shape of a copy whose upload is pending.
    "record.active_tail_generation=?4 AND generation.upload_operation_id IS record.upload_operation_id "
    "AND EXISTS(SELECT 1 FROM recovery_records AS recovery WHERE recovery.root_key=?1 "
    "AND recovery.operation_id=?2 AND recovery.record_kind='ordinary' AND recovery.resolution_state='durable' "
    "AND recovery.conflict_id=?3 AND recovery.family_generation=?4 AND recovery.operation_revision=?5 "
    "AND recovery.destination_identity=checkpoint.destination_identity "
    "AND recovery.new_local_object_identity=checkpoint.new_local_object_identity) "
    "AND (SELECT COUNT(*) FROM local_objects AS any_object WHERE any_object.root_key=?1 "
    "AND any_object.platform_key=checkpoint.destination_identity)=1 "
    "AND (SELECT COUNT(*) FROM local_observation_journal AS any_entry WHERE any_entry.root_key=?1 "
    "AND any_entry.source='recovery_inspection' "
    "AND any_entry.observed_platform_key=checkpoint.destination_identity)=1 "
    "AND EXISTS(SELECT 1 " + recovered_object +
    " AND EXISTS(SELECT 1 FROM local_observation_journal AS entry WHERE " + inspection_entry +
    " AND entry.local_object_id=object.local_object_id AND entry.sequence=1 "
    "AND entry.planned_operation_id=record.upload_operation_id)) "
    "AND (SELECT COUNT(*) FROM operation_dependencies AS own WHERE own.root_key=?1 "
    "AND own.operation_id=record.upload_operation_id)=1 "
    "AND EXISTS(SELECT 1 FROM operation_dependencies AS own WHERE own.root_key=?1 "
    "AND own.operation_id=record.upload_operation_id AND own.depends_on_operation_id=generation.apply_operation_id) "
    "AND (SELECT COUNT(*) " + synthetic_uploads + ")=1 "
    "AND EXISTS(SELECT 1 " + synthetic_uploads + " AND " + cancelled_first_attempt + ") "
    "FROM preservation_checkpoints AS checkpoint "
    "JOIN conflict_records AS record ON record.root_key=checkpoint.root_key AND record.conflict_id=checkpoint.family_id "
    "JOIN conflict_generations AS generation ON generation.root_key=checkpoint.root_key "
    "AND generation.conflict_id=checkpoint.family_id AND generation.generation=checkpoint.family_generation "
    "JOIN preservation_work_items AS work ON work.root_key=checkpoint.root_key AND work.work_kind='finalization' "
    "AND CAST(work.operation_sort_key AS TEXT)=checkpoint.operation_id "
    "AND work.work_revision=checkpoint.work_revision "
    "WHERE checkpoint.root_key=?1 AND checkpoint.operation_id=?2 AND checkpoint.family_id=?3 "
    "AND checkpoint.family_generation=?4 AND checkpoint.operation_revision=?5 LIMIT 1";

struct DurableCheckpoint {
  std::string root_key;
  std::string operation_id;
  std::string family_id;
  std::int64_t family_generation = 0;
  std::int64_t operation_revision = 0;
  std::optional<sql::Bytes> destination_identity;
  std::optional<std::string> record_kind;
};

sql::Result<DurableCheckpoint> map_durable_checkpoint(const sql::Row& row) {
  DurableCheckpoint c;
  return sql::RowColumns(row)(c.root_key)(c.operation_id)(c.family_id)(c.family_generation)(c.operation_revision)(
             c.destination_identity)(c.record_kind)
      .finish(std::move(c));
}

struct FamilyState {
  std::string conflict_state;
  std::string generation_state;
  std::optional<std::string> apply_operation_id;
  std::optional<std::string> upload_operation_id;
  std::string eligibility_state;
  std::array<std::int64_t, 5> counts{};
  bool apply_untouched = false;    // A
  bool upload_cancelled = false;   // B
  bool upload_pending_shape = false;  // C
};

sql::Result<FamilyState> map_family_state(const sql::Row& row) {
  FamilyState s;
  auto& c = s.counts;
  return sql::RowColumns(row)(s.conflict_state)(s.generation_state)(s.apply_operation_id)(s.upload_operation_id)(
             s.eligibility_state)(c[0])(c[1])(c[2])(c[3])(c[4])(s.apply_untouched)(s.upload_cancelled)(
             s.upload_pending_shape)
      .finish(std::move(s));
}

StoreError refused(std::string detail) {
  auto e = StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema);
  e.detail = "durable preservation checkpoint: " + std::move(detail);
  return e;
}

bool all_counts(const FamilyState& s, std::int64_t n) {
  for (std::int64_t c : s.counts) {
    if (c != n) return false;
  }
  return true;
}

// The two shapes a family may stand in while its copy is durable.
bool accepted(const FamilyState& s) {
  const bool not_taken_over = s.conflict_state == "local_copy_durable" &&
                              s.generation_state == "local_copy_durable" && s.eligibility_state == "eligible" &&
                              all_counts(s, 0) && s.apply_untouched;
  const bool upload_pending = s.conflict_state == "copy_upload_pending" &&
                              s.generation_state == "copy_upload_pending" && s.eligibility_state == "committed" &&
                              all_counts(s, 1) && !s.apply_untouched && s.upload_cancelled &&
                              s.upload_pending_shape;
  return not_taken_over || upload_pending;
}

std::expected<void, StoreError> check_one(sql::Connection& conn, const DurableCheckpoint& c) {
  if (!c.destination_identity || c.destination_identity->size() != 32) return std::unexpected(refused("destination"));
  if (c.record_kind == "recovery_only") {
    auto trace = conn.query_i64(destination_trace_sql, {c.root_key, *c.destination_identity}, sql::Caching::uncached);
    if (!trace) return std::unexpected(store_error_at(StoreOperation::migration, trace.error()));
    if (*trace != 0) return std::unexpected(refused("a recovery-only copy left a trace at its destination"));
    return {};
  }
  if (c.record_kind != "ordinary") return std::unexpected(refused("no ordinary recovery record"));
  auto state = conn.query_single_row(
      family_state_sql.view(),
      {c.root_key, c.operation_id, c.family_id, c.family_generation, c.operation_revision}, map_family_state,
      sql::Caching::uncached);
  if (!state) {
    if (state.error().is_no_rows() || is_malformed_column(state.error())) {
      return std::unexpected(refused("family state unreadable"));
    }
    return std::unexpected(store_error_at(StoreOperation::migration, state.error()));
  }
  if (!accepted(*state)) return std::unexpected(refused("family in neither accepted shape"));
  return {};
}

}  // namespace

std::expected<void, StoreError> validate_durable_preservation_checkpoints(sql::Connection& conn) {
  auto checkpoints = conn.query_rows(durable_checkpoints_sql, {}, map_durable_checkpoint, sql::Caching::uncached);
  if (!checkpoints) {
    if (is_malformed_column(checkpoints.error())) return std::unexpected(refused("checkpoint unreadable"));
    return std::unexpected(store_error_at(StoreOperation::migration, checkpoints.error()));
  }
  for (const DurableCheckpoint& c : *checkpoints) {
    if (auto checked = check_one(conn, c); !checked) return checked;
  }
  return {};
}

}  // namespace velmora::core
