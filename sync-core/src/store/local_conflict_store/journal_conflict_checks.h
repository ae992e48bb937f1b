#pragma once

// What the operation journal's start-up proof asks the local conflict store:
// whether a root's conflict records hold together, and whether an odd
// attempt history belongs to conflict work still in progress. Read only.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace sql {
class Connection;
}

// Yes when the root has no local conflict source. STAND-IN (fails closed):
// the validation of the root's conflict records is not built, so a root
// with any answers no.
std::expected<bool, StoreError> verify_root_local_conflicts(sql::Connection& conn, const RootKey& root_key);

// STAND-IN (fails closed): answers no; recognising the local-only
// preservation restarted after a "capability_disabled" cancellation needs
// the preservation checkpoints of conflict generations.
std::expected<bool, StoreError> is_local_only_preservation_in_progress(sql::Connection& conn,
                                                                        const RootKey& root_key,
                                                                        const OperationId& operation_id);

// STAND-IN (fails closed): answers no; the conflict family's state checks
// that would claim the operation are not built.
std::expected<bool, StoreError> conflict_owns_operation(sql::Connection& conn, const RootKey& root_key,
                                                        const OperationId& operation_id);

// Whether the task is the upload sentinel of a local-only conflict
// generation. A missing task row is a database failure. STAND-IN (fails
// closed): reads the task row and answers no; the generation's saved source
// cannot be matched yet.
std::expected<bool, StoreError> local_only_upload_sentinel(sql::Connection& conn, const RootKey& root_key,
                                                           const OperationId& operation_id);

}  // namespace velmora::core
