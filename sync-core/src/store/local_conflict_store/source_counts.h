#pragma once

// How many frozen sources a local conflict holds, and how many of its
// generations preserve a local-only copy.

#include <cstdint>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

struct LocalConflictSourceCounts {
  std::uint64_t sources = 0;
  std::uint64_t local_only_generations = 0;
};

// Always one row: an unknown conflict counts zero of both.
sql::Result<LocalConflictSourceCounts> load_local_conflict_source_counts(sql::Connection& conn,
                                                                         const RootKey& root_key,
                                                                         std::string_view conflict_id);

}  // namespace velmora::core
