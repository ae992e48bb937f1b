#pragma once

// Whether the native acknowledgement of a content update may mark its file
// in sync now. Renames and moves are never ready here: only a content update
// has a proof of the content the placeholder will be marked as holding.
// Read only.

#include <expected>
#include <optional>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/observations/native_ack_proof.h"

namespace velmora::core {

// The operation's candidate when it is a provable, untouched acknowledgement
// of a "file_update" echo, no sealed directory delete holds its file or an
// ancestor folder, and the update is proven in sync at exactly its echoed
// revision. None when not ready; failures are the checks' own.
std::expected<std::optional<NativeEchoAckCandidate>, StoreError> native_echo_ack_ready(StateStore& store,
                                                                                       const RootKey& root_key,
                                                                                       std::string_view operation_id);

}  // namespace velmora::core
