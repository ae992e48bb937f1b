#pragma once

// Statements over an item's resident ranges that several store operations
// share. Parameters: ?1 root key, ?2 item id; ?3 revision, ?4 size.

#include <string_view>

namespace velmora::core::resident_range_sql {

inline constexpr std::string_view delete_all = "DELETE FROM resident_ranges WHERE root_key=?1 AND item_id=?2";

// The single committed range 0..size of a fully resident item at a revision.
inline constexpr std::string_view insert_whole =
    "INSERT INTO resident_ranges(root_key,item_id,content_revision,range_start,range_end_exclusive,committed,"
    "checkpoint_revision) VALUES (?1,?2,?3,0,?4,1,?3)";

// Moves every range of the item to a new revision whose content is the same.
inline constexpr std::string_view restamp =
    "UPDATE resident_ranges SET content_revision=?3,checkpoint_revision=?3 WHERE root_key=?1 AND item_id=?2";

}  // namespace velmora::core::resident_range_sql
