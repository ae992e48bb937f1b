#include "store/operation_store/journal_upload_companions.h"

#include <algorithm>
#include <optional>

#include "model/operation/upload_digests.h"
#include "store/operation_store/journal_error.h"
#include "store/db/row_columns.h"
#include "store/echo/newer_save_predecessor.h"
#include "store/roots/root_reads.h"

namespace velmora::core {
namespace {

constexpr std::string_view source_placement_sql =
    "SELECT current_placement FROM local_objects WHERE root_key=?1 AND local_object_id=?2 "
    "AND lifecycle='present' AND dirty_state='dirty' AND local_change_sequence=?3 AND current_size=?4 "
    "AND current_modified_100ns=?5 AND creation_evidence=?6 AND observed_usn IS ?7 "
    "AND CASE WHEN ?8 THEN linked_item_id IS NULL AND linked_scope_id IS NULL ELSE linked_item_id=?9 END";

// The unlinked create still waits on its observation, and is itself the
// stored unlinked upload of the active authority.
constexpr std::string_view unlinked_source_sql =
    "SELECT EXISTS(SELECT 1 FROM local_observation_journal WHERE root_key=?1 AND local_object_id=?2 "
    "AND sequence=?3 AND status IN ('pending','coalesced') AND planned_operation_id IS NULL "
    "AND kind IN ('created','metadata_modified','content_modified')) "
    "AND EXISTS(SELECT 1 FROM operation_tasks WHERE root_key=?1 AND operation_id=?4 AND intent='upload_content' "
    "AND executor_family='transfer' AND json_extract(payload,'$.payload.UploadContent.unlinked_file_create')=1) "
    "AND EXISTS(SELECT 1 FROM root_authority_state WHERE root_key=?1 AND active_authority_generation=?5)";

// ?4 source operation, ?5 target operation, ?6 echoed revision, ?7 expected
// item, ?8..?11 the base facts the object must still carry.
constexpr std::string_view followup_source_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo "
    "JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=echo.root_key "
    "AND handoff.source_operation_id=echo.operation_id AND handoff.mutation_operation_id=?5 "
    "JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=?2 "
    "JOIN local_observation_journal AS entry ON entry.root_key=echo.root_key AND entry.local_object_id=?2 "
    "AND entry.sequence=?3 "
    "WHERE echo.root_key=?1 AND echo.operation_id=?4 AND echo.expected_mutation_kind IN ('rename','move') "
    "AND echo.echo_state='echoed' AND echo.authoritative_echo_revision=?6 AND echo.local_object_id=?2 "
    "AND echo.expected_item_id=?7 "
    "AND (SELECT attempt.state FROM operation_attempts AS attempt WHERE attempt.root_key=?1 "
    "AND attempt.operation_id=?5 ORDER BY attempt.attempt_number DESC LIMIT 1)='succeeded' "
    "AND ((entry.planned_operation_id=echo.operation_id AND entry.status='settled' "
    "AND EXISTS(SELECT 1 FROM operation_tasks AS plan WHERE plan.root_key=?1 AND plan.operation_id=echo.operation_id "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.content_followup')=1)) "
    "OR entry.sequence>echo.sequence) "
    "AND object.base_remote_revision=?8 AND object.base_content_version=?9 AND object.base_fingerprint=?10 "
    "AND object.base_content_size=?11)";

constexpr std::string_view planned_operation_sql =
    "SELECT planned_operation_id FROM local_observation_journal WHERE root_key=?1 AND local_object_id=?2 "
    "AND sequence=?3";

// The observation was planned by an update plan of a file under the active
// authority whose attempt 0 has not run.
constexpr std::string_view update_plan_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks AS plan JOIN operation_attempts AS attempt "
    "ON attempt.root_key=plan.root_key AND attempt.operation_id=plan.operation_id AND attempt.attempt_number=0 "
    "WHERE plan.root_key=?1 AND plan.operation_id=?2 AND plan.intent='reconcile_local_observation' "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.draft_intent')='update_content' "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.object_kind')='file' "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.source_authority_generation')=?3 "
    "AND attempt.lease_generation IS NULL AND attempt.started_unix_ms IS NULL AND attempt.retry_count=0 "
    "AND attempt.checkpoint_revision=0 "
    "AND ((attempt.state IN ('pending','runnable') AND attempt.finished_unix_ms IS NULL) "
    "OR (?4 AND attempt.state='succeeded' AND attempt.finished_unix_ms=0)))";

constexpr std::string_view insert_snapshot_sql =
    "INSERT INTO stable_content_snapshots (root_key, local_object_id, sequence, platform_key, "
    "platform_identity_generation, size, checksum_algorithm, checksum, creation_evidence, modified_100ns, "
    "journal_id, observed_usn, snapshot_state, multipart_part_size, multipart_part_count, captured_unix_ms) "
    "SELECT ?1, ?2, ?3, platform_key, platform_identity_generation, ?4, 'md5', ?5, ?6, ?7, journal_id, ?8, "
    "'stable', ?9, ?10, 0 FROM local_objects WHERE root_key=?1 AND local_object_id=?2";

// The stable snapshot an earlier upload of the same save recorded, still the
// object's current journal.
constexpr std::string_view recorded_snapshot_sql =
    "SELECT EXISTS(SELECT 1 FROM stable_content_snapshots AS snap JOIN local_objects AS object "
    "ON object.root_key=snap.root_key AND object.local_object_id=snap.local_object_id "
    "WHERE snap.root_key=?1 AND snap.local_object_id=?2 AND snap.sequence=?3 AND snap.snapshot_state='stable' "
    "AND snap.platform_key=?4 AND snap.platform_identity_generation=?5 AND snap.size=?6 AND snap.checksum=?7 "
    "AND snap.creation_evidence=?8 AND snap.modified_100ns=?9 AND snap.journal_id IS object.journal_id "
    "AND snap.observed_usn IS ?10)";

constexpr std::string_view insert_expectation_sql =
    "INSERT INTO mutation_echo_expectations (root_key, authority_generation, operation_id, client_mutation_id, "
    "local_object_id, sequence, expected_mutation_kind, expected_item_kind, expected_item_id, "
    "expected_parent_item_id, expected_revision, expected_fingerprint, expected_size, expected_placement, "
    "response_state, scan_state, echo_state, authoritative_echo_revision, created_unix_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'file', ?8, ?9, ?10, ?11, ?12, ?13, 'pending', 'pending', 'pending', "
    "NULL, 0)";

class Companions {
 public:
  Companions(StateStore& store, const RootKey& root, const OperationId& operation, const UploadContentPayloadV1& u,
             std::span<const std::string> dependencies)
      : store_(store), conn_(store.connection()), root_key_(root), root_(root.view()), operation_(operation.view()), u_(u),
        object_(u.snapshot_provenance.local_object_id.view()), dependencies_(dependencies) {}

  std::expected<void, StoreError> write() {
    auto authority = active_authority();
    if (!authority) return std::unexpected(std::move(authority.error()));
    authority_ = *authority;
    if (!numbers_fit()) return journal_refusal(journal_invalid_operation, "upload number out of range");
    if (u_.newer_save_predecessor) {
      auto followed = follow_predecessor();
      if (!followed) return followed;
    }
    auto placement = source_placement();
    if (!placement) return std::unexpected(std::move(placement.error()));
    auto proven = prove_source();
    if (!proven) return std::unexpected(std::move(proven.error()));
    if (!*proven) return journal_refusal(journal_invalid_transition, "upload source is no longer proven");
    auto snapshot = snapshot_present_ ? check_recorded_snapshot() : insert_snapshot();
    if (!snapshot) return snapshot;
    return insert_expectation(*placement);
  }

 private:
  // The save this upload continues must be the one the lineage walk finds;
  // a stale save of the same sequence already recorded this version's snapshot.
  std::expected<void, StoreError> follow_predecessor() {
    if (!sql::fits_integer(u_.expected_revision)) {
      return journal_refusal(journal_invalid_operation, "expected revision out of range");
    }
    auto found = find_newer_save_predecessor_before_revision(
        store_, root_key_, u_.snapshot_provenance.local_object_id, sequence(),
        static_cast<std::int64_t>(u_.expected_revision));
    if (!found) return journal_refusal(journal_invalid_stored_data, "newer-save predecessor lookup failed");
    if (found->operation_id != u_.newer_save_predecessor) {
      return journal_refusal(journal_invalid_transition, "newer-save predecessor is not the one named");
    }
    snapshot_present_ = found->same_sequence;
    return {};
  }

  std::expected<void, StoreError> check_recorded_snapshot() {
    const auto& p = u_.snapshot_provenance;
    if (!sql::fits_integer(p.platform_identity_generation)) {
      return journal_refusal(journal_invalid_operation, "identity generation out of range");
    }
    auto found = exists(recorded_snapshot_sql,
                        {root_, object_, sequence(), sql::blob(p.platform_key.view()), p.platform_identity_generation,
                         u_.snapshot_size, u_.snapshot_md5, u_.creation_evidence, u_.modified_100ns, u_.observed_usn});
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return journal_refusal(journal_invalid_transition, "stable snapshot of this save is missing");
    return {};
  }

  std::expected<std::int64_t, StoreError> active_authority() {
    auto row = sql::optional_row(read_active_authority_generation(conn_, root_));
    if (!row) return journal_failure(stage_read, row.error());
    if (!*row || !**row || ***row < 1) return journal_refusal(journal_invalid_transition, "root has no active authority");
    return ***row;
  }

  bool numbers_fit() const {
    const auto& p = u_.snapshot_provenance;
    return sql::fits_integer(p.sequence) && sql::fits_integer(u_.snapshot_size) &&
           sql::fits_integer(u_.creation_evidence) && sql::fits_integer(u_.modified_100ns) &&
           (!u_.observed_usn || sql::fits_integer(*u_.observed_usn));
  }

  std::expected<std::string, StoreError> source_placement() {
    auto row = sql::optional_row(conn_.query_single_row(
        source_placement_sql,
        {root_, object_, sequence(), u_.snapshot_size, u_.modified_100ns, u_.creation_evidence, u_.observed_usn,
         u_.unlinked_file_create, u_.expected_item_id},
        [](const sql::Row& r) { return r.opt_text(0); }));
    if (!row) return journal_failure(stage_read, row.error());
    if (!*row || !**row) return journal_refusal(journal_invalid_transition, "upload source object changed");
    return std::move(***row);
  }

  std::expected<bool, StoreError> prove_source() {
    if (u_.unlinked_file_create) {
      if (!u_.expected_item_id.empty() || u_.expected_parent_item_id.empty() || u_.expected_revision != 0) {
        return false;
      }
      return exists(unlinked_source_sql, {root_, object_, sequence(), operation_, authority_});
    }
    if (const auto& f = u_.namespace_content_followup) {
      if (!sql::fits_integer(f->echoed_revision) || !sql::fits_integer(f->base_revision) ||
          !sql::fits_integer(f->base_content_version) || !sql::fits_integer(f->base_size)) {
        return journal_refusal(journal_invalid_operation, "follow-up number out of range");
      }
      return exists(followup_source_sql,
                    {root_, object_, sequence(), f->namespace_source_operation_id, f->namespace_target_operation_id,
                     f->echoed_revision, u_.expected_item_id, f->base_revision, f->base_content_version,
                     f->base_fingerprint, f->base_size});
    }
    auto planned = sql::optional_row(conn_.query_single_row(planned_operation_sql, {root_, object_, sequence()},
                                                            [](const sql::Row& r) { return r.opt_text(0); }));
    if (!planned) return journal_failure(stage_read, planned.error());
    if (!*planned || !**planned) return false;
    const std::string& plan = ***planned;
    if (plan == operation_) return true;
    if (std::find(dependencies_.begin(), dependencies_.end(), plan) == dependencies_.end()) return false;
    return exists(update_plan_sql, {root_, plan, authority_, snapshot_present_});
  }

  std::expected<bool, StoreError> exists(std::string_view statement, sql::Params params) {
    auto found = conn_.query_i64(statement, params);
    if (!found) return journal_failure(stage_read, found.error());
    return *found != 0;
  }

  std::expected<void, StoreError> insert_snapshot() {
    std::optional<std::int64_t> part_size;
    std::optional<std::int64_t> part_count;
    if (u_.snapshot_size >= multipart_threshold_bytes) {
      part_size = static_cast<std::int64_t>(multipart_part_bytes);
      part_count = static_cast<std::int64_t>((u_.snapshot_size + multipart_part_bytes - 1) / multipart_part_bytes);
    }
    auto inserted = conn_.execute(insert_snapshot_sql,
                                  {root_, object_, sequence(), u_.snapshot_size, u_.snapshot_md5,
                                   u_.creation_evidence, u_.modified_100ns, u_.observed_usn, part_size, part_count});
    if (!inserted) return journal_failure(stage_write_checkpoint, inserted.error());
    if (*inserted != 1) return journal_refusal(journal_invalid_transition, "upload source object vanished");
    return {};
  }

  std::expected<void, StoreError> insert_expectation(const std::string& placement) {
    const bool create = u_.unlinked_file_create;
    if (!create && !sql::fits_integer(u_.expected_revision)) {
      return journal_refusal(journal_invalid_operation, "expected revision out of range");
    }
    const std::optional<std::string_view> item =
        create ? std::nullopt : std::optional<std::string_view>(u_.expected_item_id);
    const std::optional<std::uint64_t> revision = create ? std::nullopt : std::optional(u_.expected_revision);
    auto inserted = conn_.execute(
        insert_expectation_sql,
        {root_, authority_, operation_, u_.client_mutation_id, object_, sequence(),
         create ? "file_create" : "file_update", item, u_.expected_parent_item_id, revision,
         upload_checksum_text(u_), u_.snapshot_size, placement});
    if (!inserted) return journal_failure(stage_write_receipt, inserted.error());
    return {};
  }

  std::int64_t sequence() const { return static_cast<std::int64_t>(u_.snapshot_provenance.sequence); }

  StateStore& store_;
  sql::Connection& conn_;
  const RootKey& root_key_;
  std::string_view root_;
  std::string_view operation_;
  const UploadContentPayloadV1& u_;
  std::span<const std::uint8_t> object_;
  std::span<const std::string> dependencies_;
  std::int64_t authority_ = 0;
  bool snapshot_present_ = false;  // set only by a proven newer-save predecessor
};

}  // namespace

std::expected<void, StoreError> write_upload_companions(StateStore& store, const RootKey& root_key,
                                                        const OperationId& operation_id,
                                                        const UploadContentPayloadV1& upload,
                                                        std::span<const std::string> dependencies) {
  return Companions(store, root_key, operation_id, upload, dependencies).write();
}

}  // namespace velmora::core
