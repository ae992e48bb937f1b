#pragma once

// The root's active authority generation, as its `root_authority_state` row
// holds it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <variant>

#include "model/item_state/identity.h"
#include "model/item_state/placement.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/roots/root_reads.h"

namespace velmora::core {

// The root's active generation: none without a state row or while retired; a
// negative one is invalid stored data.
std::expected<std::optional<std::int64_t>, StoreError> active_authority_generation(StateStore& store,
                                                                                  const RootKey& root_key);

struct WindowsPlatformRegistration {
  RootTag registration_tag{};
  std::int64_t provider_registration_version = 0;
};

// The root's "windows" registration. A root with authority rows but no
// registration is invalid stored data; one with neither has none. Only
// provider version 1 is known (another is invalid input).
std::expected<std::optional<WindowsPlatformRegistration>, StoreError> read_windows_platform_registration(
    StateStore& store, const RootKey& root_key);

// Where the root's recovery picture points now, under its active authority
// generation and its "windows" registration.
struct RecoveryProjectionTarget {
  // The active recovery registration's area.
  struct RegistrationArea {
    std::string recovery_area_path;
    PlatformKey directory_identity;
    friend bool operator==(const RegistrationArea&, const RegistrationArea&) = default;
  };
  // A durable recovery record's destination parent: a folder named by its
  // scope path, or one named by its platform link.
  struct ScopePathParent {
    SerializedPlacement placement;
    friend bool operator==(const ScopePathParent&, const ScopePathParent&) = default;
  };
  struct PlatformParent {
    PlatformKey platform_local_identity;
    LinkToken link_token;
    std::int64_t identity_generation = 0;
    friend bool operator==(const PlatformParent&, const PlatformParent&) = default;
  };

  std::int64_t authority_generation = 0;
  std::int64_t recovery_projection_revision = 0;
  std::int64_t revision = 0;  // the registration's work revision, or the record's operation revision
  std::variant<RegistrationArea, ScopePathParent, PlatformParent> target;
  RootTag registration_tag{};
  std::int64_t provider_registration_version = 0;
};

// With `registration_form`, the root's active recovery registration;
// otherwise its first (by recovery id) durable ordinary recovery record whose
// generation is the family's active, locally durable one. None when there is
// none; a row that breaks its form is invalid stored data. One deferred
// transaction.
std::expected<std::optional<RecoveryProjectionTarget>, StoreError> load_recovery_projection_target(
    StateStore& store, const RootKey& root_key, bool registration_form);

// Gives up the root's active generation, with its recovery and preservation
// work, in one BEGIN IMMEDIATE transaction: the answer is the retired
// generation (none when there was none) and the recovery projection revision
// after the call, raised by one when a generation was retired. Calling it
// again changes nothing.
std::expected<std::pair<std::optional<std::int64_t>, std::int64_t>, StoreError> retire_active_authority(
    StateStore& store, const RootKey& root_key);

}  // namespace velmora::core
