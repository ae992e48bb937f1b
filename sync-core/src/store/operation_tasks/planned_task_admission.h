#pragma once

// Whether a root's plan holds a placeholder create that the journal admitted
// exactly as planned and that may run now: the remote-apply claim asks it
// before it reports a root with nothing to claim as idle. (Whether a planned
// task's intent, payload, revision and guards fit together is checked by
// `validate_plan_task` when plan tasks are written and read.)

#include <cstdint>
#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Yes when the root's plan table (`plan_task_table`) holds a
// "create_placeholder" task (mode CreateIfMissing or unset, one affected
// item) whose admitted operation repeats it, whose item is live at the
// planned revision in a writable scope under a live folder that is the
// scope's root anchor or a settled linked local folder, whose link is still
// only planned and whose runtime state is a clean, missing, online-only
// placeholder at that revision; whose latest attempt is pending, runnable,
// or an interrupted retry due at `now_unix_ms`; under the active authority
// of the root's Windows registration; and with no effect authorization of
// the root, local object of the link's generation, transfer checkpoint, open
// remote-apply checkpoint, open bind obligation or unsettled echo in the way.
// The name reservation the planning took for the item does not count as in
// the way. A failed read is {load, sqlite}.
std::expected<bool, StoreError> create_placeholder_task_ready(StateStore& store, const RootKey& root_key,
                                                              std::int64_t now_unix_ms);

}  // namespace velmora::core
