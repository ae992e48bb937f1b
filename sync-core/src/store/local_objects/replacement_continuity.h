#pragma once

// The reads that prove a replaced file and its successor are one document:
// an editor saved by renaming the old file away inside its folder (or by
// writing a new file over it) and nothing else happened to the old object in
// between. Each is one fixed text run as a single-row read inside the
// caller's transaction; a failure of the read comes back as the connection
// reported it, and where "no row" is the answer the caller gets the frame's
// no-rows failure. None writes.
//
// The rename proofs take what the caller already accounts for (operations,
// journal events, snapshot sequences) as JSON arrays; any other operation,
// event, snapshot, echo or bind obligation on the old object disqualifies it.
// An old object with more than 32 journal entries never qualifies, which
// keeps the scan of its history short.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace replacement_continuity_sql {

// ?1 root; ?2 old platform key; ?3 old creation evidence; ?4 operation ids,
// ?5 event ids, ?6 snapshot sequences (JSON arrays); ?7 open-plan flag;
// ?8 old local object id. Always one row: the rename's destination placement
// when exactly one combination qualifies, else NULL.
extern const std::string_view match_renamed_replacement_base;
// ?1 root; ?2 old local object id; ?3 operation ids, ?4 event ids,
// ?5 snapshot sequences; ?6 successor platform key; ?7 successor creation
// evidence. The destination placement of the first qualifying row.
extern const std::string_view find_renamed_replacement_destination;
// ?1 root; ?2 old local object id. The successor's local object id.
extern const std::string_view find_in_place_successor;
// ?1 root; ?2 the bind's new local object id; ?3 old local object id. The
// completed bind's file update operation id.
extern const std::string_view find_completed_bind_with_base;

}  // namespace replacement_continuity_sql

// The operations, journal events and snapshot sequences the caller accounts
// for; an empty list is passed as [].
struct AccountedReplacementRows {
  std::vector<std::string> operation_ids;
  std::vector<std::string> event_ids;
  std::vector<std::int64_t> snapshot_sequences;
};

// `open_plan` admits a terminal observation that is planned into an
// accounted operation, or pending with an accounted event; without it only a
// settled, unplanned one passes. Two qualifying renames answer none, as zero
// do.
sql::Result<std::optional<std::string>> match_renamed_replacement_base(sql::Connection& conn, const RootKey& root,
                                                                       const PlatformKey& old_platform_key,
                                                                       std::int64_t old_creation_evidence,
                                                                       const AccountedReplacementRows& accounted,
                                                                       bool open_plan,
                                                                       const LocalObjectId& old_object);

// The same destination for a successor given by its identity, with scan-only
// tolerances: watcher observations only, a settled initial observation, and
// no other proposal of the old object at all.
sql::Result<std::string> find_renamed_replacement_destination(sql::Connection& conn, const RootKey& root,
                                                              const LocalObjectId& old_object,
                                                              const AccountedReplacementRows& accounted,
                                                              const PlatformKey& successor_platform_key,
                                                              std::int64_t successor_creation_evidence);

// The file that replaced `old_object` in place: same link, placement and
// volume journal, a later change sequence and a USN not behind the old one.
sql::Result<sql::Bytes> find_in_place_successor(sql::Connection& conn, const RootKey& root,
                                                const LocalObjectId& old_object);

// The completed replacement bind of `new_object` whose file update was
// planned from `old_object`'s base (revision, content version, fingerprint
// compared as stored text).
sql::Result<std::string> find_completed_bind_with_base(sql::Connection& conn, const RootKey& root,
                                                       const LocalObjectId& new_object,
                                                       const LocalObjectId& old_object);

}  // namespace velmora::core
