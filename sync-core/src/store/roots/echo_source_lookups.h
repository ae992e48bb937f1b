#pragma once

// Lookups of an echo's settlement that the namespace certification and the
// superseded upload checks ask about one operation. Read-only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The facts of an echo with its mutation receipt.
// The source plan task an echo was planned from, with the echo's sequence.
struct EchoSourcePlan {
  std::string operation_id;
  std::string source_event_ids;  // the task's stored JSON array
  std::int64_t sequence = 0;
};
sql::Result<EchoSourcePlan> read_echo_source_plan(const sql::Row& row);

// The state word of the replacement bind obligation of a file update; none
// without one. A failed read is {load, sqlite}.
std::expected<std::optional<std::string>, StoreError> load_bind_obligation_state(StateStore& store,
                                                                                      const RootKey& root_key,
                                                                                      std::string_view operation_id);

// The plan the echo was planned from, when the echo is still the object's
// latest change at its place on its base and the journal entry records the
// object's current observation. A failed read is {load, sqlite}.
std::expected<std::optional<EchoSourcePlan>, StoreError> load_echo_source_plan(StateStore& store,
                                                                                   const RootKey& root_key,
                                                                                   std::string_view operation_id);

}  // namespace velmora::core
