#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The proposal's directory delete seal, while still only accepted, becomes
// "cancelled"; a proposal without one, or with a later seal, is left as it
// is. Inside the caller's transaction.
std::expected<void, StoreError> cancel_directory_delete_seal(StateStore& store, const RootKey& root_key,
                                                             std::string_view proposal_id);

// What a directory delete proposal sealed when it was accepted.
struct DirectoryDeleteSeal {
  std::int64_t authority_generation = 0;
  std::int64_t member_count = 0;
  std::array<std::uint8_t, 32> members_digest{};
  PlatformKey root_platform_key;
  std::string parent_facts_json;

  friend bool operator==(const DirectoryDeleteSeal&, const DirectoryDeleteSeal&) = default;
};

// The seal of the proposal (id and rowid) while it is "accepted" or
// "absent"; none otherwise. A failed read is the load failure; a seal whose
// digest or key has the wrong size is invalid stored data.
std::expected<std::optional<DirectoryDeleteSeal>, StoreError> read_directory_delete_seal(
    StateStore& store, const RootKey& root_key, std::string_view proposal_id, std::int64_t proposal_rowid);

}  // namespace velmora::core
