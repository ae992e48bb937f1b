#pragma once

// Whether a linked file's local deletion is complete and proven, so that an
// echo of its content has nothing left to follow. Reads only.

#include <expected>
#include <optional>
#include <string>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/echo/echo_receipt_facts.h"

namespace velmora::core {

// STAND-IN (fails closed): the echo that proves an object's deletion
// (through a sealed folder delete or its terminal deletion facts) is not
// looked up yet: none.
std::expected<std::optional<std::string>, StoreError> find_deletion_echo_operation(StateStore& store,
                                                                                   const RootKey& root_key,
                                                                                   const LocalObjectId& object);

// STAND-IN (fails closed): a missing object's accepted delete or its sealed
// folder delete is not proven yet: no.
std::expected<bool, StoreError> prove_local_file_deletion(StateStore& store, const RootKey& root_key,
                                                          const EchoReceiptFacts& settled);

}  // namespace velmora::core
