#pragma once

// The candidate of an office editor hand-off: a refresh of a resident file
// that was cancelled before its effect because a local editor saved a
// successor file, with the successor's facts and the lease the refresh held.
// The statement is this store's; its rows are read here, two at most, and
// the hand-off goes on only with exactly one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

struct OfficeLeaseIdentity {
  sql::Bytes link_token;             // 32 bytes
  sql::Bytes source_local_identity;  // the old file's platform key
  std::uint64_t prior_identity_generation = 0;
  std::uint64_t expected_usn = 0;
};

struct OfficeHandoffCandidateFacts {
  std::string operation_id;
  std::uint64_t attempt_number = 0;
  OfficeLeaseIdentity lease;
  std::string item_id;
  std::string linked_scope_id;
  sql::Bytes new_local_object_id;
  std::uint64_t new_local_change_sequence = 0;
  std::uint64_t base_remote_revision = 0;
  std::uint64_t base_content_version = 0;
  std::string base_fingerprint;
  std::uint64_t revision = 0;  // the revision the refresh was applying
  std::uint64_t content_version = 0;
  std::uint64_t logical_size = 0;
  std::uint64_t modified_unix_ms = 0;
  sql::Bytes target_root_tag;  // 16 bytes
  // Left empty by the reader; the hand-off fills it after the read.
  std::string detail;
  std::string source_placement;
  std::string destination_placement;
  std::uint64_t old_next_sequence = 0;  // the sequence of the rename that replaced the old file
  sql::Bytes new_platform_key;
  std::uint64_t new_platform_identity_generation = 0;
  std::uint64_t new_creation_evidence = 0;
  sql::Bytes new_journal_id;
};

struct OfficeHandoffCandidate {
  std::string operation_id;
  OfficeHandoffCandidateFacts handoff;
  std::string prepared_context_json;  // not parsed here
  sql::Bytes content_fingerprint;
};

// Columns, by number: 0 the operation, 1 to 4 the lease identity, 5 to 16
// the item and successor facts, 17 the prepared context, 18 the content
// fingerprint, 19 to 25 the placements and successor identity, 26 the
// attempt. They are read in the order 0, 0 again, 26, 1 to 16, 19 to 25,
// 17, 18, which decides the failure reported when several columns are bad;
// nothing is optional, so a NULL anywhere fails the row.
sql::Result<OfficeHandoffCandidate> read_office_handoff_candidate(const sql::Row& row);

// ?1 root; ?2 the successor's local object id. The office lane's 27 columns
// in the order of their numbers, at most two rows.
extern const std::string_view office_handoff_candidate_sql;

// Every candidate for the successor, two at most; the caller decides what a
// second one means.
sql::Result<std::vector<OfficeHandoffCandidate>> find_office_handoff_candidates(sql::Connection& conn,
                                                                                 const RootKey& root,
                                                                                 const LocalObjectId& successor);

}  // namespace velmora::core
