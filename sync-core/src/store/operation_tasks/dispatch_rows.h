#pragma once

// The single-row reads the dispatch checks are built from. A row read checks
// only storage classes, UTF-8 and signs; the caller validates the record it
// receives (widths, words, JSON). Each read answers nothing for no row.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/roots/operation_reads.h"

namespace velmora::core {

sql::Result<std::optional<TaskDefinitionRow>> read_task_definition_row(sql::Connection& conn, const RootKey& root_key,
                                                                       std::string_view operation_id);

sql::Result<std::optional<TaskSummaryRow>> read_task_summary_row(sql::Connection& conn, const RootKey& root_key,
                                                                 std::string_view operation_id);

// The stored plan columns of a task planned from local observations.
struct LocalObservationTaskRow {
  std::string payload;           // stored payload document
  std::string source_event_ids;  // stored JSON array
  std::int64_t generation = 0;
};
sql::Result<std::optional<LocalObservationTaskRow>> read_local_observation_task_row(sql::Connection& conn,
                                                                                    const RootKey& root_key,
                                                                                    std::string_view operation_id);

sql::Result<std::optional<LeasedAttemptRow>> read_newest_attempt_row(sql::Connection& conn, const RootKey& root_key,
                                                                      std::string_view operation_id);

// One `mutation_echo_expectations` row by its operation.
struct EchoExpectationRow {
  std::int64_t authority_generation = 0;
  sql::Bytes client_mutation_id;
  sql::Bytes local_object_id;
  std::int64_t sequence = 0;
  std::string expected_mutation_kind;
  std::string expected_item_kind;
  std::optional<std::string> expected_item_id;
  std::optional<std::string> expected_parent_item_id;
  std::optional<std::int64_t> expected_revision;
  std::optional<std::string> expected_placement;
  std::string response_state;
  std::string scan_state;
  std::string echo_state;
  std::optional<std::int64_t> authoritative_echo_revision;
};
sql::Result<std::optional<EchoExpectationRow>> read_echo_expectation_row(sql::Connection& conn,
                                                                         const RootKey& root_key,
                                                                         std::string_view operation_id);

// The columns of one `local_objects` row after its keys.
struct LocalObjectRow {
  sql::Bytes platform_key;
  std::int64_t platform_identity_generation = 0;
  std::int64_t creation_evidence = 0;
  std::optional<sql::Bytes> journal_id;
  std::optional<std::int64_t> observed_usn;
  std::string kind;
  std::string lifecycle;
  std::string dirty_state;
  std::optional<std::string> linked_item_id;
  std::optional<std::string> linked_scope_id;
  std::string current_placement;
  std::int64_t current_size = 0;
  std::int64_t current_modified_100ns = 0;
  std::int64_t local_change_sequence = 0;
  std::optional<std::int64_t> base_remote_revision;
  std::optional<std::int64_t> base_content_size;
  std::optional<std::string> base_fingerprint;
  std::optional<std::int64_t> base_content_version;
  std::string last_event_id;
  std::int64_t last_event_unix_ms = 0;
  std::int64_t last_order = 0;
};
sql::Result<std::optional<LocalObjectRow>> read_local_object_row(sql::Connection& conn, const RootKey& root_key,
                                                                 const sql::Bytes& local_object_id);
// Reads the row's columns in the order of the struct, from where `c` stands;
// statements that select a prefix of their own before them share it.
sql::RowColumns& read_local_object_columns(sql::RowColumns& c, LocalObjectRow& r);

// One journal event by its id.
struct ObservationEventRow {
  sql::Bytes local_object_id;
  std::int64_t sequence = 0;
  std::optional<std::string> planned_operation_id;
  std::string status;
  std::string kind;
  sql::Bytes observed_platform_key;
  std::int64_t observed_generation = 0;
  std::int64_t observed_creation_evidence = 0;
  std::int64_t observed_size = 0;
  std::int64_t observed_modified_100ns = 0;
  std::optional<std::string> after_placement;
};
sql::Result<std::optional<ObservationEventRow>> read_observation_event_row(sql::Connection& conn,
                                                                           const RootKey& root_key,
                                                                           std::string_view event_id);

// A remote item as the tree, its scope and its runtime state hold it; an
// item without a runtime state has no row.
struct ItemStateRow {
  std::string scope_id;
  std::string role;
  std::string kind;
  std::int64_t revision = 0;
  std::int64_t tombstone = 0;
  std::int64_t applied_revision = 0;
  std::string local_mutation_state;
  std::string pending_remote_action;
  std::string conflict_state;
  std::optional<std::int64_t> base_revision;
  std::optional<std::int64_t> base_content_version;
  std::optional<std::string> base_content_fingerprint;

  // Applied at the tree's revision, or never applied at revision 0.
  bool revision_settled() const noexcept {
    return (applied_revision >= 1 && applied_revision == revision) || (applied_revision == 0 && revision == 0);
  }
};
sql::Result<std::optional<ItemStateRow>> read_item_state_row(sql::Connection& conn, const RootKey& root_key,
                                                             std::string_view item_id);

// A namespace restoration whose same-link relocation checkpoint still holds
// its running lease, its attempt running or blocked. The lease generation
// and the prepared context must be stored: a NULL fails the read.
struct RestorationLeaseRow {
  std::string operation_id;
  std::string payload;  // stored payload document
  std::int64_t attempt_number = 0;
  std::int64_t lease_generation = 0;
  std::string prepared_context_json;
};
// Without an operation id, the qualifying restoration of the lowest id.
sql::Result<std::optional<RestorationLeaseRow>> read_restoration_lease_row(
    sql::Connection& conn, const RootKey& root_key, std::optional<std::string_view> operation_id);

}  // namespace velmora::core
