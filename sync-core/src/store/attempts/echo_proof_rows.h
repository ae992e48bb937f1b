#pragma once

// Single-row proofs that join a mutation echo expectation with the facts
// that must agree with it: the upload that follows a settled content change,
// and the stable snapshot behind an echoed file creation. The statements
// carry the proof; the callers compare the values with their own facts. No
// row is the no-rows failure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/db/sql.h"

namespace velmora::core {

// The upload planned after a settled content change of an object: the
// "upload_content" operation that depends on the planning operation, made
// from exactly that journal entry, and the remote revision its file update
// echo expects to replace.
struct ContentUpdateUploadPair {
  std::string operation_id;
  std::int64_t expected_revision = 0;
};
struct ContentUpdateUploadKey {
  std::string_view root_key;
  std::string_view planning_operation_id;
  std::span<const std::uint8_t> local_object_id;
  std::int64_t sequence = 0;
  std::string_view item_id;
};
sql::Result<ContentUpdateUploadPair> map_content_update_upload_pair(const sql::Row& row);
sql::Result<ContentUpdateUploadPair> read_content_update_upload_pair(sql::Connection& conn,
                                                                     const ContentUpdateUploadKey& key);

// What an echoed file creation announced beside the stable snapshot it was
// made from, while the object is still exactly the snapshotted file (a
// snapshot without journal facts matches an object without them).
struct CreateEchoSnapshotRow {
  std::string expected_fingerprint;
  std::int64_t expected_size = 0;
  sql::Bytes checksum;
  std::int64_t platform_identity_generation = 0;
  sql::Bytes platform_key;
  std::int64_t size = 0;
  std::int64_t creation_evidence = 0;
  std::optional<sql::Bytes> journal_id;
  std::optional<std::int64_t> observed_usn;  // present together with the journal id
  std::string snapshot_state;
};
sql::Result<CreateEchoSnapshotRow> map_create_echo_snapshot_row(const sql::Row& row);
sql::Result<CreateEchoSnapshotRow> read_create_echo_snapshot_row(sql::Connection& conn, std::string_view root_key,
                                                                 std::string_view echo_operation_id,
                                                                 std::span<const std::uint8_t> local_object_id,
                                                                 std::int64_t snapshot_sequence);

// A replacement bind obligation of an item for a file update, with the
// remote item as it stands now: the new file still exactly as the obligation
// recorded it, the old one replaced at the same place, the item's link still
// on the old file, the update echoed, answered and reconciled, its snapshot
// stable, and the tree item either unchanged since the echo or changed
// remotely to other content afterwards. The relaxed form also takes a
// blocked obligation of any authority generation and a remote change held by
// the open conflict named (unique content at the obligation's base, or a
// deferred collision that opened nothing yet).
struct ReplacementBindTreeRow {
  std::int64_t echo_revision = 0;
  std::int64_t logical_size = 0;
  sql::Bytes fingerprint;
  std::int64_t tree_revision = 0;
  std::int64_t tree_size = 0;
  std::string tree_content_hash;
  std::string tree_name;
  std::optional<std::string> tree_parent_item_id;
};
struct ReplacementBindTreeKey {
  std::string_view root_key;
  std::string_view item_id;
  std::string_view file_update_operation_id;
  bool relaxed = false;
  std::string_view conflict_id;
};
sql::Result<ReplacementBindTreeRow> map_replacement_bind_tree_row(const sql::Row& row);
sql::Result<ReplacementBindTreeRow> read_replacement_bind_tree_row(sql::Connection& conn,
                                                                   const ReplacementBindTreeKey& key);

}  // namespace velmora::core
