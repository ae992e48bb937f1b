#pragma once

// The object that replaced a local object in a save-by-replacement, read from
// its replacement lane: where an office continuation looks for the file that
// now stands in the old one's place. No lane is the no-rows failure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/db/sql.h"

namespace velmora::core {

struct ReplacementLaneSuccessorRow {
  sql::Bytes new_local_object_id;
  std::optional<std::string> terminal_scan_id;  // the scan that proved the old object gone, when recorded
};
sql::Result<ReplacementLaneSuccessorRow> map_replacement_lane_successor_row(const sql::Row& row);
sql::Result<ReplacementLaneSuccessorRow> read_replacement_lane_successor_row(
    sql::Connection& conn, std::string_view root_key, std::span<const std::uint8_t> old_local_object_id);

}  // namespace velmora::core
