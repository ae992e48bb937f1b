#include "store/reservations/superseded_chain_checks.h"

#include "store/db/sql.h"

namespace velmora::core {

namespace {

constexpr std::string_view first_attempt_untouched_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts AS first WHERE first.root_key=?1 AND first.operation_id=?2"
    " AND first.attempt_number=0 AND first.state IN ('pending','runnable','cancelled')"
    " AND first.lease_generation IS NULL AND first.started_unix_ms IS NULL AND first.finished_unix_ms IS NULL"
    " AND first.retry_count=0 AND first.checkpoint_revision=0"
    " AND (first.failure_category IS NULL OR first.failure_category='local_mutation_superseded')"
    " AND NOT EXISTS(SELECT 1 FROM operation_attempts AS later WHERE later.root_key=?1 AND later.operation_id=?2"
    " AND later.attempt_number>0)"
    " AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS r WHERE r.root_key=?1 AND r.operation_id=?2)"
    " AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS t WHERE t.root_key=?1 AND t.operation_id=?2))";

// ?1 root, ?2 the echo's operation, ?3 object, ?4 sequence, ?5 platform
// key, ?6 identity generation, ?7 size, ?8 MD5, ?9 creation evidence, ?10
// modification time, ?11 USN, ?12 item, ?13 parent, ?14 revision, ?15
// client mutation id, ?16 authority generation.
constexpr std::string_view snapshot_still_matches_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo"
    " JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=echo.root_key"
    " AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence"
    " JOIN local_observation_journal AS entry ON entry.root_key=echo.root_key"
    " AND entry.local_object_id=echo.local_object_id AND entry.sequence=echo.sequence"
    " WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.local_object_id=?3 AND echo.sequence=?4"
    " AND snapshot.snapshot_state='stable' AND snapshot.checksum_algorithm='md5' AND snapshot.platform_key=?5"
    " AND snapshot.platform_identity_generation=?6 AND snapshot.size=?7 AND snapshot.checksum=?8"
    " AND snapshot.creation_evidence=?9 AND snapshot.modified_100ns=?10 AND snapshot.observed_usn=?11"
    " AND snapshot.observed_usn>0"
    " AND echo.expected_item_id=?12 AND echo.expected_parent_item_id=?13 AND echo.expected_revision=?14"
    " AND echo.client_mutation_id=?15 AND echo.authority_generation=?16 AND echo.expected_size=snapshot.size"
    " AND lower(echo.expected_fingerprint)=lower(hex(snapshot.checksum))"
    " AND entry.observed_platform_key=snapshot.platform_key"
    " AND entry.observed_generation=snapshot.platform_identity_generation"
    " AND entry.observed_creation_evidence=snapshot.creation_evidence"
    " AND entry.observed_journal_id IS snapshot.journal_id AND entry.observed_usn=snapshot.observed_usn"
    " AND entry.observed_size=snapshot.size AND entry.observed_modified_100ns=snapshot.modified_100ns)";

std::optional<std::int64_t> bound(std::optional<std::uint64_t> v) noexcept {
  if (!v || !sql::fits_integer(*v)) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

}  // namespace

std::expected<bool, StoreError> first_attempt_untouched(sql::Connection& conn, std::string_view root_key,
                                                        std::string_view operation_id) {
  auto found = conn.query_i64(first_attempt_untouched_sql, {root_key, operation_id}, sql::Caching::uncached);
  if (!found) return std::unexpected(store_db_failure(StoreOperation::load, found.error()));
  return *found != 0;
}

std::expected<bool, StoreError> upload_snapshot_still_matches(sql::Connection& conn, std::string_view root_key,
                                                              std::string_view operation_id,
                                                              const SupersededUploadFacts& facts) {
  const UploadContentPayloadV1& u = *facts.upload;
  const auto& p = u.snapshot_provenance;
  auto found = conn.query_i64(
      snapshot_still_matches_sql,
      {root_key, operation_id, facts.object.bytes(), bound(p.sequence), p.platform_key.bytes(),
       bound(p.platform_identity_generation), bound(u.snapshot_size), u.snapshot_md5, bound(u.creation_evidence),
       bound(u.modified_100ns), bound(u.observed_usn), u.expected_item_id, u.expected_parent_item_id,
       bound(u.expected_revision), u.client_mutation_id, bound(facts.source_authority_generation)},
      sql::Caching::uncached);
  if (!found) return std::unexpected(store_db_failure(StoreOperation::load, found.error()));
  return *found != 0;
}

}  // namespace velmora::core
