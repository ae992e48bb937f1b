#pragma once

#include "store/db/change_counter.h"

namespace velmora::core {

namespace sql {
class Connection;
}

// Installs the store's write observer on the connection and returns the
// counter it raises. It never refuses anything: it only notes that a tracked
// table (or column) is about to be written.
SharedStoreChangeCounter install_write_authorizer(sql::Connection& conn);

// Whether an authorizer action is a tracked write; raises the counter if so.
bool write_authorizer(StoreChangeCounter& counter, int action, const char* arg1, const char* arg2) noexcept;

// The decision alone, without a counter.
bool is_tracked_write(int action, const char* arg1, const char* arg2) noexcept;

}  // namespace velmora::core
