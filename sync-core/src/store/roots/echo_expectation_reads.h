#pragma once

// The one-statement reads over the echo expectations of this client's own
// mutations and their hand-offs, as every store subsystem runs them. Each
// text lives here once; its callers run it through their own readers or
// through the entries below. None writes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/attempts/echo_proof_rows.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace echo_read_sql {
// ?1 root, ?2 operation throughout, unless said otherwise.
inline constexpr std::string_view load_echo_object_id =
    "SELECT local_object_id FROM mutation_echo_expectations WHERE root_key=?1 AND operation_id=?2";
inline constexpr std::string_view load_echo_expectation_row =
    "SELECT authority_generation,client_mutation_id,local_object_id,sequence,expected_mutation_kind,"
    "expected_item_kind,expected_item_id,expected_parent_item_id,expected_revision,expected_placement,"
    "response_state,scan_state,echo_state,authoritative_echo_revision FROM mutation_echo_expectations "
    "WHERE root_key=?1 AND operation_id=?2";
inline constexpr std::string_view load_echo_expected_facts =
    "SELECT local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,"
    "expected_parent_item_id,expected_revision,expected_fingerprint,expected_size,expected_placement "
    "FROM mutation_echo_expectations WHERE root_key=?1 AND operation_id=?2";
inline constexpr std::string_view load_file_create_echo_placement =
    "SELECT expected_placement FROM mutation_echo_expectations WHERE root_key=?1 AND operation_id=?2 "
    "AND expected_mutation_kind='file_create'";
inline constexpr std::string_view load_echoed_update_fingerprint =
    "SELECT expected_fingerprint FROM mutation_echo_expectations WHERE root_key=?1 AND operation_id=?2 "
    "AND expected_mutation_kind='file_update' AND echo_state='echoed'";
inline constexpr std::string_view load_echo_with_receipt =
    "SELECT echo.local_object_id,echo.expected_item_id,echo.sequence,echo.authoritative_echo_revision,"
    "receipt.content_version\n"
    "FROM mutation_echo_expectations echo JOIN mutation_receipts receipt USING(root_key,operation_id)\n"
    "WHERE echo.root_key=?1 AND echo.operation_id=?2";
// ?1 root, ?2 source operation.
inline constexpr std::string_view load_handoff_target =
    "SELECT mutation_operation_id FROM mutation_echo_handoffs WHERE root_key=?1 AND source_operation_id=?2";
inline constexpr std::string_view load_handoff_with_echo =
    "SELECT handoff.authority_generation,handoff.mutation_operation_id,echo.client_mutation_id,"
    "echo.expected_mutation_kind FROM mutation_echo_handoffs AS handoff JOIN mutation_echo_expectations AS echo "
    "ON echo.root_key=handoff.root_key AND echo.operation_id=handoff.source_operation_id "
    "WHERE handoff.root_key=?1 AND handoff.source_operation_id=?2";
// The plan the echo was planned from while the echo still describes the
// object's current local state and base.
inline constexpr std::string_view load_echo_source_plan =
    "SELECT source.operation_id,source.source_event_ids,e.sequence FROM mutation_echo_expectations e "
    "JOIN local_objects old USING(root_key,local_object_id) "
    "JOIN local_observation_journal j USING(root_key,local_object_id,sequence) "
    "JOIN operation_tasks source ON source.root_key=j.root_key AND source.operation_id=j.planned_operation_id "
    "WHERE e.root_key=?1 AND e.operation_id=?2 AND e.sequence=old.local_change_sequence "
    "AND e.expected_placement=old.current_placement AND e.expected_revision=old.base_remote_revision "
    "AND old.base_content_version=json_extract(source.payload,'$.payload.LocalMutationPlanV1.base.content_version') "
    "AND old.base_fingerprint=json_extract(source.payload,'$.payload.LocalMutationPlanV1.base.fingerprint') "
    "AND j.observed_usn=old.observed_usn AND j.observed_journal_id=old.journal_id "
    "AND j.observed_size=old.current_size AND j.observed_modified_100ns=old.current_modified_100ns";
// ?1 root, ?2 object, ?3 bound but never read, ?4 item, ?5 size, ?6 content
// hash, ?7 revision. The newest create echo of the object wins.
inline constexpr std::string_view find_file_create_echo_at_revision =
    "SELECT ?7,?5,?6,receipt.content_version,(SELECT MAX(upload_attempt.checkpoint_revision) "
    "FROM operation_attempts upload_attempt WHERE upload_attempt.root_key=echo.root_key "
    "AND upload_attempt.operation_id=echo.operation_id AND upload_attempt.attempt_number>0)\n"
    "FROM mutation_echo_expectations AS echo JOIN mutation_receipts AS receipt "
    "ON receipt.root_key=echo.root_key AND receipt.operation_id=echo.operation_id\n"
    "WHERE echo.root_key=?1 AND echo.local_object_id=?2 "
    "AND (echo.expected_item_id=?4 OR echo.expected_item_id IS NULL) "
    "AND echo.expected_mutation_kind='file_create' AND echo.echo_state='echoed' "
    "AND echo.authoritative_echo_revision=?7 "
    "AND echo.authority_generation=(SELECT active_authority_generation FROM root_authority_state WHERE root_key=?1) "
    "AND receipt.content_version>0 AND receipt.state='reconciled' "
    "AND EXISTS(SELECT 1 FROM sync_tree_items AS tree WHERE tree.root_key=echo.root_key AND tree.item_id=?4 "
    "AND tree.revision=?7 AND tree.size=?5 AND tree.content_hash=?6 AND tree.tombstone=0)\n"
    "ORDER BY echo.sequence DESC LIMIT 1";

// Defined beside their entries.
extern const std::string_view load_echoed_create_content;
extern const std::string_view load_create_echo_snapshot_facts;
extern const std::string_view load_echo_snapshot_checksum;
extern const std::string_view find_conflicted_create_echo_object;
extern const std::string_view find_untouched_handoff_target;
}  // namespace echo_read_sql

// Each entry below answers none when no row matches; a failing statement or
// a column that does not read is {load, sqlite}.

struct EchoedCreateContent {
  std::string expected_fingerprint;
  std::int64_t expected_size = 0;
  std::int64_t authority_generation = 0;
};

// The file-create echo counts only when the operation that really performed
// the create (the hand-off's target, else the echo's own operation) finished
// it under a lease, in the authority generation that is still active.
std::expected<std::optional<EchoedCreateContent>, StoreError> load_echoed_create_content(
    StateStore& store, const RootKey& root_key, std::string_view operation_id);

using CreateEchoSnapshotFacts = CreateEchoSnapshotRow;

// The echoed file create of the object with its stable snapshot at the
// sequence, while that snapshot is still the object's current identity and
// size (journal id and USN compared so that absent matches absent).
std::expected<std::optional<CreateEchoSnapshotFacts>, StoreError> load_create_echo_snapshot_facts(
    StateStore& store, const RootKey& root_key, std::string_view operation_id, const LocalObjectId& local_object_id,
    std::int64_t snapshot_sequence);

struct EchoSnapshotChecksum {
  std::int64_t size = 0;
  sql::Bytes checksum;
  std::int64_t platform_identity_generation = 0;
  sql::Bytes platform_key;
  std::string snapshot_state;
  // What the echo must expect for this snapshot: none unless the echo's
  // operation is an upload whose checksum contract the store knows.
  std::optional<std::string> expected_content_fingerprint;
};

// The snapshot of the object at the sequence that the operation's echo
// expectation stands on.
std::expected<std::optional<EchoSnapshotChecksum>, StoreError> load_echo_snapshot_checksum(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id, std::int64_t sequence,
    std::string_view operation_id);

struct ConflictedCreateEcho {
  std::int64_t authoritative_echo_revision = 0;
  std::int64_t sequence = 0;
  std::string_view parent_json;  // a JSON object text with a "parent_item_id"
  std::string_view component;
  std::string_view collision_key;
};

// The object whose handed-off create of a new item came back in conflict at
// that revision: its target blocked for reconciliation and its planned
// observation blocked, under that parent at that name.
std::expected<std::optional<sql::Bytes>, StoreError> find_conflicted_create_echo_object(
    StateStore& store, const RootKey& root_key, const ConflictedCreateEcho& echo);

// The mutation operation a plan handed its mutation to, while nothing of
// either has run: the plan's only attempt completed by the hand-off itself,
// the target's only attempt untouched, no receipt or transfer progress, and
// the echo still waiting in that authority generation.
std::expected<std::optional<std::string>, StoreError> find_untouched_handoff_target(
    StateStore& store, const RootKey& root_key, std::string_view source_operation_id,
    std::int64_t authority_generation);

}  // namespace velmora::core
