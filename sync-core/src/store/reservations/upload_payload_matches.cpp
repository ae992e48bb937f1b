#include "store/reservations/upload_payload_matches.h"

#include "store/db/sql.h"

namespace velmora::core {

namespace {

// ?1 root, ?2 object, ?3 upload, ?4 sequence, ?5 platform key, ?6 identity
// generation, ?7 size, ?8 MD5, ?9 expected item, ?10 expected parent, ?11
// expected revision, ?12 client mutation id, ?13 creation evidence, ?14
// modification time, ?15 USN (NULL when the payload has none).
constexpr std::string_view snapshot_echo_sql =
    "SELECT EXISTS(SELECT 1 FROM stable_content_snapshots AS snapshot"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=snapshot.root_key"
    " AND echo.local_object_id=snapshot.local_object_id AND echo.sequence=snapshot.sequence"
    " WHERE snapshot.root_key=?1 AND snapshot.local_object_id=?2 AND snapshot.sequence=?4 AND echo.operation_id=?3"
    " AND snapshot.platform_key=?5 AND snapshot.platform_identity_generation=?6 AND snapshot.size=?7"
    " AND snapshot.checksum_algorithm='md5' AND snapshot.checksum=?8 AND snapshot.creation_evidence=?13"
    " AND snapshot.modified_100ns=?14 AND snapshot.observed_usn IS ?15"
    " AND echo.expected_item_id=?9 AND echo.expected_parent_item_id=?10 AND echo.expected_revision=?11"
    " AND echo.client_mutation_id=?12 AND echo.expected_size=?7)";

// ?1 root, ?2 upload, ?3 object, ?4 sequence, ?5 item, ?6 parent, ?7
// revision, ?8 client mutation id, ?9 size, ?10 MD5, ?11 platform key, ?12
// identity generation, ?13 creation evidence, ?14 USN, ?15 modification
// time, ?16 rename operation, ?17 echoed revision, ?18 hand-off target,
// ?19..?21 base revision, content version and fingerprint, ?22 base size.
constexpr std::string_view followup_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks AS upload"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=upload.root_key"
    " AND echo.operation_id=upload.operation_id"
    " JOIN local_objects AS object ON object.root_key=upload.root_key AND object.local_object_id=?3"
    " JOIN local_observation_journal AS entry ON entry.root_key=upload.root_key AND entry.local_object_id=?3"
    " AND entry.sequence=?4"
    " JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=upload.root_key"
    " AND snapshot.local_object_id=?3 AND snapshot.sequence=?4"
    " JOIN mutation_echo_expectations AS rename ON rename.root_key=upload.root_key AND rename.operation_id=?16"
    " JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=upload.root_key"
    " AND handoff.source_operation_id=rename.operation_id"
    " JOIN operation_tasks AS plan ON plan.root_key=upload.root_key AND plan.operation_id=rename.operation_id"
    " JOIN local_observation_journal AS renamed ON renamed.root_key=upload.root_key"
    " AND renamed.local_object_id=rename.local_object_id AND renamed.sequence=rename.sequence"
    " WHERE upload.root_key=?1 AND upload.operation_id=?2 AND upload.intent='upload_content'"
    " AND upload.executor_family='transfer' AND upload.priority='p3_user_mutation'"
    " AND NOT EXISTS(SELECT 1 FROM operation_dependencies AS d WHERE d.root_key=?1 AND d.operation_id=?2)"
    " AND upload.source_event_ids=json_array(entry.event_id)"
    // The upload's own echo, untouched.
    " AND echo.expected_mutation_kind='file_update' AND echo.expected_item_kind='file'"
    " AND echo.local_object_id=?3 AND echo.sequence=?4 AND echo.expected_item_id=?5"
    " AND echo.expected_parent_item_id=?6 AND echo.expected_revision=?7 AND echo.client_mutation_id=?8"
    " AND echo.expected_size=?9 AND lower(echo.expected_fingerprint)=lower(hex(?10))"
    " AND echo.response_state='pending' AND echo.scan_state='pending' AND echo.echo_state='pending'"
    " AND echo.authoritative_echo_revision IS NULL"
    " AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS r WHERE r.root_key=?1 AND r.operation_id=?2)"
    " AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS t WHERE t.root_key=?1 AND t.operation_id=?2)"
    " AND object.kind='file' AND object.platform_key=?11 AND object.platform_identity_generation=?12"
    " AND object.creation_evidence=?13"
    // The content change the upload carries: after the rename and unplanned,
    // or the rename's own settled event.
    " AND entry.source='watcher_scan' AND entry.kind='content_modified'"
    " AND entry.suppression_key IS NULL AND entry.suppression_operation_id IS NULL"
    " AND ((entry.sequence>rename.sequence AND entry.planned_operation_id IS NULL"
    " AND entry.status IN ('pending','coalesced','settled'))"
    " OR (entry.sequence=rename.sequence AND entry.status='settled' AND entry.planned_operation_id=?16))"
    " AND entry.observed_platform_key=?11 AND entry.observed_generation=?12"
    " AND entry.observed_creation_evidence=?13 AND entry.observed_usn=?14 AND entry.observed_size=?9"
    " AND entry.observed_modified_100ns=?15 AND entry.after_placement=rename.expected_placement"
    " AND (entry.before_placement IS NULL OR entry.before_placement=rename.expected_placement)"
    " AND length(entry.observed_journal_id)=8 AND entry.observed_journal_id=object.journal_id"
    " AND snapshot.snapshot_state IN ('stable','superseded') AND snapshot.checksum_algorithm='md5'"
    " AND snapshot.checksum=?10 AND snapshot.size=?9 AND snapshot.platform_key=?11"
    " AND snapshot.platform_identity_generation=?12 AND snapshot.creation_evidence=?13"
    " AND snapshot.observed_usn=?14 AND snapshot.modified_100ns=?15 AND snapshot.journal_id=object.journal_id"
    // The rename it follows: same object and place, answered at the revision
    // the follow-up names, handed to its target, planned on its base.
    " AND rename.local_object_id=?3 AND rename.expected_item_id=?5 AND rename.expected_parent_item_id=?6"
    " AND rename.expected_placement=echo.expected_placement"
    " AND rename.authoritative_echo_revision=?7 AND rename.authoritative_echo_revision=?17"
    " AND handoff.mutation_operation_id=?18"
    " AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.base.revision')=?19"
    " AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.base.content_version')=?20"
    " AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.base.fingerprint')=?21"
    " AND renamed.observed_size=?22)";

std::int64_t stored(std::uint64_t v) noexcept { return static_cast<std::int64_t>(v); }

std::optional<std::int64_t> stored(const std::optional<std::uint64_t>& v) noexcept {
  if (!v) return std::nullopt;
  return stored(*v);
}

}  // namespace

std::optional<std::uint64_t> first_unbindable_upload_number(const UploadContentPayloadV1& upload) noexcept {
  const auto& p = upload.snapshot_provenance;
  std::uint64_t checked[] = {p.sequence, p.platform_identity_generation, upload.expected_revision,
                             upload.creation_evidence, upload.modified_100ns, upload.observed_usn.value_or(0)};
  for (std::uint64_t v : checked) {
    if (!sql::fits_integer(v)) return v;
  }
  if (const auto& f = upload.namespace_content_followup) {
    for (std::uint64_t v : {f->echoed_revision, f->base_revision, f->base_content_version, f->base_size}) {
      if (!sql::fits_integer(v)) return v;
    }
  }
  return std::nullopt;
}

std::expected<bool, StoreError> snapshot_echo_matches_upload_payload(sql::Connection& conn, std::string_view root_key,
                                                                     const LocalObjectId& object,
                                                                     std::string_view upload_operation_id,
                                                                     std::int64_t sequence,
                                                                     std::int64_t identity_generation,
                                                                     const UploadContentPayloadV1& upload) {
  if (!sql::fits_integer(upload.snapshot_size)) return false;
  auto found = conn.query_i64(
      snapshot_echo_sql,
      {root_key, object.bytes(), upload_operation_id, sequence, upload.snapshot_provenance.platform_key.bytes(),
       identity_generation, stored(upload.snapshot_size), upload.snapshot_md5, upload.expected_item_id,
       upload.expected_parent_item_id, stored(upload.expected_revision), upload.client_mutation_id,
       stored(upload.creation_evidence), stored(upload.modified_100ns), stored(upload.observed_usn)},
      sql::Caching::uncached);
  if (!found) return std::unexpected(store_db_failure(StoreOperation::load, found.error()));
  return *found != 0;
}

std::expected<bool, StoreError> namespace_followup_upload_matches(sql::Connection& conn, std::string_view root_key,
                                                                  std::string_view upload_operation_id,
                                                                  const UploadContentPayloadV1& upload) {
  const auto& followup = upload.namespace_content_followup;
  if (!followup || !sql::fits_integer(upload.snapshot_size)) return false;
  const auto& p = upload.snapshot_provenance;
  auto found = conn.query_i64(
      followup_sql,
      {root_key,
       upload_operation_id,
       p.local_object_id.bytes(),
       stored(p.sequence),
       upload.expected_item_id,
       upload.expected_parent_item_id,
       stored(upload.expected_revision),
       upload.client_mutation_id,
       stored(upload.snapshot_size),
       upload.snapshot_md5,
       p.platform_key.bytes(),
       stored(p.platform_identity_generation),
       stored(upload.creation_evidence),
       stored(upload.observed_usn),
       stored(upload.modified_100ns),
       followup->namespace_source_operation_id,
       stored(followup->echoed_revision),
       followup->namespace_target_operation_id,
       stored(followup->base_revision),
       stored(followup->base_content_version),
       followup->base_fingerprint,
       stored(followup->base_size)},
      sql::Caching::uncached);
  if (!found) return std::unexpected(store_db_failure(StoreOperation::load, found.error()));
  return *found != 0;
}

}  // namespace velmora::core
