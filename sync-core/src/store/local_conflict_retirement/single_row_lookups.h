#pragma once

// One-statement, one-row lookups of the local conflict retirement: the
// definition of a business child task, with or without its completion
// certificate, and the consistency probe over retiring conflict sources.
// Each answers the first row, none when there is none, or the library's
// failure as it came. Columns are read strictly: a NULL fails the read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"

namespace velmora::core {

// Only a child still "planned" or "bound".
sql::Result<std::optional<std::string>> load_open_business_child_definition(StateStore& store,
                                                                            const RootKey& root_key,
                                                                            std::string_view conflict_id,
                                                                            std::int64_t generation,
                                                                            const OperationId& child_operation_id);

// The child of the conflict generation in any phase.
sql::Result<std::optional<std::string>> load_business_child_definition(StateStore& store, const RootKey& root_key,
                                                                       std::string_view conflict_id,
                                                                       std::int64_t generation);

struct BusinessChildCompletion {
  std::string child_definition;
  std::string completion_certificate;

  friend bool operator==(const BusinessChildCompletion&, const BusinessChildCompletion&) = default;
};

// A child that is not completed has no certificate, and the read fails.
sql::Result<std::optional<BusinessChildCompletion>> load_business_child_completion(
    StateStore& store, const RootKey& root_key, const OperationId& child_operation_id);

// True when a source that is releasing its original does not have exactly
// one releasing turn with native uncertainty, or a source whose original is
// completed does not have exactly one authorised, certain, completed turn.
sql::Result<bool> retirement_phase_mismatch_exists(StateStore& store);

}  // namespace velmora::core
