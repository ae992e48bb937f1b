#pragma once

// When the runtime's main task should wake for the next interrupted
// remote-apply retry, and parking a not yet started content refresh while
// the download-traffic limit blocks downloads.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/remote_apply/claim.h"
#include "store/remote_apply/refresh_admission.h"

namespace velmora::core {

// The earliest not-before time, later than `now_unix_ms`, of an interrupted
// retry the claim could resume (latest attempt, open checkpoint, item still
// in the tree in the form its effect expects, a removal only once its folder
// is empty and, while a pin is held, only the pinned removal). None when
// nothing waits beyond now. Before answering, every waiting retry of the
// root with an open checkpoint must carry a retry record the claim
// understands; one that does not is invalid stored data. Read-only.
std::expected<std::optional<std::int64_t>, StoreError> next_remote_apply_retry_due(
    StateStore& store, const RootKey& root_key, std::int64_t now_unix_ms,
    const std::optional<RemoteApplyRemovalPin>& removal_pin);

// The one kind of block this store parks for.
inline constexpr std::uint8_t download_traffic_block_kind = 1;
inline constexpr std::size_t max_download_traffic_block_label_bytes = 128;

// Parks the refresh's untouched attempt 0 as "blocked" with
// "download_traffic_blocked" while everything the admission names is still
// current. True when parked; false, with nothing changed, when the refresh
// started, was parked already or no longer matches. The kind and label are
// checked, not stored.
std::expected<bool, StoreError> block_refresh_for_download_traffic(StateStore& store, const RootKey& root_key,
                                                                  const RefreshContentAdmission& admission,
                                                                  std::uint8_t kind, std::string_view label);

}  // namespace velmora::core
