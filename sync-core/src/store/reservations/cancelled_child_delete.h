#pragma once

// Whether a child delete that a folder delete's cancellation page lists still
// stands as the page recorded it: the child was the delete of an object whose
// create the remote service had answered and echoed, and the folder delete
// cancelled it before it ever ran.

#include <cstdint>
#include <expected>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct CancelledChildDelete {
  std::string_view source_operation_id;  // the child's delete plan
  std::int64_t terminal_sequence = 0;
  std::int64_t authority_generation = 0;
  std::string_view created_item_id;
  std::string_view local_object_id_json;  // the object id as the plan's JSON stores it
  LocalObjectId local_object_id;
  std::string_view created_parent_item_id;
  std::string_view placement;
  std::string_view cancellation_operation_id;
};

// The delete plan (terminal sequence, generation, item and object as given)
// depends on the create whose echo ('file_create' or 'folder_create', no
// expected item, the given parent and placement) was answered and echoed and
// whose hand-off target succeeded under a lease; the plan's attempt 0 was
// cancelled by the folder delete untouched; the cancellation task exists and
// the generation is one the root has known. A failed read is
// {migration, sqlite}: it is asked while stored facts are vetted.
std::expected<bool, StoreError> cancelled_child_delete_proven(sql::Connection& conn, const RootKey& root_key,
                                                              const CancelledChildDelete& child);

}  // namespace velmora::core
