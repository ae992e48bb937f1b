#pragma once

// Counts over the pages of a directory delete cancellation (observation
// tasks carrying a cancellation page), which the open-time validation of
// observation tasks compares with what one page chain may hold. Each is one
// fixed statement; failures are the library's own, unchanged.

#include <cstdint>
#include <optional>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

// Pages of the parent delete that continue after `page_after` (none: a
// first page, whose member must be missing) in the scan pass after
// `scan_predecessor` (none: the first pass, member missing). A member that is
// present with the value null is not missing.
sql::Result<std::int64_t> cancellation_page_count(sql::Connection& conn, const RootKey& root_key,
                                                  std::string_view parent_source_operation_id,
                                                  std::optional<std::string_view> page_after,
                                                  std::optional<std::string_view> scan_predecessor);

// Pages of the parent delete at this sequence and generation, in the pass
// after `scan_predecessor`, whose last child is `last_child_operation_id`.
// A matching page with no children at all fails the statement.
struct CancellationParent {
  std::string_view source_operation_id;
  std::int64_t sequence = 0;
  std::int64_t authority_generation = 0;
};
sql::Result<std::int64_t> cancellation_last_child_page_count(sql::Connection& conn, const RootKey& root_key,
                                                             const CancellationParent& parent,
                                                             std::string_view last_child_operation_id,
                                                             std::optional<std::string_view> scan_predecessor);

}  // namespace velmora::core
