#pragma once

// Where a file of the remote tree lives below the sync root, as name
// components: its scope's virtual path, then the names of its ancestors from
// the topmost one below the scope root down to the file itself. Read-only,
// inside the caller's transaction.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

// Every way the walk can fail, a database failure included, is this one
// value: the callers show paths and turn it into their own failure.
enum class FileTreePathRefusal : std::uint8_t { unresolvable };

inline constexpr std::size_t max_file_tree_path_components = 128;
inline constexpr std::size_t max_file_tree_path_bytes = 4096;  // components joined with "/"

namespace file_tree_path_sql {

inline constexpr std::string_view tree_walk_row =
    "SELECT scope_id,parent_item_id,name,kind,tombstone FROM sync_tree_items WHERE root_key=?1 AND item_id=?2";

inline constexpr std::string_view is_scope_root_item =
    "SELECT EXISTS(SELECT 1 FROM scope_root_identities WHERE root_key=?1 AND scope_id=?2 AND item_id=?3)";

}  // namespace file_tree_path_sql

// The walk refuses a folder as the item, a file above it, a tombstone, an
// item of another scope, a name that cannot be one component, a loop, a
// chain that never meets the scope root, a file that is itself the scope
// root, more than 128 components and a joined length above 4096 bytes. The
// scope root item's own name is not a component: the virtual path stands for
// it. The list is never empty.
std::expected<std::vector<std::string>, FileTreePathRefusal> resolve_file_tree_path(sql::Connection& conn,
                                                                                    const RootKey& root_key,
                                                                                    std::string_view scope_id,
                                                                                    std::string_view item_id);

}  // namespace velmora::core
