#pragma once

// Some proofs run on a bare connection, before any store handle exists (the
// open of a file, the journal's start-up proof), yet ask the stores' own
// checks, which take the handle. For those the connection is lent to a
// handle for the length of one question: the same connection, inside
// whatever transaction is already open, and nothing else besides.

#include <expected>
#include <functional>
#include <type_traits>
#include <utility>

#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// A handle over `conn`'s database; `conn` is left empty until the handle's
// connection is moved back. The proposal fence is the file's newest
// proposal (everything is older than the question), the change counter is
// the handle's own, and the random source refuses: a lent handle reads only.
std::expected<StateStore, StoreError> lend_store(sql::Connection& conn);

// Runs `question` on a handle over `conn` and hands the connection back, on
// success or failure alike. `question` answers a std::expected with
// StoreError as its error.
template <class Question>
std::invoke_result_t<Question&, StateStore&> run_on_lent_store(sql::Connection& conn, Question&& question) {
  auto lent = lend_store(conn);
  if (!lent) return std::unexpected(std::move(lent.error()));
  auto answer = std::invoke(question, *lent);
  conn = std::move(lent->connection());
  return answer;
}

}  // namespace velmora::core
