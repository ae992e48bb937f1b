#pragma once

// Open-time checks of the rows kept beside operation tasks: proposals raised
// before an operation, the content snapshots and echo expectations an upload
// leaves, the local scan de-duplication rows and each root's collision-scan
// state. Each reads its table in rowid pages and writes nothing; any row
// outside its domain refuses the open without naming the row.

#include <expected>

#include "store/db/store_error.h"

namespace velmora::core {

namespace sql {
class Connection;
}

std::expected<void, StoreError> validate_preoperation_proposal_rows(sql::Connection& conn);
std::expected<void, StoreError> validate_stable_content_snapshot_rows(sql::Connection& conn);
std::expected<void, StoreError> validate_mutation_echo_expectation_rows(sql::Connection& conn);
std::expected<void, StoreError> validate_local_scan_dedup_rows(sql::Connection& conn);
std::expected<void, StoreError> validate_root_collision_state_rows(sql::Connection& conn);

}  // namespace velmora::core
