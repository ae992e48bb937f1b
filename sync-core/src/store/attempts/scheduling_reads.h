#pragma once

// What the reconciler asks before it sleeps or dispatches: the uploads that
// may be handed to the runtime now, and the earliest retry time of each
// family of waiting work. Read only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "model/operation/dispatch_failure.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"

namespace velmora::core {

struct ReadyUploadQuery {
  std::optional<OperationId> after;  // the last id of the previous page
  std::int64_t limit = 8;            // 1 to 8
  std::int64_t now_unix_ms = 0;
  bool include_undated = false;  // also uploads waiting for a retry without a time
};

// User uploads whose latest attempt may run now (runnable and never leased,
// or waiting for a retry that is due) and whose dependencies all last
// succeeded, in id order. A limit outside 1..8 or a negative time is
// `invalid_input`; a failing read is `store`.
std::expected<std::vector<std::string>, DispatchFailure> list_ready_upload_operations(StateStore& store,
                                                                                     const RootKey& root_key,
                                                                                     const ReadyUploadQuery& query);

// The earliest retry time of a user upload waiting after a retryable failure
// whose dependencies all finished; none when no upload waits. `now` is only
// checked.
std::expected<std::optional<std::int64_t>, DispatchFailure> earliest_upload_retry_time(StateStore& store,
                                                                                       const RootKey& root_key,
                                                                                       std::int64_t now_unix_ms);

// The earliest retry time after `after` of any handed-off mutation waiting
// after a retryable failure.
std::expected<std::optional<std::int64_t>, DispatchFailure> earliest_handoff_retry_time(StateStore& store,
                                                                                        const RootKey& root_key,
                                                                                        std::int64_t after_unix_ms);

// As above, only for renames and moves handed off from a succeeded local
// namespace plan whose echo still waits under the active authority.
std::expected<std::optional<std::int64_t>, DispatchFailure> earliest_namespace_handoff_retry_time(
    StateStore& store, const RootKey& root_key, std::int64_t after_unix_ms);

// As the namespace form, widened to folder creations and, with
// `include_linked_deletes`, to deletes of linked files and folders.
std::expected<std::optional<std::int64_t>, DispatchFailure> earliest_materialization_retry_time(
    StateStore& store, const RootKey& root_key, std::int64_t after_unix_ms, bool include_linked_deletes);

}  // namespace velmora::core
