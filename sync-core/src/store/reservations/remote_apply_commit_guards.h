#pragma once

// Yes-or-no questions the commit of a platform-acknowledged remote apply asks
// inside its own transaction before it writes.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The checkpoint row the acknowledged apply stands on, named by every one of
// its identifying values.
struct AcknowledgedCheckpointKey {
  std::string_view operation_id;
  std::string_view idempotency_key;
  std::int64_t attempt_number = 0;
  std::string_view item_id;
  std::int64_t revision = 0;
  std::span<const std::uint8_t> link_token;
  std::int64_t identity_generation = 0;
  std::string_view effect;                   // stored effect text
  std::string_view expected_prior_presence;  // stored presence text
};

// Whether a remote-apply checkpoint with exactly these values stands at
// phase "platform_acknowledged".
std::expected<bool, StoreError> remote_apply_checkpoint_acknowledged(StateStore& store, const RootKey& root_key,
                                                                    const AcknowledgedCheckpointKey& key);

// Whether an operation waiting on `operation_id` will bring `item_id`'s
// content up to `revision` itself: a content refresh or placement of that
// item alone at that revision whose latest attempt is still to run
// ("pending", "runnable" or "waiting_retry").
std::expected<bool, StoreError> has_pending_successor_content_task(StateStore& store, const RootKey& root_key,
                                                                  const OperationId& operation_id,
                                                                  std::int64_t revision, std::string_view item_id);

}  // namespace velmora::core
