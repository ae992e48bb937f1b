#pragma once

// The rows that say what of an item's content lies on disk: the content
// columns of its runtime state and its resident ranges. Each shape has its
// one reader here; they run inside the caller's transaction and the caller
// names the step a failure belongs to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/change/remote_item_state.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

// The content columns of an item's runtime state, as stored.
struct RuntimeContentRow {
  std::optional<std::int64_t> version;
  std::optional<std::int64_t> bound_revision;
  std::optional<std::string> fingerprint;
  ContentPresence presence = ContentPresence::online_only;
};

// The no-rows failure when the item has no runtime state.
sql::Result<RuntimeContentRow> read_runtime_content(sql::Connection& conn, const RootKey& root_key,
                                                    std::string_view item_id);

// One resident range row, as stored: the caller proves the values.
struct ResidentRangeRow {
  std::int64_t content_revision = 0;
  std::int64_t range_start = 0;
  std::int64_t range_end_exclusive = 0;
  bool committed = false;
  std::int64_t checkpoint_revision = 0;
};

// The item's rows of any revision, committed or not, ordered by start and
// then end; at most `limit` of them.
sql::Result<std::vector<ResidentRangeRow>> read_resident_ranges(sql::Connection& conn, const RootKey& root_key,
                                                               std::string_view item_id, std::int64_t limit);

// The item's committed rows of one content revision, ordered by start and
// then end.
sql::Result<std::vector<ResidentRangeRow>> read_committed_resident_ranges(sql::Connection& conn,
                                                                         const RootKey& root_key,
                                                                         std::string_view item_id,
                                                                         std::int64_t content_revision);

}  // namespace velmora::core
