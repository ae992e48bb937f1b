#pragma once

// An item's platform link read together with its runtime state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

struct PlatformLinkRuntimeRow {
  std::int64_t link_identity_generation = 0;
  std::int64_t platform_identity_generation = 0;  // the runtime state's
  std::int64_t applied_revision = 0;
  std::optional<std::int64_t> pending_revision;
  std::string pending_remote_action;
  std::string link_state;
  std::string placeholder_presence;
};

// None when the item has no link with a runtime state in the link's scope.
sql::Result<std::optional<PlatformLinkRuntimeRow>> load_platform_link_runtime_row(sql::Connection& conn,
                                                                                  const RootKey& root_key,
                                                                                  std::string_view item_id);

}  // namespace velmora::core
