#pragma once

// Whether a planned business child of a local conflict retirement needs the
// retirement's attention before remote-apply work is claimed.

#include <expected>

#include "model/operation/definition.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// What the caller of a retirement scan knows of the run it is part of. The
// classification receives it unchanged.
struct RetirementContext {};

// Classifies the business child whose placeholder `child` would create
// against its platform link, its source and the remote tree; `strict` asks
// for the classification the claim of remote-apply work uses.
// STAND-IN (fails closed): the link, source and tree are not read yet, so
// every child answers that it needs attention (the claim then reports
// placeholder work pending rather than idle).
std::expected<bool, StoreError> classify_business_child_link(StateStore& store, const RootKey& root_key,
                                                             const RetirementContext& context,
                                                             const OperationDefinition& child, bool strict);

}  // namespace velmora::core
