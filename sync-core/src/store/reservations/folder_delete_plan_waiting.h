#pragma once

// Whether a folder's delete plan is still only planned: the one question a
// child's cancellation asks of the folder delete before it leans on it.

#include <cstdint>
#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The task is a delete plan of a folder on the linked item `folder_item_id`,
// of that authority generation, whose attempt 0 is pending or runnable and
// untouched (no lease, never started or finished, no retry, no checkpoint).
// A failed read is {load, sqlite}.
std::expected<bool, StoreError> folder_delete_plan_waiting(sql::Connection& conn, const RootKey& root_key,
                                                           std::string_view folder_delete_operation_id,
                                                           std::string_view folder_item_id,
                                                           std::int64_t authority_generation);

}  // namespace velmora::core
