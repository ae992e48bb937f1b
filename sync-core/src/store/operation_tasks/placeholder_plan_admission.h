#pragma once

// Before the activity store counts a plan's progress, every placeholder
// create the plan lists must have been admitted to the journal exactly as
// planned: a plan task whose admitted operation differs in any recorded fact
// means the store is inconsistent.

#include <cstdint>
#include <expected>

#include "model/operation/identifier.h"
#include "store/db/sql_text.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/operation_tasks/dispatch_lookups.h"

namespace velmora::core {

// The admitted task (alias "admitted") repeats the plan task (alias
// "source"), its payload taken from the placeholder materialization or else
// the metadata payload. Nullable values are compared with IS, so a missing
// one is a mismatch rather than unknown.
inline constexpr sql::ConstText admitted_placeholder_as_planned =
    "admitted.intent='create_placeholder' AND admitted.idempotency_key=source.idempotency_key"
    " AND admitted.source_event_ids=source.causes AND admitted.affected_identities=source.affected"
    " AND admitted.expected_revision IS source.expected_revision AND admitted.preconditions=source.preconditions"
    " AND json(source.guards) IS json(json_extract(admitted.payload,'$.guards'))"
    " AND json(COALESCE(json_extract(admitted.payload,'$.payload.PlaceholderMaterialization.task'),"
    "json_extract(admitted.payload,'$.payload.Metadata'))) IS json(source.payload)"
    " AND (SELECT COUNT(*) FROM operation_dependencies AS dependency WHERE dependency.root_key=admitted.root_key"
    " AND dependency.operation_id=admitted.operation_id)"
    "=(json_extract(source.payload,'$.CreatePlaceholder.parent_operation_id') IS NOT NULL)"
    " AND NOT EXISTS(SELECT 1 FROM operation_dependencies AS dependency WHERE dependency.root_key=admitted.root_key"
    " AND dependency.operation_id=admitted.operation_id"
    " AND dependency.depends_on_operation_id IS NOT "
    "json_extract(source.payload,'$.CreatePlaceholder.parent_operation_id'))";

// Every "create_placeholder" task of generation `plan_generation` in `table`
// that creates or binds (materialization mode CreateIfMissing, the default,
// or BindExistingResident) has an admitted operation of the same id with the
// same intent, idempotency key, causes, affected identities, expected
// revision, preconditions, guards and payload (both compared as JSON), and a
// dependency on exactly its planned parent, if any. A mismatch, or a
// negative generation, is {load, invalid_stored_data}; a failed read {load,
// sqlite}. Writes nothing.
std::expected<void, StoreError> check_placeholder_plan_admission(StateStore& store, const RootKey& root_key,
                                                                 std::int64_t plan_generation, PlanTaskTable table);

}  // namespace velmora::core
