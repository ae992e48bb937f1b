#pragma once

// The remote-apply claim walks each lane (executor family, priority) of a
// root's tasks in creation order. Every item ever applied leaves a finished
// task in its lane, so the walk keeps a floor per lane in the store handle
// (store/db/history_floors.h) and starts there: before the floor every task
// is finished, apart from the few live ones listed with it.
//
// A task counts as finished when the claim can never take it again: its
// intent is not a remote-apply one (task rows are immutable), or its latest
// attempt succeeded or was cancelled (the journal moves neither state and
// adds no attempt after them), or it failed for good without an open
// checkpoint (only an open relocation checkpoint brings such an attempt
// back, and a closed checkpoint never opens again). New tasks take a
// created order above every task of the root, so none can land before a
// floor whose task still exists; the page statement checks that it does.

#include <string>

#include "model/operation/identifier.h"
#include "store/db/sql_text.h"
#include "store/db/state_store.h"

namespace velmora::core {

// The lanes of root ?1: its distinct (family, priority) pairs, found one
// index seek at a time. Leaves the common table `lane(family, priority)`,
// whose last row has a NULL priority.
inline constexpr sql::ConstText remote_apply_lanes_cte =
    "family(name) AS ("
    "SELECT MIN(executor_family) FROM operation_tasks WHERE root_key=?1"
    " UNION ALL SELECT (SELECT MIN(executor_family) FROM operation_tasks WHERE root_key=?1"
    " AND executor_family>family.name) FROM family WHERE family.name IS NOT NULL),"
    " lane(family, priority) AS ("
    "SELECT family.name, (SELECT MIN(priority) FROM operation_tasks WHERE root_key=?1"
    " AND executor_family=family.name) FROM family WHERE family.name IS NOT NULL"
    " UNION ALL SELECT lane.family, (SELECT MIN(priority) FROM operation_tasks WHERE root_key=?1"
    " AND executor_family=lane.family AND priority>lane.priority) FROM lane WHERE lane.priority IS NOT NULL)";

// Moves the root's lane floors over the tasks that finished since the last
// call (over the whole history after an open). Read-only; run it before the
// transaction writes anything, so that what it sees finished is committed.
// It never fails its caller: on any failure the root's floors are dropped
// and the walk reads from the start, as it would without them.
void advance_remote_apply_lane_floors(StateStore& store, const RootKey& root_key);

// The root's floors as the candidate page binds them: a JSON array of
// [family, priority, created order, operation id, [live operation ids]].
std::string remote_apply_lane_floors_param(StateStore& store, const RootKey& root_key);

}  // namespace velmora::core
