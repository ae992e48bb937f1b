#pragma once

// Single-row reads of a root's platform registration and of an item's link
// with its runtime state, as placeholder planning and hydration need them.
// They run inside the caller's transaction; the caller names the step a
// failure belongs to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "change/remote_item_state.h"
#include "store/db/sql.h"
#include "store/remote_tree/platform_link_state.h"

namespace velmora::core {

// The platform stays text: its stored words ("windows", "macos") are not
// the placement platform's.
struct RootPlatformRow {
  std::string platform;
  sql::Bytes registration_tag;
  std::int64_t provider_registration_version = 0;
};

// The root's `sync_root_platforms` row; none when it has none.
sql::Result<std::optional<RootPlatformRow>> read_root_platform(sql::Connection& conn, std::string_view root_key);

// The item's link joined to its runtime state on the same root, item and
// scope. Values are returned as stored; the caller proves them.
struct LinkAndRuntimeStateRow {
  sql::Bytes link_token;
  std::int64_t identity_generation = 0;
  PlatformLinkState link_state = PlatformLinkState::planned;
  std::int64_t applied_revision = 0;
  std::optional<std::int64_t> pending_revision;
  std::optional<std::int64_t> platform_identity_generation;
  RemoteLifecycle remote_lifecycle = RemoteLifecycle::active;
  PlaceholderPresence placeholder_presence = PlaceholderPresence::missing;
  LocalMutationState local_mutation_state = LocalMutationState::clean;
};

sql::Result<std::optional<LinkAndRuntimeStateRow>> read_link_and_runtime_state(sql::Connection& conn,
                                                                               std::string_view root_key,
                                                                               std::string_view item_id,
                                                                               std::string_view scope_id);

}  // namespace velmora::core
