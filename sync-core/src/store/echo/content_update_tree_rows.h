#pragma once

// Three questions other parts of the engine put to the echo store: whether a
// content update's echo is complete, the logical size of a live remote
// item, and the next page of the bootstrap plan. Reads only.

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include "model/operation/identifier.h"
#include "model/operation/plan_task.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// True when the update's echo reached the item's current tree revision with
// the item, the object's base and the uploaded snapshot all holding what was
// sent, under the root's active authority and the upload's size limit, and
// the upload was planned from a plan on the revision it updated; or when the
// upload is a newer save whose predecessor's older save echoed exactly the
// revision this one updates, both planned on the same base. A failing read
// is {load, sqlite}.
std::expected<bool, StoreError> content_update_echo_certified(StateStore& store, const RootKey& root_key,
                                                              const OperationId& operation_id);

// The size a live (not tombstoned) tree item takes locally: 0 for a folder
// (which carries no size or 0), a file's own size. A missing row is
// {write, sqlite} without a code; any other kind or size is invalid stored
// data.
std::expected<std::uint64_t, StoreError> tree_item_logical_size(StateStore& store, const RootKey& root_key,
                                                                std::string_view item_id);

// The bootstrap plan's tasks after plan order `cursor`, in plan order, at
// most 512; empty at the end. The caller passes the last order it got as
// the next cursor. A failing read is {load, sqlite}; a stored task that does
// not decode is invalid stored data.
std::expected<std::vector<std::pair<std::int64_t, PlanTaskRecord>>, StoreError> load_bootstrap_task_page(
    StateStore& store, const RootKey& root_key, std::int64_t cursor);

}  // namespace velmora::core
