#pragma once

// The open proves a file on its bare connection, before any store handle
// exists; a few of its proofs ask the stores' own checks, which take the
// handle. For those the open lends its connection to a handle for the length
// of one proof: the same connection, inside whatever the open already has
// open, and nothing else besides.

#include <expected>

#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

using LentStoreProof = std::expected<void, StoreError> (*)(StateStore& store);

// Runs `proof` on a handle over `conn` and hands the connection back, on
// success or failure alike. The handle's proposal fence is the file's newest
// proposal (everything is older than this open), its change counter is its
// own, and its random source refuses: an open-time proof reads only.
std::expected<void, StoreError> run_on_lent_store(sql::Connection& conn, LentStoreProof proof);

}  // namespace velmora::core
