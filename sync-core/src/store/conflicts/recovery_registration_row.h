#pragma once

// The one reader of a `recovery_registrations` row: the registration of the
// recovery area a root's preserved copies go to.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct RecoveryRegistration {
  enum class State : std::uint8_t { pending, active };
  State state = State::pending;
  std::uint64_t registration_generation = 0;  // 1 or more
  Digest32 marker_token{};
  std::uint8_t marker_version = 0;      // 1 or 2
  std::uint16_t candidate_ordinal = 0;  // 1 to 1024
  // Both present exactly while active.
  std::optional<std::string> recovery_area_path;
  std::optional<PlatformKey> directory_identity;

  friend bool operator==(const RecoveryRegistration&, const RecoveryRegistration&) = default;
};

// Columns: state, registration_generation, marker_token, marker_version,
// candidate_ordinal, recovery_area_path, directory_identity. Only a pending
// or active registration is read; anything else, or a value out of its
// range, is invalid stored data, and a failed read {load, sqlite, code}.
std::expected<RecoveryRegistration, StoreError> decode_recovery_registration_row(const sql::Row& row);

// The root's recovery registration, none without one; a failed read is
// {load, sqlite, code}.
std::expected<std::optional<RecoveryRegistration>, StoreError> read_recovery_registration(StateStore& store,
                                                                                         const RootKey& root_key);

}  // namespace velmora::core
