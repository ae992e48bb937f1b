#pragma once

// Open-time proof of the remote-apply checkpoints of namespace restorations:
// each must be in exactly the shape the restoration code writes, so that no
// engine work starts on a restoration it could not resume.

#include <expected>

#include "store/db/store_error.h"

namespace velmora::core {

namespace sql {
class Connection;
}

// Every checkpoint whose task payload is a `NamespaceRestorationV1`, in all
// roots: the payload decodes, the idempotency key is the operation id, the
// effect is "relocate_same_link", and the checkpoint is either
// "writer_committed" without a prepared context or "running_lease" with a
// context that matches the payload (digest, authority generation, recipe for
// the restoration kind, staging name) and is its own canonical writing.
// The first row that breaks a rule is {migration, incompatible_schema}; a
// database failure {migration, sqlite}. Reads only.
std::expected<void, StoreError> validate_namespace_restoration_checkpoints(sql::Connection& conn);

}  // namespace velmora::core
