#pragma once

// A record of the moment a claim committed: the claim's identifiers and two
// counters of the connection, so that a later claim can tell whether
// anything was written in between, by this connection or another.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/db/state_store.h"

namespace velmora::core {

struct StoreChangeFence {
  std::string operation_id;
  std::string claim_id;
  std::optional<std::string> claim_detail_id;
  std::uint64_t writer_first = 0;  // the reconciler's current writer pair
  std::uint64_t writer_second = 0;
  std::int64_t total_changes = 0;  // rows changed through this connection since it opened
  std::int64_t data_version = 0;   // moves when another connection commits

  friend bool operator==(const StoreChangeFence&, const StoreChangeFence&) = default;
};

enum class FenceFailure : std::uint8_t { invalid_identifier, store };

// The identifiers must be non-blank and at most 1024 bytes (checked before
// anything is read). Runs outside any transaction, right after the claim's
// commit; writes nothing.
std::expected<StoreChangeFence, FenceFailure> capture_store_change_fence(
    StateStore& store, std::string_view operation_id, std::string_view claim_id,
    std::optional<std::string_view> claim_detail_id, std::uint64_t writer_first, std::uint64_t writer_second);

// The connection's total change count and data version now, in that order.
std::expected<std::pair<std::int64_t, std::int64_t>, FenceFailure> read_change_counters(StateStore& store);

}  // namespace velmora::core
