#pragma once

// A file replaced on disk by another file at the same place keeps standing
// for its remote item; once the upload of the new content has echoed, the
// item's link must move from the old identity to the new one. These reads
// list the obligations still waiting to be carried out and decide whether a
// carried-out one still holds end to end. They write nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// One obligation as stored, without its failure category and completion USN.
struct ReplacementBindObligation {
  std::string item_id;
  std::string scope_id;
  std::string file_update_operation_id;
  std::int64_t echo_revision = 0;
  std::int64_t authority_generation = 0;
  sql::Bytes old_local_object_id;
  sql::Bytes old_platform_key;
  std::int64_t old_identity_generation = 0;
  std::int64_t old_validated_usn = 0;
  sql::Bytes new_local_object_id;
  sql::Bytes new_platform_key;
  std::int64_t new_identity_generation = 0;
  std::int64_t creation_evidence = 0;
  std::int64_t local_sequence = 0;
  sql::Bytes journal_id;
  std::int64_t expected_usn = 0;
  std::int64_t logical_size = 0;
  sql::Bytes fingerprint;
  std::string state;
  std::int64_t attempt_count = 0;

  friend bool operator==(const ReplacementBindObligation&, const ReplacementBindObligation&) = default;
};

sql::Result<ReplacementBindObligation> map_replacement_bind_obligation(const sql::Row& row);

// The root's pending or blocked obligations in item order, after
// `after_item_id` when given, of `item_id` only when given; `limit` 1 to 64.
// A bound out of range (an empty text included) is {load,
// invalid_stored_data} before anything is read; a failing read {load,
// sqlite}.
std::expected<std::vector<ReplacementBindObligation>, StoreError> read_replacement_bind_obligation(
    StateStore& store, const RootKey& root_key, std::optional<std::string_view> after_item_id,
    std::optional<std::string_view> item_id, std::int64_t limit);

// True when the upload's completed bind obligation is exactly satisfied: the
// lane, both objects, the echo, receipt, snapshot, journal entry, the upload
// and its attempts, its transfer checkpoints and the root's authority and
// registration all still agree. `force_endpoint_check` and `relaxed_old_usn`
// widen which proofs are looked for (see the definition). Failures: a failing
// superseded-upload test {load, invalid_stored_data}, a failing binding test
// {migration, incompatible_schema}, the old-object read {load, sqlite}, the
// satisfaction query {migration, sqlite}; other lookups pass theirs on.
std::expected<bool, StoreError> check_upload_replacement_bind(StateStore& store, const RootKey& root_key,
                                                              const OperationId& operation_id,
                                                              bool force_endpoint_check, bool relaxed_old_usn);

// True when a completed bind is the clean start of a follow-up: the
// replacing file was edited again after the bind by content edits only, one
// per sequence with rising USNs, and the item still holds the echoed state.
// A failing read is {migration, sqlite}.
std::expected<bool, StoreError> check_echo_replacement_bind(StateStore& store, const RootKey& root_key,
                                                            const OperationId& operation_id);

}  // namespace velmora::core
