#pragma once

// The remote parent of an item a local create made, once that create has
// come back: the folder a cancelled child delete leaves the created item in.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct TerminalCreateEcho {
  LocalObjectId local_object_id;
  std::string_view created_item_id;
  std::string_view collision_key;
  std::string_view component;
  std::int64_t authority_generation = 0;
  std::string_view placement;  // the object's placement as the create recorded it
  std::string_view scope_id;
};

// The expected parent of the object's 'file_create' or 'folder_create' echo
// of that generation and placement (no expected item), answered and echoed,
// whose hand-off target's latest attempt succeeded under a lease, provided
// the created item is live in that owner or collaborator scope, holds the
// item reservation of that collision key and name under its parent, and no
// platform link names it yet. None otherwise; a failed read {load, sqlite}.
std::expected<std::optional<std::string>, StoreError> terminal_create_echo_parent(sql::Connection& conn,
                                                                                 const RootKey& root_key,
                                                                                 const TerminalCreateEcho& create);

}  // namespace velmora::core
