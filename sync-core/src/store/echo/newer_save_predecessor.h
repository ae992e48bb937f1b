#pragma once

// The earlier upload of the same file that a newer save may follow instead
// of racing it. Saves often replace the file, so the earlier save usually
// sits on an older local object that the replacement lanes link to the
// current one: the search walks that lineage back.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "model/operation/local_planning_failure.h"
#include "model/operation/payload_bodies.h"
#include "store/db/sql_text.h"
#include "store/db/state_store.h"

namespace velmora::core {

// ?1 root key, ?2 the current object. The replaced files of the same item,
// scope, place and journal back from the current object (depth 0), at most
// 16 steps, never visiting an object twice (the visited ids ride along as
// ",HEX,HEX,"). Every statement that walks a newer save's lineage starts
// with this table.
inline constexpr sql::ConstText newer_save_lineage_cte =
    "WITH RECURSIVE lineage(local_object_id,depth,visited) AS (SELECT CAST(?2 AS BLOB),0,','||hex(?2)||',' "
    "UNION ALL SELECT older.local_object_id,lineage.depth+1,lineage.visited||hex(older.local_object_id)||',' "
    "FROM lineage JOIN local_replacement_lanes AS lane ON lane.root_key=?1 "
    "AND lane.new_local_object_id=lineage.local_object_id "
    "JOIN local_objects AS newer ON newer.root_key=?1 AND newer.local_object_id=lineage.local_object_id "
    "JOIN local_objects AS older ON older.root_key=?1 AND older.local_object_id=lane.old_local_object_id "
    "WHERE lineage.depth<16 AND instr(lineage.visited,','||hex(older.local_object_id)||',')=0 "
    "AND older.kind='file' AND older.lifecycle='replaced' "
    "AND older.local_change_sequence<newer.local_change_sequence "
    "AND older.linked_item_id IS newer.linked_item_id AND older.linked_scope_id IS newer.linked_scope_id "
    "AND older.current_placement=newer.current_placement AND older.journal_id IS newer.journal_id)";

// An earlier save's upload a newer one may follow: a plain linked upload
// (no unlinked create, no namespace follow-up) of a size its upload mode
// sends in one request.
bool newer_save_candidate_holds_up(const UploadContentPayloadV1& upload) noexcept;

// The upload's snapshot fits the size its upload mode sends: up to 500 MiB
// under "above_500_mib", below 32 MiB otherwise.
bool upload_size_within_mode_limit(const UploadContentPayloadV1& upload) noexcept;

struct NewerSavePredecessor {
  std::optional<std::string> operation_id;  // none: nothing eligible to follow
  bool same_sequence = false;  // an eligible earlier upload is a stale save of the same sequence
};

// The closest earlier upload of the current object's lineage that is still
// waiting (blocked for reconciliation, or waiting to retry) on the object's
// own base, planned and snapshotted for a save before `sequence` (or a stale
// save at it), with the remote item untouched since, or moved on only by an
// echo of the same base. With several, the one of the highest sequence,
// expected revision and id. A negative sequence, an eligible upload whose
// payload is not a plain linked upload within its size limit, or an
// unbounded id is `invalid_input`; a failing read is `store`; a failing
// checkpoint check is `operation_store` with the journal's word. Reads only,
// inside the caller's transaction.
std::expected<NewerSavePredecessor, LocalPlanningFailure> find_newer_save_predecessor(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id, std::int64_t sequence);

// As above, for the journal inserting an upload of `expected_revision`: a
// stale save of the same sequence is one below that revision rather than
// below the remote item's.
std::expected<NewerSavePredecessor, LocalPlanningFailure> find_newer_save_predecessor_before_revision(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id, std::int64_t sequence,
    std::int64_t expected_revision);

}  // namespace velmora::core
