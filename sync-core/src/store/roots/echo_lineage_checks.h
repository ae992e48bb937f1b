#pragma once

// Two read-only questions about the local source of an echoed operation:
// whether the file it came from has been replaced by a successor whose
// history is all the system's own work, and whether an upload still stands
// for its object's content (or was superseded before it stored anything).

#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/roots/echo_expectation_reads.h"

namespace velmora::core {

namespace echo_lineage_sql {
// ?1 root, ?2 operation.
inline constexpr std::string_view echo_source_object =
    "SELECT old.local_object_id,old.platform_key,old.creation_evidence FROM mutation_echo_expectations echo"
    " JOIN local_objects old ON old.root_key=echo.root_key AND old.local_object_id=echo.local_object_id"
    " WHERE echo.root_key=?1 AND echo.operation_id=?2";
inline constexpr std::string_view echo_local_object_id = echo_read_sql::load_echo_object_id;
}  // namespace echo_lineage_sql

// The operation's echo source is certified as a namespace source for this
// very operation, and its file has a recognised replacement. A failed read
// is {load, sqlite}; the certification's failures pass through.
std::expected<bool, StoreError> echo_source_has_pending_replacement(StateStore& store, const RootKey& root_key,
                                                                    std::string_view operation_id);

// The upload stands for its object's upload lineage, or its attempts show it
// was superseded before it stored anything. Failures pass through.
std::expected<bool, StoreError> upload_source_supersession_state(StateStore& store, const RootKey& root_key,
                                                                 std::string_view upload_operation_id);

}  // namespace velmora::core
