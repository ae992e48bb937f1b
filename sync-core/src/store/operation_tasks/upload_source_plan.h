#pragma once

// An upload is always planned from exactly one local mutation plan: it
// depends on the plan task, carries the echo at the plan's terminal sequence
// and names that journal event as its only source. Before the engine trusts
// an upload it proves that this relationship still holds exactly.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "model/operation/payload_bodies.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

inline constexpr std::size_t max_upload_source_plan_payload_bytes = 65536;
inline constexpr std::size_t max_upload_source_event_ids_bytes = 526338;
inline constexpr std::size_t max_plan_source_events = 512;
inline constexpr std::size_t max_plan_dependencies = 128;
inline constexpr std::size_t max_superseded_uploads = 16;

// True when the upload's source plan is intact and its echo, journal and
// dependency facts match it exactly; every mismatch is false. A failing read
// is {migration, sqlite}; a failure of the binding relaxation check is
// {migration, incompatible_schema}. Runs inside the caller's transaction and
// writes nothing.
std::expected<bool, StoreError> load_upload_source_plan(StateStore& store, const RootKey& root_key,
                                                        const OperationId& upload_operation_id);

// The object's uploads (at most 16, in the database's order) whose latest
// attempt shows they were superseded before storage by a change among the 16
// before the object's current one, and which newer edits still prove
// superseded (`relaxed_link` is passed to that proof). More than 16
// candidates is answered with none: the object changed too often to tell.
// A failing read is {load, sqlite}; the checks' failures pass unchanged.
std::expected<std::vector<std::string>, StoreError> list_superseded_upload_operations(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id, bool relaxed_link);

struct NewerSaveCandidate {
  OperationId operation_id;
  UploadContentPayloadV1 upload;
};

// Every earlier upload of the lineage the new upload (of `terminal_sequence`,
// on the current object) continues, oldest first up to its named anchor:
// file updates planned on the same base, snapshotted stable, leased and
// started, whose payload and checkpoint still hold up. A failing read is
// {load, sqlite}; a candidate payload that does not hold up ends the listing
// as {load, invalid_stored_data}; a failing checkpoint check ends it with
// that check's failure.
std::expected<std::vector<NewerSaveCandidate>, StoreError> list_newer_save_lineage(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id,
    const OperationId& upload_operation_id, std::int64_t terminal_sequence);

// The older upload whose save the new upload (of `terminal_sequence`, on the
// current object) continues: the last of its lineage, nothing when the
// lineage is empty. Fails as the listing does.
std::expected<std::optional<std::string>, StoreError> find_newer_save_predecessor_upload(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id,
    const OperationId& upload_operation_id, std::int64_t terminal_sequence);

}  // namespace velmora::core
