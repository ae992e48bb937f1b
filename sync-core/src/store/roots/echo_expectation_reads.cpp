#include "store/roots/echo_expectation_reads.h"

#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql_text.h"
#include "store/operation_tasks/upload_checksum_rule.h"
#include "store/roots/optional_load_row.h"

namespace velmora::core {

namespace {

// The latest attempt of the attempt's operation.
constexpr sql::ConstText is_latest_attempt =
    " AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=attempt.root_key AND latest.operation_id=attempt.operation_id)";

constexpr auto echoed_create_content_text =
    "SELECT echo.expected_fingerprint,echo.expected_size,echo.authority_generation"
    " FROM mutation_echo_expectations AS echo"
    " LEFT JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=echo.root_key"
    " AND handoff.source_operation_id=echo.operation_id"
    " JOIN operation_attempts AS attempt ON attempt.root_key=echo.root_key"
    " AND attempt.operation_id=CASE WHEN handoff.source_operation_id IS NULL THEN echo.operation_id"
    " ELSE handoff.mutation_operation_id END"
    " JOIN root_authority_state AS authority ON authority.root_key=echo.root_key"
    " WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_create'"
    " AND echo.echo_state='echoed' AND echo.expected_fingerprint IS NOT NULL AND echo.expected_size IS NOT NULL" +
    is_latest_attempt +
    " AND attempt.state='succeeded' AND attempt.attempt_number>0 AND attempt.lease_generation>0"
    " AND authority.active_authority_generation=echo.authority_generation";

constexpr std::string_view create_echo_snapshot_facts_text =
    "SELECT create_echo.expected_fingerprint,create_echo.expected_size,snapshot.checksum,"
    "snapshot.platform_identity_generation,snapshot.platform_key,snapshot.size,snapshot.creation_evidence,"
    "snapshot.journal_id,snapshot.observed_usn,snapshot.snapshot_state"
    " FROM mutation_echo_expectations AS create_echo"
    " JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=create_echo.root_key"
    " AND snapshot.local_object_id=create_echo.local_object_id AND snapshot.sequence=?4"
    " JOIN local_objects AS current ON current.root_key=snapshot.root_key"
    " AND current.local_object_id=snapshot.local_object_id"
    " WHERE create_echo.root_key=?1 AND create_echo.operation_id=?2 AND create_echo.local_object_id=?3"
    " AND create_echo.expected_mutation_kind='file_create' AND create_echo.echo_state='echoed'"
    " AND create_echo.expected_fingerprint IS NOT NULL AND create_echo.expected_size IS NOT NULL"
    " AND snapshot.snapshot_state='stable' AND snapshot.platform_key=current.platform_key"
    " AND snapshot.platform_identity_generation=current.platform_identity_generation"
    " AND snapshot.creation_evidence=current.creation_evidence AND snapshot.size=current.current_size"
    " AND snapshot.journal_id IS current.journal_id AND snapshot.observed_usn IS current.observed_usn";

// The checksum rule speaks of the expectation as `echo`.
constexpr auto echo_snapshot_checksum_text =
    "SELECT snapshot.size,snapshot.checksum,snapshot.platform_identity_generation,snapshot.platform_key,"
    "snapshot.snapshot_state," +
    promised_upload_checksum_sql +
    " FROM stable_content_snapshots AS snapshot JOIN mutation_echo_expectations AS echo"
    " ON echo.root_key=snapshot.root_key AND echo.local_object_id=snapshot.local_object_id"
    " AND echo.sequence=snapshot.sequence"
    " WHERE snapshot.root_key=?1 AND snapshot.local_object_id=?2 AND snapshot.sequence=?3 AND echo.operation_id=?4";

constexpr std::string_view conflicted_create_echo_object_text =
    "SELECT echo.local_object_id FROM mutation_echo_expectations AS echo"
    " JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=echo.root_key"
    " AND handoff.source_operation_id=echo.operation_id"
    " JOIN operation_attempts AS target ON target.root_key=handoff.root_key"
    " AND target.operation_id=handoff.mutation_operation_id"
    " JOIN local_observation_journal AS journal ON journal.root_key=echo.root_key"
    " AND journal.local_object_id=echo.local_object_id AND journal.sequence=echo.sequence"
    " AND journal.planned_operation_id=echo.operation_id"
    " WHERE echo.root_key=?1 AND echo.expected_mutation_kind IN ('file_create','folder_create')"
    " AND echo.expected_item_id IS NULL AND echo.expected_revision IS NULL AND echo.echo_state='conflicted'"
    " AND echo.authoritative_echo_revision=?2 AND target.state='blocked'"
    " AND target.failure_category='reconcile_mutation' AND journal.status='blocked' AND echo.sequence=?3"
    " AND echo.expected_parent_item_id=json_extract(?4,'$.parent_item_id')"
    " AND json_extract(echo.expected_placement,'$.component')=?5"
    " AND json_extract(echo.expected_placement,'$.collision_key')=?6";

// An attempt numbered 0 is the only one its operation has.
constexpr std::string_view untouched_handoff_target_text =
    "SELECT handoff.mutation_operation_id FROM mutation_echo_handoffs AS handoff"
    " JOIN mutation_echo_expectations AS expectation ON expectation.root_key=handoff.root_key"
    " AND expectation.operation_id=handoff.source_operation_id"
    " JOIN operation_attempts AS source_attempt ON source_attempt.root_key=handoff.root_key"
    " AND source_attempt.operation_id=handoff.source_operation_id"
    " JOIN operation_attempts AS target_attempt ON target_attempt.root_key=handoff.root_key"
    " AND target_attempt.operation_id=handoff.mutation_operation_id"
    " WHERE handoff.root_key=?1 AND handoff.source_operation_id=?2 AND handoff.authority_generation=?3"
    " AND expectation.authority_generation=handoff.authority_generation"
    " AND expectation.response_state='pending' AND expectation.scan_state='pending'"
    " AND expectation.echo_state='pending' AND expectation.authoritative_echo_revision IS NULL"
    " AND source_attempt.attempt_number=0 AND source_attempt.state='succeeded'"
    " AND source_attempt.lease_generation IS NULL AND source_attempt.started_unix_ms IS NULL"
    " AND source_attempt.finished_unix_ms=0 AND source_attempt.retry_count=0 AND source_attempt.checkpoint_revision=0"
    " AND NOT EXISTS(SELECT 1 FROM operation_attempts AS other WHERE other.root_key=handoff.root_key"
    " AND other.operation_id=handoff.source_operation_id AND other.attempt_number<>0)"
    " AND target_attempt.attempt_number=0 AND target_attempt.state IN ('pending','runnable')"
    " AND target_attempt.lease_generation IS NULL AND target_attempt.started_unix_ms IS NULL"
    " AND target_attempt.finished_unix_ms IS NULL AND target_attempt.retry_count=0"
    " AND target_attempt.checkpoint_revision=0"
    " AND NOT EXISTS(SELECT 1 FROM operation_attempts AS other WHERE other.root_key=handoff.root_key"
    " AND other.operation_id=handoff.mutation_operation_id AND other.attempt_number<>0)"
    " AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS receipt WHERE receipt.root_key=handoff.root_key"
    " AND receipt.operation_id=handoff.mutation_operation_id)"
    " AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS progress WHERE progress.root_key=handoff.root_key"
    " AND progress.operation_id=handoff.mutation_operation_id)";

sql::Result<EchoedCreateContent> read_echoed_create_content(const sql::Row& row) {
  EchoedCreateContent r;
  return sql::RowColumns(row)(r.expected_fingerprint)(r.expected_size)(r.authority_generation).finish(std::move(r));
}

sql::Result<EchoSnapshotChecksum> read_echo_snapshot_checksum(const sql::Row& row) {
  EchoSnapshotChecksum r;
  return sql::RowColumns(row)(r.size)(r.checksum)(r.platform_identity_generation)(r.platform_key)(r.snapshot_state)(
             r.expected_content_fingerprint)
      .finish(std::move(r));
}

}  // namespace

namespace echo_read_sql {
const std::string_view load_echoed_create_content = echoed_create_content_text;
const std::string_view load_create_echo_snapshot_facts = create_echo_snapshot_facts_text;
const std::string_view load_echo_snapshot_checksum = echo_snapshot_checksum_text;
const std::string_view find_conflicted_create_echo_object = conflicted_create_echo_object_text;
const std::string_view find_untouched_handoff_target = untouched_handoff_target_text;
}  // namespace echo_read_sql

std::expected<std::optional<EchoedCreateContent>, StoreError> load_echoed_create_content(
    StateStore& store, const RootKey& root_key, std::string_view operation_id) {
  return optional_load_row(store.connection().query_single_row(echo_read_sql::load_echoed_create_content,
                                                     {root_key.view(), operation_id}, &read_echoed_create_content,
                                                     sql::Caching::uncached));
}

std::expected<std::optional<CreateEchoSnapshotFacts>, StoreError> load_create_echo_snapshot_facts(
    StateStore& store, const RootKey& root_key, std::string_view operation_id, const LocalObjectId& local_object_id,
    std::int64_t snapshot_sequence) {
  return optional_load_row(store.connection().query_single_row(
      echo_read_sql::load_create_echo_snapshot_facts,
      {root_key.view(), operation_id, local_object_id.bytes(), snapshot_sequence}, &map_create_echo_snapshot_row,
      sql::Caching::uncached));
}

std::expected<std::optional<EchoSnapshotChecksum>, StoreError> load_echo_snapshot_checksum(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id, std::int64_t sequence,
    std::string_view operation_id) {
  return optional_load_row(store.connection().query_single_row(
      echo_read_sql::load_echo_snapshot_checksum,
      {root_key.view(), local_object_id.bytes(), sequence, operation_id}, &read_echo_snapshot_checksum,
      sql::Caching::uncached));
}

std::expected<std::optional<sql::Bytes>, StoreError> find_conflicted_create_echo_object(
    StateStore& store, const RootKey& root_key, const ConflictedCreateEcho& echo) {
  return optional_load_row(store.connection().query_single_row(
      echo_read_sql::find_conflicted_create_echo_object,
      {root_key.view(), echo.authoritative_echo_revision, echo.sequence, echo.parent_json, echo.component,
       echo.collision_key},
      [](const sql::Row& row) { return row.blob(0); }, sql::Caching::uncached));
}

std::expected<std::optional<std::string>, StoreError> find_untouched_handoff_target(
    StateStore& store, const RootKey& root_key, std::string_view source_operation_id,
    std::int64_t authority_generation) {
  return optional_load_row(store.connection().query_single_row(
      echo_read_sql::find_untouched_handoff_target,
      {root_key.view(), source_operation_id, authority_generation}, [](const sql::Row& row) { return row.text(0); },
      sql::Caching::uncached));
}

}  // namespace velmora::core
