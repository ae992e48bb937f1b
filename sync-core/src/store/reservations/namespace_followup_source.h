#pragma once

// Whether the rename or move a content follow-up upload rides on really came
// back: its echo is echoed at the revision the follow-up recorded, its
// hand-off target finished, and the journal entry the follow-up took its
// snapshot from is the rename's own settled entry (planned with a content
// follow-up) or a later one of the same object.

#include <cstdint>
#include <expected>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct NamespaceFollowupSource {
  std::string_view source_operation_id;
  std::string_view target_operation_id;
  std::int64_t echoed_revision = 0;
  LocalObjectId local_object_id;
  std::string_view item_id;
  std::int64_t journal_sequence = 0;
};

// A failing read is {load, sqlite}.
std::expected<bool, StoreError> namespace_followup_source_echoed(StateStore& store, const RootKey& root_key,
                                                                 const NamespaceFollowupSource& source);

}  // namespace velmora::core
