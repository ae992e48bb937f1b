#pragma once

// The rows that tie one echo expectation to what produced it: the hand-off
// and journal event behind it, the task that planned the event, a replaced
// object's facts, a new folder's pending create hand-off, a new file's
// pending upload, and everything a file-update upload is checked against.
// Each read only maps its one row; no row is the library's no-rows failure
// (callers wanting an absence wrap it in sql::optional_row), and a NULL where
// the record has no room for one is a column-type failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

struct EchoHandoffEventRow {
  std::string mutation_operation_id;
  std::string event_id;
  std::uint64_t sequence = 0;
};
// ?2 is the expectation's operation, which is the hand-off's source.
sql::Result<EchoHandoffEventRow> load_echo_handoff_event_row(sql::Connection& conn, const RootKey& root_key,
                                                             std::string_view operation_id);

struct EchoSourceTaskRow {
  std::string operation_id;      // the task that planned the entry at the echo's sequence
  std::string source_event_ids;  // its stored JSON array
  std::uint64_t sequence = 0;
};
sql::Result<EchoSourceTaskRow> load_echo_source_task_row(sql::Connection& conn, const RootKey& root_key,
                                                         std::string_view operation_id);
// As above, only while the object still stands exactly where the echo left
// it: same sequence, placement, base and observed facts.
sql::Result<EchoSourceTaskRow> load_settled_echo_source_task_row(sql::Connection& conn, const RootKey& root_key,
                                                                 std::string_view operation_id);

struct ReplacedEchoFactsRow {
  std::string operation_id;
  std::string source_event_ids;
  std::uint64_t sequence = 0;
  // The object's base is what the echo, receipt and snapshot report (false
  // when any part is missing).
  bool base_matches_echo = false;
  bool placement_matches = false;
};
sql::Result<ReplacedEchoFactsRow> load_replaced_echo_facts_row(sql::Connection& conn, const RootKey& root_key,
                                                               std::string_view operation_id,
                                                               std::string_view expected_mutation_kind);

struct FolderCreateHandoffRow {
  std::string source_operation_id;
  std::string payload;  // the source task's stored payload document
  std::int64_t local_change_sequence = 0;
  std::int64_t platform_identity_generation = 0;
  std::int64_t active_authority_generation = 0;
  std::string target_operation_id;  // the create_remote_folder task
};
// A new, unlinked folder whose creation was planned and handed to a folder
// create under `expected_parent_item_id` that has not run to its end.
sql::Result<FolderCreateHandoffRow> load_folder_create_handoff_row(sql::Connection& conn, const RootKey& root_key,
                                                                   const LocalObjectId& local_object_id,
                                                                   std::string_view expected_parent_item_id);

struct UnlinkedUploadEchoRow {
  std::string payload;  // the upload task's stored payload document
  sql::Bytes client_mutation_id;
  std::string expected_parent_item_id;
  std::int64_t current_size = 0;
  std::int64_t current_modified_100ns = 0;
  std::int64_t creation_evidence = 0;
  std::optional<std::int64_t> observed_usn;
};
struct UnlinkedUploadQuery {
  LocalObjectId local_object_id;
  PlatformKey platform_key;
  std::int64_t platform_identity_generation = 0;
  std::int64_t local_change_sequence = 0;
  std::string_view upload_operation_id;
  std::int64_t current_size = 0;
  Digest16 snapshot_checksum{};
};
// The pending first upload of a new file whose stable snapshot and journal
// entry still describe the file as it is, under a parent that is provable.
sql::Result<UnlinkedUploadEchoRow> load_unlinked_upload_echo_row(sql::Connection& conn, const RootKey& root_key,
                                                                 const UnlinkedUploadQuery& query);

// Everything a file-update upload's preflight is checked against, in the
// order of the statement's columns.
struct FileUpdateEchoRequestRow {
  sql::Bytes client_mutation_id;
  sql::Bytes local_object_id;
  std::int64_t sequence = 0;
  std::string expected_item_id;
  std::string expected_fingerprint;
  std::int64_t expected_size = 0;
  std::string expected_placement;
  std::int64_t expected_revision = 0;
  std::string scope_id;
  std::string virtual_path;
  std::int64_t revision = 0;  // the tree item's
  std::string parent_item_id;
  std::string kind;
  std::int64_t tombstone = 0;
  std::optional<std::int64_t> local_change_sequence;
  std::int64_t applied_revision = 0;
  std::optional<std::int64_t> base_revision;
  std::optional<std::int64_t> base_content_version;
  std::optional<std::string> base_content_fingerprint;
  std::string local_mutation_state;
  std::string pending_remote_action;
  std::string conflict_state;
  sql::Bytes platform_key;
  std::int64_t platform_identity_generation = 0;
  std::string current_placement;
  std::string lifecycle;
  std::string dirty_state;
  std::optional<std::string> linked_item_id;
  std::optional<std::string> linked_scope_id;
  std::optional<std::string> expected_parent_item_id;
  std::string role;
  std::int64_t latest_attempt_number = 0;
  std::string latest_attempt_state;
  std::optional<std::int64_t> latest_lease_generation;
  std::optional<std::int64_t> base_content_size;
};
sql::Result<FileUpdateEchoRequestRow> map_file_update_echo_request_row(const sql::Row& row);
// Runs the request statement for the upload and maps its row with the above.
sql::Result<FileUpdateEchoRequestRow> load_file_update_echo_request_row(sql::Connection& conn,
                                                                        const RootKey& root_key,
                                                                        std::string_view upload_operation_id);

}  // namespace velmora::core
