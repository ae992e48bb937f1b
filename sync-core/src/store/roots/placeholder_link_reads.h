#pragma once

// The single-row read of an item's link with its runtime state, as
// placeholder planning and hydration need it (beside the root's platform
// row, which they read with it). It runs inside the caller's transaction;
// the caller names the step a failure belongs to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/change/remote_item_state.h"
#include "store/db/sql.h"
#include "store/remote_tree/platform_link_state.h"
#include "store/roots/root_reads.h"

namespace velmora::core {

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
