#pragma once

// The create_placeholder tasks that bind an existing resident file and may
// run now: their one dependency, the creation the local side uploaded, has
// come back through the change feed at the revision the task expects.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

inline constexpr std::size_t max_ready_resident_binds = 512;

struct ResidentBindCursor {
  std::int64_t created_order = 0;
  std::string operation_id;
};

struct ReadyResidentBind {
  std::string operation_id;
  std::int64_t created_order = 0;
  std::uint64_t dispatch_value = 0;  // the caller's, handed back

  friend bool operator==(const ReadyResidentBind&, const ReadyResidentBind&) = default;
};

// In created order, then operation id, after the cursor; at most `limit`.
// Arguments out of range (limit outside 1 to 512, a negative time, a zero
// dispatch value) and rows that break their own rules both come back as a
// failed load of invalid stored data, without a database code.
std::expected<std::vector<ReadyResidentBind>, StoreError> list_ready_bind_existing_resident_tasks(
    StateStore& store, const RootKey& root_key, std::uint64_t dispatch_value, std::int64_t now_unix_ms,
    const std::optional<ResidentBindCursor>& cursor, std::size_t limit);

}  // namespace velmora::core
