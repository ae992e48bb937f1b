#include "store/echo/echo_lookups.h"

#include "store/db/store_predicate.h"

namespace velmora::core {

namespace {

constexpr std::string_view echo_in_active_generation_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations echo JOIN root_authority_state authority USING(root_key) "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 "
    "AND echo.authority_generation=authority.active_authority_generation)";
constexpr std::string_view namespace_echo_expected_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=?1 AND echo.operation_id=?2 "
    "AND echo.expected_mutation_kind IN ('rename','move'))";
constexpr std::string_view file_create_echo_expected_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=?1 AND echo.operation_id=?2 "
    "AND echo.expected_mutation_kind='file_create')";
// One keyed row: no expectation yields none.
constexpr std::string_view echo_is_file_create_sql =
    "SELECT expected_mutation_kind='file_create' FROM mutation_echo_expectations WHERE root_key=?1 AND operation_id=?2";
constexpr std::string_view echo_sequence_matches_with_older_revision_sql =
    "SELECT sequence=?3 AND expected_revision<?4 FROM mutation_echo_expectations WHERE root_key=?1 AND operation_id=?2";
constexpr std::string_view earlier_file_update_echo_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations WHERE root_key=?1 AND local_object_id=?2 AND sequence<?3 "
    "AND expected_mutation_kind='file_update')";
constexpr std::string_view pending_file_update_echo_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations echo JOIN root_authority_state authority USING(root_key) "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update' "
    "AND echo.authority_generation=authority.active_authority_generation AND echo.response_state='pending' "
    "AND echo.echo_state IN ('pending','echoed'))";
constexpr std::string_view earlier_pending_create_echo_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo JOIN root_authority_state AS authority "
    "ON authority.root_key=echo.root_key AND authority.active_authority_generation=echo.authority_generation "
    "WHERE echo.root_key=?1 AND echo.local_object_id=?2 AND echo.echo_state='pending' "
    "AND echo.expected_mutation_kind IN ('file_create','folder_create') "
    "AND echo.sequence < (SELECT MIN(journal.sequence) FROM local_observation_journal AS journal "
    "WHERE journal.root_key=?1 AND journal.event_id IN (SELECT value FROM json_each(?3))))";
constexpr std::string_view file_update_echo_acknowledged_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo JOIN native_echo_acknowledgements AS ack "
    "ON ack.root_key=echo.root_key AND ack.operation_id=echo.operation_id "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update' "
    "AND ack.ack_state='acknowledged' AND ack.ack_usn>0)";
// The transfer finished: a committed checkpoint covers the snapshot's size.
constexpr std::string_view echoed_update_awaits_reconcile_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations echo "
    "JOIN stable_content_snapshots snapshot USING(root_key,local_object_id,sequence) "
    "JOIN operation_attempts attempt USING(root_key,operation_id) "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update' "
    "AND echo.echo_state='echoed' AND echo.authoritative_echo_revision>echo.expected_revision "
    "AND attempt.attempt_number=(SELECT MAX(a.attempt_number) FROM operation_attempts a "
    "WHERE a.root_key=attempt.root_key AND a.operation_id=attempt.operation_id) "
    "AND attempt.state='blocked' AND attempt.failure_category='reconcile_mutation' AND attempt.checkpoint_revision=1 "
    "AND EXISTS(SELECT 1 FROM transfer_checkpoints cp WHERE cp.root_key=echo.root_key "
    "AND cp.operation_id=echo.operation_id AND cp.committed=1 AND cp.logical_bytes=snapshot.size))";
constexpr std::string_view running_upload_echo_untouched_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations echo JOIN root_authority_state authority USING(root_key) "
    "JOIN local_objects object USING(root_key,local_object_id) "
    "JOIN operation_attempts attempt ON attempt.root_key=echo.root_key AND attempt.operation_id=echo.operation_id "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 "
    "AND echo.authority_generation=authority.active_authority_generation "
    "AND object.lifecycle='present' AND object.dirty_state='dirty' AND object.local_change_sequence=echo.sequence "
    "AND echo.response_state='pending' AND echo.scan_state='pending' AND echo.echo_state='pending' "
    "AND attempt.attempt_number=?3 AND attempt.checkpoint_revision=0 AND attempt.state='running' "
    "AND NOT EXISTS(SELECT 1 FROM mutation_receipts receipt WHERE receipt.root_key=echo.root_key "
    "AND receipt.operation_id=echo.operation_id) "
    "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints checkpoint WHERE checkpoint.root_key=echo.root_key "
    "AND checkpoint.operation_id=echo.operation_id))";

constexpr std::string_view file_update_echo_confirmed_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=?1 AND echo.operation_id=?2 "
    "AND echo.local_object_id=?3 AND echo.sequence=?4 AND echo.expected_mutation_kind='file_update' "
    "AND echo.expected_item_id=?5 AND echo.expected_revision=?6 AND echo.expected_size=?7 "
    "AND lower(echo.expected_fingerprint)=?8 AND echo.client_mutation_id=?9 AND echo.echo_state='echoed' "
    "AND echo.response_state='responded' AND echo.authoritative_echo_revision>0)";
constexpr std::string_view superseded_snapshot_of_echo_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM stable_content_snapshots snapshot JOIN mutation_echo_expectations echo "
    "ON echo.root_key=snapshot.root_key AND echo.local_object_id=snapshot.local_object_id "
    "AND echo.sequence=snapshot.sequence "
    "WHERE snapshot.root_key=?1 AND snapshot.local_object_id=?2 AND snapshot.sequence=?3 "
    "AND snapshot.platform_key=?4 AND snapshot.platform_identity_generation=?5 AND snapshot.size=?6 "
    "AND snapshot.checksum=?7 AND snapshot.snapshot_state='superseded' AND echo.operation_id=?8 "
    "AND echo.authority_generation=?9)";
constexpr std::string_view stable_snapshot_matches_sql =
    "SELECT EXISTS(SELECT 1 FROM stable_content_snapshots snapshot JOIN local_objects object "
    "USING(root_key,local_object_id) "
    "WHERE snapshot.root_key=?1 AND snapshot.local_object_id=?2 AND snapshot.sequence=?3 "
    "AND snapshot.snapshot_state='stable' AND snapshot.platform_key=?4 AND snapshot.platform_identity_generation=?5 "
    "AND snapshot.size=?6 AND snapshot.checksum=?7 AND snapshot.creation_evidence=?8 "
    "AND snapshot.modified_100ns=?9 AND snapshot.journal_id=object.journal_id AND snapshot.observed_usn IS ?10)";
constexpr std::string_view md5_snapshot_matches_echo_sql =
    "SELECT EXISTS(SELECT 1 FROM stable_content_snapshots snapshot "
    "JOIN local_observation_journal journal USING(root_key,local_object_id,sequence) "
    "JOIN mutation_echo_expectations echo ON echo.root_key=snapshot.root_key "
    "AND echo.local_object_id=snapshot.local_object_id AND echo.sequence=snapshot.sequence "
    "WHERE snapshot.root_key=?1 AND snapshot.local_object_id=?2 AND snapshot.sequence=?3 "
    "AND snapshot.platform_key=?4 AND snapshot.platform_identity_generation=?5 "
    "AND snapshot.size=?6 AND snapshot.checksum_algorithm='md5' AND snapshot.checksum=?7 "
    "AND snapshot.creation_evidence=?8 AND snapshot.modified_100ns=?9 "
    "AND snapshot.observed_usn IS ?10 AND snapshot.journal_id IS journal.observed_journal_id "
    "AND echo.operation_id=?11 AND lower(echo.expected_fingerprint)=?12)";

}  // namespace

std::expected<bool, StoreError> echo_in_active_generation_exists(StateStore& store, const RootKey& root_key,
                                                                 std::string_view operation_id) {
  return ask_store_predicate(store, echo_in_active_generation_exists_sql, {root_key.view(), operation_id});
}

std::expected<bool, StoreError> namespace_echo_expected(StateStore& store, const RootKey& root_key,
                                                        std::string_view operation_id) {
  return ask_store_predicate(store, namespace_echo_expected_sql, {root_key.view(), operation_id});
}

std::expected<bool, StoreError> file_create_echo_expected(StateStore& store, const RootKey& root_key,
                                                          std::string_view operation_id) {
  return ask_store_predicate(store, file_create_echo_expected_sql, {root_key.view(), operation_id});
}

std::expected<bool, StoreError> echo_is_file_create(StateStore& store, const RootKey& root_key,
                                                    std::string_view operation_id) {
  return ask_store_predicate(store, echo_is_file_create_sql, {root_key.view(), operation_id});
}

std::expected<bool, StoreError> echo_sequence_matches_with_older_revision(StateStore& store, const RootKey& root_key,
                                                                          std::string_view operation_id,
                                                                          std::int64_t sequence,
                                                                          std::int64_t revision) {
  return ask_store_predicate(store, echo_sequence_matches_with_older_revision_sql,
                             {root_key.view(), operation_id, sequence, revision});
}

std::expected<bool, StoreError> earlier_file_update_echo_exists(StateStore& store, const RootKey& root_key,
                                                                const LocalObjectId& local_object_id,
                                                                std::int64_t sequence) {
  return ask_store_predicate(store, earlier_file_update_echo_exists_sql,
                             {root_key.view(), local_object_id.bytes(), sequence});
}

std::expected<bool, StoreError> pending_file_update_echo_exists(StateStore& store, const RootKey& root_key,
                                                                std::string_view operation_id) {
  return ask_store_predicate(store, pending_file_update_echo_exists_sql, {root_key.view(), operation_id});
}

std::expected<bool, StoreError> earlier_pending_create_echo_exists(StateStore& store, const RootKey& root_key,
                                                                   const LocalObjectId& local_object_id,
                                                                   std::string_view event_ids_json) {
  return ask_store_predicate(store, earlier_pending_create_echo_exists_sql,
                             {root_key.view(), local_object_id.bytes(), event_ids_json});
}

std::expected<bool, StoreError> file_update_echo_acknowledged(StateStore& store, const RootKey& root_key,
                                                              std::string_view operation_id) {
  return ask_store_predicate(store, file_update_echo_acknowledged_sql, {root_key.view(), operation_id});
}

std::expected<bool, StoreError> echoed_update_awaits_reconcile(StateStore& store, const RootKey& root_key,
                                                               std::string_view operation_id) {
  return ask_store_predicate(store, echoed_update_awaits_reconcile_sql, {root_key.view(), operation_id});
}

std::expected<bool, StoreError> running_upload_echo_untouched(StateStore& store, const RootKey& root_key,
                                                              std::string_view operation_id,
                                                              std::int64_t attempt_number) {
  return ask_store_predicate(store, running_upload_echo_untouched_sql, {root_key.view(), operation_id, attempt_number});
}

std::expected<bool, StoreError> file_update_echo_confirmed(StateStore& store, const RootKey& root_key,
                                                           std::string_view operation_id,
                                                           const FileUpdateEchoFacts& f) {
  return ask_store_predicate(store, file_update_echo_confirmed_sql,
                             {root_key.view(), operation_id, f.local_object_id.bytes(), f.sequence,
                              f.expected_item_id, f.expected_revision, f.expected_size, f.expected_fingerprint,
                              f.client_mutation_id});
}

std::expected<bool, StoreError> superseded_snapshot_of_echo_exists(StateStore& store, const RootKey& root_key,
                                                                   const SnapshotFacts& s,
                                                                   std::string_view operation_id,
                                                                   std::int64_t authority_generation) {
  return ask_store_predicate(store, superseded_snapshot_of_echo_exists_sql,
                             {root_key.view(), s.local_object_id.bytes(), s.sequence, s.platform_key.bytes(),
                              s.platform_identity_generation, s.size, s.checksum, operation_id,
                              authority_generation});
}

std::expected<bool, StoreError> stable_snapshot_matches(StateStore& store, const RootKey& root_key,
                                                        const SnapshotFacts& s) {
  return ask_store_predicate(store, stable_snapshot_matches_sql,
                             {root_key.view(), s.local_object_id.bytes(), s.sequence, s.platform_key.bytes(),
                              s.platform_identity_generation, s.size, s.checksum, s.creation_evidence,
                              s.modified_100ns, s.observed_usn});
}

std::expected<bool, StoreError> md5_snapshot_matches_echo(StateStore& store, const RootKey& root_key,
                                                          const SnapshotFacts& s, std::string_view operation_id,
                                                          std::string_view expected_fingerprint) {
  return ask_store_predicate(store, md5_snapshot_matches_echo_sql,
                             {root_key.view(), s.local_object_id.bytes(), s.sequence, s.platform_key.bytes(),
                              s.platform_identity_generation, s.size, s.checksum, s.creation_evidence,
                              s.modified_100ns, s.observed_usn, operation_id, expected_fingerprint});
}

}  // namespace velmora::core
