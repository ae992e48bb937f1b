#pragma once

// What the local object store vouches for when a plan over one of its
// objects is certified: the object's settled content echoes, a namespace
// source behind a follow-up upload, and the content lineage through its
// replacements. Reads only.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The file-update operations whose echoes are settled on the object for the
// active authority generation.
// STAND-IN (fails closed) until the local object store's statements are
// built: lists none yet.
std::expected<std::vector<std::string>, StoreError> settled_echo_operations_for_object(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id);

// 1 when the upload follows a certified namespace hand-off source, else 0.
// STAND-IN (fails closed) until the local object store's statements are
// built: 0.
std::expected<int, StoreError> load_namespace_certificate_source(StateStore& store, const RootKey& root_key,
                                                                 const OperationId& upload_operation_id);

// Whether the content echoes of the object and its replacing successors are
// settled and agree with the link, runtime state and tree item.
// STAND-IN (fails closed) until the local object store's statements are
// built: no.
std::expected<bool, StoreError> object_content_lineage_settled(StateStore& store, const RootKey& root_key,
                                                               const LocalObjectId& local_object_id);

}  // namespace velmora::core
