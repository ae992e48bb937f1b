#pragma once

// Collecting reads over the office plain-successor sources of local
// conflicts, and the file and folder counts of a completion notice. Each
// read returns every row of its statement (at most two sources, so a caller
// tells one match from several) or its first failure; read-only, inside the
// caller's transaction.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/db/sql.h"

namespace velmora::core {

struct LocalConflictSourceReference {
  std::string conflict_id;
  std::uint64_t generation = 0;  // 1 to 16; a negative stored value fails the read
};
sql::Result<LocalConflictSourceReference> map_local_conflict_source_reference(const sql::Row& row);

// Sources saved for the item's canonical snapshot at `revision` under this
// link token, each the first generation of its conflict with that snapshot
// and token, while the tree item is live at a newer revision in the
// snapshot's scope.
sql::Result<std::vector<LocalConflictSourceReference>> collect_successor_sources_by_link(
    sql::Connection& conn, std::string_view root_key, std::span<const std::uint8_t> link_token,
    std::string_view item_id, std::int64_t revision);

// The active plain-successor source of the unresolved conflict whose source
// object is this dirty file at `change_sequence`, still the object the
// source froze (journal, USN not below, placement, base), under the root's
// active authority generation `authority_generation`, with no replacement
// lane leaving the object.
sql::Result<std::vector<LocalConflictSourceReference>> collect_successor_sources_by_object(
    sql::Connection& conn, std::string_view root_key, std::span<const std::uint8_t> local_object_id,
    std::int64_t change_sequence, std::int64_t authority_generation);

// The files and folders a completion notice counts for a root, from the
// connection's temporary table `completion_notification_files` (root_key,
// item_id, item_kind "file" or "folder"); 0 and 0 without rows. The table is
// made by `reset_completion_notification_files` or when a notice cycle
// begins (completion_notice_tables.h); on a connection that did neither the
// read fails.
struct CompletionKindCounts {
  std::int64_t file_count = 0;
  std::int64_t folder_count = 0;
};
sql::Result<CompletionKindCounts> map_completion_kind_counts(const sql::Row& row);
sql::Result<CompletionKindCounts> read_completion_kind_counts(sql::Connection& conn, std::string_view root_key);

}  // namespace velmora::core
