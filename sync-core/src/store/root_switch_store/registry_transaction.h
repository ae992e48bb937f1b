#pragma once

// The frame of every registry write: BEGIN IMMEDIATE, so the write lock is
// held from the first read, then commit when the body answers a value or
// roll back (ignoring a failed rollback) and return its first failure.
// Statement failures are {write, sqlite, code}, as everywhere in the root
// switch store.

#include <expected>
#include <type_traits>
#include <utility>

#include "store/root_switch_store/root_switch_error.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"

namespace velmora::core {

inline RootSwitchStoreError registry_database_failure(const sql::DatabaseError& e) {
  return RootSwitchStoreError(StoreError::db(StoreOperation::write, StoreErrorKind::sqlite, e.sqlite_code()));
}

template <class Body>
auto in_registry_transaction(StateStore& store, Body&& body) -> std::invoke_result_t<Body&> {
  auto tx = store.connection().begin(sql::TransactionBehavior::immediate);
  if (!tx) return std::unexpected(registry_database_failure(tx.error()));
  auto result = body();
  if (!result) {
    tx->abandon();
    return result;
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(registry_database_failure(committed.error()));
  return result;
}

}  // namespace velmora::core
