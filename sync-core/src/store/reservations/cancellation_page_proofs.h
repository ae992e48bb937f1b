#pragma once

// What the store must still show for a folder delete's cancellation page to
// be believed at open: the page itself was born settled and never ran, a new
// scan pass starts only from a pass that ended, and each child it lists was
// cancelled exactly as the page says (its hand-off target, or its own plan,
// untouched and cancelled by the folder delete). All read only, inside the
// caller's transaction; a failed read is {migration, sqlite}, since they are
// asked while stored rows are vetted.

#include <cstdint>
#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The generation is one the root has known, and the page's only attempt is
// attempt 0, "succeeded" at once: no lease, never started, finished at 0, no
// retry, checkpoint 0.
std::expected<bool, StoreError> cancellation_attempt_recorded(sql::Connection& conn, const RootKey& root_key,
                                                              std::string_view operation_id,
                                                              std::int64_t authority_generation);

// The predecessor is a page of the same parent delete, sequence and
// generation, and no page of its scan pass continues from its last child:
// the pass it belongs to had ended.
struct CancellationScanPredecessor {
  std::string_view predecessor_operation_id;
  std::string_view parent_source_operation_id;
  std::int64_t parent_sequence = 0;
  std::int64_t authority_generation = 0;
};
std::expected<bool, StoreError> cancellation_scan_predecessor_closed(sql::Connection& conn, const RootKey& root_key,
                                                                     const CancellationScanPredecessor& predecessor);

// The source handed off to the mutation operation in this generation, the
// source's echo still waits wholly untouched, the source's attempt 0 was
// settled at once by the writer, and the target's attempt 0 was cancelled by
// the folder delete before it ever ran.
std::expected<bool, StoreError> cancelled_child_handoff_recorded(sql::Connection& conn, const RootKey& root_key,
                                                                 std::string_view source_operation_id,
                                                                 std::string_view mutation_operation_id,
                                                                 std::int64_t authority_generation);

// The child's plan (this generation, this terminal sequence) has only its
// attempt 0, cancelled by the folder delete before it ran, no receipt, no
// transfer checkpoint, and every journal entry it planned is settled.
std::expected<bool, StoreError> cancelled_child_plan_untouched(sql::Connection& conn, const RootKey& root_key,
                                                               std::string_view source_operation_id,
                                                               std::int64_t authority_generation,
                                                               std::int64_t terminal_sequence);

}  // namespace velmora::core
