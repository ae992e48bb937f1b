#pragma once

#include <expected>

#include "store/store_error.h"

namespace velmora::core {

namespace sql {
class Connection;
}

// Proves the root-switch registry before a store is handed out.
// Stand-in until the registry document is read: passes only while neither
// root-switch singleton has been written.
std::expected<void, StoreError> validate_root_switch_registry(sql::Connection& conn);

}  // namespace velmora::core
