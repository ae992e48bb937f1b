#pragma once

// Whether one generation of a remote conflict carries exactly the operation
// family the planner writes for it (preserve the local copy, apply the remote
// original, upload the copy), chained by exactly its dependencies, and whether
// the progress of those three operations agrees with the generation's state.
// Only reads, inside the caller's transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/operation/identifier.h"
#include "store/conflicts/conflict_record_row.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The columns of one `conflict_generations` row the check reads.
struct ConflictGenerationFacts {
  std::int64_t generation = 0;
  std::int64_t frozen_local_sequence = 0;
  std::string generation_state;
  sql::Bytes planned_local_object_identity;  // 37 bytes when sound
  std::int64_t active_operation_revision = 0;
  std::optional<std::string> preservation_operation_id;
  std::optional<std::string> apply_operation_id;
  std::optional<std::string> upload_operation_id;
  std::optional<sql::Bytes> verified_platform_identity;
};

// Success, or {load, invalid_stored_data} for a family that is not the
// planned one or whose progress disagrees with the generation; a failed read
// is {load, sqlite}. `previous` is the generation before (none for the
// first); `is_last` marks the conflict's highest generation, the only one
// whose apply and upload may still be under way.
// A recovery placement selected for the conflict must name the conflict's
// one recovery reservation, and its preservation must carry the same names;
// a preservation task that went missing then is the not-found error.
std::expected<void, StoreError> validate_conflict_generation_operations(StateStore& store, const RootKey& root_key,
                                                                        const ConflictRecord& conflict,
                                                                        const ConflictGenerationFacts& generation,
                                                                        const ConflictGenerationFacts* previous,
                                                                        bool is_last);

}  // namespace velmora::core
