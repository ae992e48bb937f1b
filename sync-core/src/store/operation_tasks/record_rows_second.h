#pragma once

// Single-row reads of the store module for its own operations: terminal
// deletion facts, echo and content proofs, recovery-area anchors,
// observation and attempt counts, conflict-family residue counts and the
// task plan header. Each runs one fixed statement and maps its first row
// column by column; no read converts or validates a value (the caller does),
// and none turns no row into absence (the count reads always yield a row).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

struct TerminalDeletionFactsRow {
  std::int64_t deletion_sequence = 0;
  std::int64_t preterminal_clean = 0;  // as stored, not reduced to a flag
  std::string preterminal_lifecycle;
  std::string preterminal_dirty_state;
  std::int64_t preterminal_identity_generation = 0;
  std::optional<std::string> preterminal_linked_item_id;
  std::optional<std::string> preterminal_linked_scope_id;
  std::optional<std::int64_t> preterminal_base_revision;
  std::optional<std::int64_t> preterminal_base_content_version;
  std::optional<std::string> preterminal_base_fingerprint;
  std::string preterminal_placement;
  std::optional<sql::Bytes> preterminal_reservation_digest;
  sql::Bytes preterminal_facts_digest;
  // The object as it is now.
  std::string lifecycle;
  std::string dirty_state;
  std::int64_t platform_identity_generation = 0;
  std::optional<std::string> linked_item_id;
  std::optional<std::string> linked_scope_id;
  std::string current_placement;
};
sql::Result<TerminalDeletionFactsRow> load_terminal_deletion_facts_row(sql::Connection& conn, const RootKey& root_key,
                                                                       const LocalObjectId& local_object_id);

struct ItemRuntimeBaseRow {
  std::int64_t base_revision = 0;
  std::int64_t base_content_version = 0;
  std::string base_content_fingerprint;
};
sql::Result<ItemRuntimeBaseRow> load_item_runtime_base_row(sql::Connection& conn, const RootKey& root_key,
                                                           std::string_view item_id, std::string_view scope_id);

struct EchoContentBaseRow {
  std::int64_t revision = 0;
  std::int64_t content_version = 0;
  std::string fingerprint;
  std::int64_t size = 0;
  std::int64_t checkpoint_revision = 0;  // the largest of the echo operation's attempts
};
// A file update still waiting for its bind, whose echo, receipt, runtime
// base, object, snapshot and tree item agree at the echoed revision, or with
// a newer remote revision pending as content that `conflict_id` does not
// hold unresolved.
sql::Result<EchoContentBaseRow> load_bound_file_update_echo_base(sql::Connection& conn, const RootKey& root_key,
                                                                 std::string_view operation_id,
                                                                 std::int64_t attempt_count,
                                                                 std::string_view conflict_id);
// The same without a bind obligation; `exact_only` keeps only the echoed
// revision with no remote action pending.
sql::Result<EchoContentBaseRow> load_file_update_echo_base(sql::Connection& conn, const RootKey& root_key,
                                                           std::string_view operation_id, bool exact_only);

struct FileCreateEchoProofRow {
  std::int64_t revision = 0;
  std::int64_t size = 0;
  std::string content_hash;
  std::int64_t content_version = 0;
  std::int64_t checkpoint_revision = 0;  // the largest of the attempts numbered above 0
};
struct CreatedItemFacts {
  std::string_view item_id;
  std::int64_t size = 0;
  std::string_view content_hash;
  std::int64_t revision = 0;
};
sql::Result<FileCreateEchoProofRow> load_file_create_echo_proof_row(sql::Connection& conn, const RootKey& root_key,
                                                                    const LocalObjectId& local_object_id,
                                                                    const CreatedItemFacts& item);

struct ObservationJournalCounts {
  std::int64_t open = 0;
  std::int64_t created = 0;
  std::int64_t non_matching = 0;
};
struct ObservedIdentity {
  PlatformKey platform_key;
  std::int64_t identity_generation = 0;
  std::int64_t creation_evidence = 0;
  std::span<const std::uint8_t> journal_id;
  std::string_view placement;
};
sql::Result<ObservationJournalCounts> load_observation_journal_counts(sql::Connection& conn, const RootKey& root_key,
                                                                      const LocalObjectId& local_object_id,
                                                                      const ObservedIdentity& identity);

struct AttemptShapeCounts {
  std::int64_t attempts = 0;
  std::int64_t fresh_runnable = 0;
  std::int64_t blocked_reconcile = 0;
};
sql::Result<AttemptShapeCounts> load_attempt_shape_counts(sql::Connection& conn, const RootKey& root_key,
                                                          std::string_view operation_id);

struct RecoveryRegistrationAnchorRow {
  std::int64_t active_authority_generation = 0;
  std::int64_t recovery_projection_revision = 0;
  std::int64_t work_revision = 0;
  std::string recovery_area_path;
  sql::Bytes directory_identity;
  sql::Bytes registration_tag;
  std::int64_t provider_registration_version = 0;
};
sql::Result<RecoveryRegistrationAnchorRow> load_recovery_registration_anchor_row(sql::Connection& conn,
                                                                                 const RootKey& root_key);

struct RecoveryRecordAnchorRow {
  std::int64_t active_authority_generation = 0;
  std::int64_t recovery_projection_revision = 0;
  std::int64_t operation_revision = 0;
  std::optional<std::string> destination_parent_scope_virtual_path;
  std::optional<sql::Bytes> destination_parent_platform_local_identity;
  std::optional<sql::Bytes> destination_parent_link_token;
  std::optional<std::int64_t> destination_parent_identity_generation;
  sql::Bytes registration_tag;
  std::int64_t provider_registration_version = 0;
};
sql::Result<RecoveryRecordAnchorRow> load_recovery_record_anchor_row(sql::Connection& conn, const RootKey& root_key);

struct ObjectJournalSummaryRow {
  std::int64_t entries = 0;
  std::int64_t smallest_sequence = 0;
  std::int64_t largest_sequence = 0;
  std::int64_t unclean_entries = 0;  // not a clean initial-scan observation of the object as it is
  bool has_side_records = false;     // a snapshot, proposal or echo of the object
};
sql::Result<ObjectJournalSummaryRow> load_object_journal_summary_row(sql::Connection& conn, const RootKey& root_key,
                                                                     const LocalObjectId& local_object_id);

struct ConflictAttentionCounts {
  std::int64_t open_conflicts = 0;
  std::int64_t durable_recoveries = 0;
  std::int64_t visible_recoveries_needing_review = 0;
  std::int64_t recoveries_needing_review = 0;
  std::int64_t visible_recoveries = 0;
};
sql::Result<ConflictAttentionCounts> load_conflict_attention_counts(sql::Connection& conn, const RootKey& root_key);

struct ConflictFamilyResidueCounts {
  std::int64_t reservations = 0;
  std::int64_t tasks = 0;
  std::int64_t dependencies = 0;
  std::int64_t attempts = 0;
  std::int64_t remote_apply_checkpoints = 0;
  std::int64_t receipts = 0;
  std::int64_t recovery_records = 0;
};
sql::Result<ConflictFamilyResidueCounts> load_conflict_family_residue_counts(sql::Connection& conn,
                                                                             const RootKey& root_key,
                                                                             std::string_view conflict_id,
                                                                             std::string_view first_identity,
                                                                             std::string_view second_identity);
// As above with the attempts of `except_operation_id` left out of the
// attempt count.
sql::Result<ConflictFamilyResidueCounts> load_conflict_family_residue_counts_except(
    sql::Connection& conn, const RootKey& root_key, std::string_view conflict_id, std::string_view first_identity,
    std::string_view second_identity, std::string_view except_operation_id);

struct LocalOnlyFamilyCounts {
  std::int64_t tasks = 0;
  std::int64_t dependency_links = 0;
  std::int64_t preservation_attempts = 0;
  std::int64_t cancelled_followers = 0;
  std::int64_t attempts = 0;
  std::int64_t preservation_checkpoints = 0;
  std::int64_t remote_apply_checkpoints = 0;
};
sql::Result<LocalOnlyFamilyCounts> load_local_only_family_counts(sql::Connection& conn, const RootKey& root_key,
                                                                 std::string_view preservation_operation_id,
                                                                 std::string_view first_follower_id,
                                                                 std::string_view second_follower_id,
                                                                 std::string_view family_id);

struct TaskPlanHeaderRow {
  std::uint64_t generation = 0;
  std::optional<std::uint64_t> task_count;
  std::int64_t task_count_known = 0;
  std::uint64_t tree_items = 0;
};
sql::Result<TaskPlanHeaderRow> load_task_plan_header_row(sql::Connection& conn, const RootKey& root_key);

struct KnownPlanSizeRow {
  std::uint64_t generation = 0;
  std::uint64_t task_count = 0;
};
sql::Result<KnownPlanSizeRow> load_known_plan_size_row(sql::Connection& conn, const RootKey& root_key);

}  // namespace velmora::core
