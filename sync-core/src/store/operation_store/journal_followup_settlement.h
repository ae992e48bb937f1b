#pragma once

// The journal events behind a content upload that followed a local rename or
// move: proving the upload came from exactly its source event, settling that
// event without a plan, and settling the older content events the upload
// made pointless. Inside the caller's transaction; the caller rolls back on
// every error.

#include <expected>
#include <optional>
#include <string>

#include "model/operation/identifier.h"
#include "model/operation/payload_bodies.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// How the journal entry an upload took its snapshot from is expected to
// stand: still pending, or settled (by a plan, or without one) with the
// object possibly replaced since.
struct FollowupJournalExpectation {
  bool settled = false;
  std::optional<std::string> plan_operation_id;  // settled only
  bool object_replaced = false;                  // settled only
};

// Whether the namespace follow-up upload `upload_operation_id` was made from
// exactly the journal event `event_id`, for the content the rename or move
// it follows came back with. No without a follow-up.
std::expected<bool, StoreError> namespace_followup_upload_source_proven(StateStore& store, const RootKey& root_key,
                                                                         const OperationId& upload_operation_id,
                                                                         const std::string& event_id,
                                                                         const UploadContentPayloadV1& upload,
                                                                         const FollowupJournalExpectation& expected);

// Settles the follow-up's still pending source event without a plan, and
// the older content events it supersedes; no when the event is not exactly
// as the follow-up was made from.
std::expected<bool, StoreError> settle_namespace_followup_event(StateStore& store, const RootKey& root_key,
                                                                const OperationId& upload_operation_id,
                                                                const std::string& event_id,
                                                                const UploadContentPayloadV1& upload);

// Settles, in batches of at most 512, the object's older content events
// that the settled terminal event `terminal_event_id` has made pointless.
std::expected<void, StoreError> settle_superseded_content_events(StateStore& store, const RootKey& root_key,
                                                                 const UploadContentPayloadV1& upload,
                                                                 const std::string& terminal_event_id);

}  // namespace velmora::core
