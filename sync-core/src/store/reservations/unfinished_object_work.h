#pragma once

// Whether a local object, its item or the item's ancestors still have work
// in flight: asked before a plain re-observation may be recorded without
// planning anything.

#include <expected>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Journal entries pending, coalesced, planned or blocked; a pending
// proposal; an echo expectation not echoed or not observed; an
// unacknowledged native acknowledgement; a stable snapshot; a replacement
// lane from or to the object; a terminal absence; resident ranges of the
// item; a pending or blocked bind obligation of the item; or an operation
// affecting the item, outside the metadata executor, whose latest attempt
// neither succeeded nor was cancelled. A failed read is {load, sqlite}.
std::expected<bool, StoreError> object_has_unfinished_work(StateStore& store, const RootKey& root_key,
                                                           const LocalObjectId& local_object_id,
                                                           std::string_view item_id);

// Walks the item's tree ancestors in the scope (at most 128 levels; a walk
// that reaches level 128 counts as unfinished) and looks for a present local
// object linked to one of them with a pending proposal, an unechoed echo
// expectation or an unacknowledged native acknowledgement. A failed read is
// {load, sqlite}.
std::expected<bool, StoreError> ancestors_have_unfinished_work(StateStore& store, const RootKey& root_key,
                                                               std::string_view scope_id, std::string_view item_id);

}  // namespace velmora::core
