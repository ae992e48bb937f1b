#pragma once

// Which remote scope and folder the stable parent of a local placement
// stands for, so that a name can be reserved under it. Strict: anything but
// exactly one clean, settled parent folder is unresolved, and the caller
// decides what that means for its step.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// How far a scope root folder may still be unsettled (root anchors only).
enum class ParentAdmission : std::uint8_t {
  strict = 0,
  unmaterialised_scope_root = 1,  // also a scope root not yet in the runtime
  with_sync_root_folder = 2,      // also the sync root's own top folder, by its directory identity
  sync_root_folder_only = 3,      // only the sync root's top folder, by its directory identity
};

struct ReservationParent {
  std::string scope_id;
  std::string parent_item_id;
  std::string collision_key;
  std::string component;

  friend bool operator==(const ReservationParent&, const ReservationParent&) = default;
};

// Nothing when unresolved: a placement that does not read, a stable parent
// of another kind, or no single parent. `item_id` lets a root-anchored item
// whose scope root is gone fall back on its own item reservation. A failing
// read is {load, sqlite}. Runs inside the caller's transaction; writes nothing.
std::expected<std::optional<ReservationParent>, StoreError> resolve_reservation_parent(
    StateStore& store, const RootKey& root_key, std::string_view placement,
    std::optional<std::string_view> scope_filter, std::optional<std::string_view> item_id, ParentAdmission mode);
// The same on a bare connection, for the checks that run while a store file
// is being opened.
std::expected<std::optional<ReservationParent>, StoreError> resolve_reservation_parent(
    sql::Connection& conn, const RootKey& root_key, std::string_view placement,
    std::optional<std::string_view> scope_filter, std::optional<std::string_view> item_id, ParentAdmission mode);

}  // namespace velmora::core
