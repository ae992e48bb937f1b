#pragma once

// The fenced view of one remote file a transfer is about to use: the store
// must still hold exactly the revision, size, content hash and link epoch the
// transfer was told about, and says where the file lives under the sync root
// and under which authority generation.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "model/item_state/placement.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

enum class TransferDigestKind : std::uint8_t {
  digest16 = 0,  // stored as 32 hexadecimal characters
  digest32 = 1,  // stored as 64 hexadecimal characters
  none = 2,
};

// The only request kind served here.
inline constexpr std::uint8_t item_transfer_request_kind = 3;

struct ItemTransferRequest {
  std::string item_id;
  std::int64_t expected_revision = 0;
  std::int64_t expected_size = 0;
  std::int64_t expected_identity_generation = 0;
  TransferDigestKind digest_kind = TransferDigestKind::none;
  std::vector<std::uint8_t> digest;
  std::uint8_t request_kind = item_transfer_request_kind;
  std::uint64_t request_value = 0;  // handed back twice
};

struct ItemTransferFacts {
  SerializedPlacement placement;
  std::string item_id;
  TransferDigestKind digest_kind = TransferDigestKind::none;
  std::vector<std::uint8_t> digest;
  std::int64_t size = 0;
  std::int64_t revision = 0;
  std::uint64_t request_value = 0;
  std::uint64_t echoed_request_value = 0;
  std::int64_t authority_generation = 0;
};

// Under the write lock (BEGIN IMMEDIATE), so the item cannot change between
// the checks and the placement. Any mismatch with the request, or an item
// that is not a live, present, clean file placeholder on a present link, is
// invalid input.
std::expected<ItemTransferFacts, StoreError> load_item_transfer_facts(StateStore& store, const RootKey& root_key,
                                                                      const ItemTransferRequest& request);

}  // namespace velmora::core
