#pragma once

// Yes-or-no lookups of the dispatch checks. Each answers from one EXISTS; a
// failing read is {load, sqlite}.

#include <cstdint>
#include <expected>
#include <string_view>

#include "item_state/identity.h"
#include "operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct NameSlot {
  std::string_view scope_id;
  std::string_view parent_identity;
  std::string_view collision_key;
  std::string_view selected_name;
};

// The local object holds exactly this name slot.
std::expected<bool, StoreError> local_object_reservation_exists(StateStore& store, const RootKey& root_key,
                                                                const NameSlot& slot,
                                                                const LocalObjectId& local_object_id);

// The item holds exactly this name slot.
std::expected<bool, StoreError> item_reservation_exists(StateStore& store, const RootKey& root_key,
                                                        const NameSlot& slot, std::string_view item_id);

// A new owner-scope folder the runtime does not know yet, whose parent is
// absent or not live: a parent a folder create may still go under.
std::expected<bool, StoreError> orphan_owner_folder_unmaterialised(StateStore& store, const RootKey& root_key,
                                                                   std::string_view scope_id,
                                                                   std::string_view item_id);

// A sealed, absent directory delete in the active generation for the
// folder's deletion at `sequence`, planned by `source_operation_id`, whose
// deleted event that task lists.
std::expected<bool, StoreError> sealed_absent_folder_delete_exists(StateStore& store, const RootKey& root_key,
                                                                   std::string_view source_operation_id,
                                                                   const LocalObjectId& local_object_id,
                                                                   std::int64_t sequence,
                                                                   std::int64_t authority_generation);

}  // namespace velmora::core
