#pragma once

// Whether the rename or move a content follow-up names is settled: its
// hand-off, its native acknowledgement and the uploads it superseded all
// closed. Read only, inside the caller's transaction.

#include <expected>

#include "model/operation/identifier.h"
#include "model/operation/payload_bodies.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// STAND-IN (fails closed), echo and content snapshot store: not proven yet
// for any follow-up, so the answer is no and a caller that needs a settled
// follow-up falls back to its next kind of upload. Writes nothing.
std::expected<bool, StoreError> namespace_followup_source_is_settled(StateStore& store, const RootKey& root_key,
                                                                     const NamespaceContentFollowupV1& followup);

}  // namespace velmora::core
