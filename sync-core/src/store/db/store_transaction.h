#pragma once

// The one frame of a store operation: begin, run the body, then commit when
// the body keeps its writes or roll back when it fails or drops them.
//
// The body returns either std::expected<T, StoreError> (a value keeps the
// writes) or std::expected<Kept<T>, StoreError>, where `drop(v)` answers `v`
// after rolling back: the shape of a stale fence, which is an answer, not a
// failure, and must leave nothing behind. A failed BEGIN or COMMIT becomes a
// database failure at that step; a COMMIT that fails is rolled back by the
// connection layer before it returns.

#include <expected>
#include <type_traits>
#include <utility>

#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

template <class T>
struct Kept {
  T value;
  bool keep_writes = true;
};

template <class T>
Kept<std::decay_t<T>> keep(T&& value) {
  return {std::forward<T>(value), true};
}
template <class T>
Kept<std::decay_t<T>> drop(T&& value) {
  return {std::forward<T>(value), false};
}

namespace detail {
template <class>
struct IsKept : std::false_type {};
template <class T>
struct IsKept<Kept<T>> : std::true_type {};
template <class R>
struct KeptValue {
  using type = R;
};
template <class T>
struct KeptValue<Kept<T>> {
  using type = T;
};
}  // namespace detail

template <class Body>
auto in_transaction(StateStore& store, sql::TransactionBehavior behavior, Body&& body)
    -> std::expected<typename detail::KeptValue<typename std::invoke_result_t<Body&>::value_type>::type, StoreError> {
  using R = typename std::invoke_result_t<Body&>::value_type;
  auto tx = store.connection().begin(behavior);
  if (!tx) return std::unexpected(store_db_failure(StoreOperation::begin_transaction, tx.error()));
  auto result = body();
  if (!result) {
    tx->abandon();
    return std::unexpected(std::move(result.error()));
  }
  bool keep_writes = true;
  if constexpr (detail::IsKept<R>::value) keep_writes = result->keep_writes;
  if (!keep_writes) {
    tx->abandon();
  } else if (auto committed = tx->commit(); !committed) {
    return std::unexpected(store_db_failure(StoreOperation::commit, committed.error()));
  }
  if constexpr (detail::IsKept<R>::value) {
    return std::move(result->value);
  } else if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// For operations whose contract reports a failed ROLLBACK in place of the
// failure that caused it: BEGIN IMMEDIATE, the body (answering
// std::expected<T, E>, E constructible from StoreError), then COMMIT on a
// value. Begin, commit and rollback failures are {step, sqlite, code}.
template <class Body>
auto in_immediate_transaction_reporting_rollback(StateStore& store, Body&& body) -> std::invoke_result_t<Body&> {
  const auto at = [](StoreOperation op, const sql::DatabaseError& e) {
    return StoreError::db(op, StoreErrorKind::sqlite, e.sqlite_code());
  };
  auto tx = store.connection().begin(sql::TransactionBehavior::immediate);
  if (!tx) return std::unexpected(at(StoreOperation::begin_transaction, tx.error()));
  auto result = body();
  if (!result) {
    if (auto rolled_back = tx->rollback(); !rolled_back) {
      tx->abandon();
      return std::unexpected(at(StoreOperation::rollback, rolled_back.error()));
    }
    return result;
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(at(StoreOperation::commit, committed.error()));
  return result;
}

}  // namespace velmora::core
