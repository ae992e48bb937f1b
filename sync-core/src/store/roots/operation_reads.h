#pragma once

// One-statement reads over an operation's task and attempt rows and the
// store's clock. Each runs in its caller's transaction and writes nothing;
// finding no row is the connection layer's no-rows failure, which the caller
// takes as absent or as a failure.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace operation_read_sql {
// ?1 root, ?2 operation.
inline constexpr std::string_view payload = "SELECT payload FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";
// ?1 root, ?2 operation, ?3 attempt number.
inline constexpr std::string_view attempt_state =
    "SELECT state FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3";
// ?1 root, ?2 operation; the first form takes ?3, at most this many.
inline constexpr std::string_view dependencies =
    "SELECT depends_on_operation_id FROM operation_dependencies WHERE root_key=?1 AND operation_id=?2"
    " ORDER BY depends_on_operation_id LIMIT ?3";
inline constexpr std::string_view all_dependencies =
    "SELECT depends_on_operation_id FROM operation_dependencies WHERE root_key=?1 AND operation_id=?2"
    " ORDER BY depends_on_operation_id";
// UTC, "YYYY-MM-DD HH:MM:SS".
inline constexpr std::string_view store_clock = "SELECT strftime('%Y-%m-%d %H:%M:%S','now')";
}  // namespace operation_read_sql

// The task's stored payload document, as text.
sql::Result<std::string> load_operation_payload(sql::Connection& conn, const RootKey& root_key,
                                                std::string_view operation_id);

// The operation's prerequisites in byte order, at most `limit`; a caller that
// must refuse an overlong list asks for one more than it accepts.
sql::Result<std::vector<std::string>> list_operation_dependencies(sql::Connection& conn, const RootKey& root_key,
                                                                  std::string_view operation_id, std::int64_t limit);

// Every prerequisite of the operation, in byte order.
sql::Result<std::vector<std::string>> list_all_operation_dependencies(sql::Connection& conn, const RootKey& root_key,
                                                                      std::string_view operation_id);

// The database's current UTC time in the store's date-time form.
sql::Result<std::string> read_store_clock(sql::Connection& conn);

}  // namespace velmora::core
