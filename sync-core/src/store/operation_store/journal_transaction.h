#pragma once

// The journal's own transactions: a failed BEGIN or COMMIT is reported in
// the journal's words ("sqlite" at that step), everything else as the body
// answered it.

#include <utility>

#include "store/operation_store/journal_error.h"
#include "store/db/store_transaction.h"

namespace velmora::core {

template <class Body>
auto journal_transaction(StateStore& store, Body&& body) -> decltype(in_transaction(store, {}, body)) {
  auto answer = in_transaction(store, sql::TransactionBehavior::deferred, std::forward<Body>(body));
  if (!answer && answer.error().is_database()) {
    const auto op = answer.error().database.operation;
    if (op == StoreOperation::begin_transaction) {
      return journal_refusal(journal_sqlite, "begin_transaction: " + answer.error().describe());
    }
    if (op == StoreOperation::commit) return journal_refusal(journal_sqlite, "commit: " + answer.error().describe());
  }
  return answer;
}

// A read that writes nothing: in the caller's transaction when one is open,
// otherwise in a read transaction of its own that the drop ends, so that
// what it reads in several statements agrees.
template <class T, class Read>
std::expected<T, StoreError> read_in_one_transaction(StateStore& store, Read&& read) {
  if (store.connection().in_transaction()) return read();
  return in_transaction(store, sql::TransactionBehavior::deferred, [&]() -> std::expected<Kept<T>, StoreError> {
    auto value = read();
    if (!value) return std::unexpected(std::move(value.error()));
    return drop(std::move(*value));
  });
}

}  // namespace velmora::core
