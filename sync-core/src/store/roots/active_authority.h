#pragma once

// The root's active authority generation, as its `root_authority_state` row
// holds it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "item_state/identity.h"
#include "operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// None when the root has no active generation (it was retired); the no-rows
// failure when the root has no authority state at all. Runs inside the
// caller's transaction; the caller names the step a failure belongs to.
sql::Result<std::optional<std::int64_t>> read_active_authority_generation(sql::Connection& conn,
                                                                          std::string_view root_key);

// The root's authority state row as stored: its active generation (none
// while retired) and its recovery projection revision.
struct RootAuthorityStateRow {
  std::optional<std::int64_t> active_generation;
  std::int64_t recovery_projection_revision = 0;
};
// None when the root has no state row. Runs inside the caller's transaction;
// the caller names the step a failure belongs to.
sql::Result<std::optional<RootAuthorityStateRow>> read_root_authority_state_row(sql::Connection& conn,
                                                                                std::string_view root_key);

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

// Gives up the root's active generation, with its recovery and preservation
// work, in one BEGIN IMMEDIATE transaction: the answer is the retired
// generation (none when there was none) and the recovery projection revision
// after the call, raised by one when a generation was retired. Calling it
// again changes nothing.
std::expected<std::pair<std::optional<std::int64_t>, std::int64_t>, StoreError> retire_active_authority(
    StateStore& store, const RootKey& root_key);

}  // namespace velmora::core
