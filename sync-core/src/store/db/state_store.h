#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "model/random_source.h"
#include "store/db/change_counter.h"
#include "store/db/sql.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct HistoryFloors;  // store/db/history_floors.h

// Cached reads and hash tables that later store operations keep on the
// handle. Empty when the handle is created.
struct StateStoreMemo {
  std::shared_ptr<HistoryFloors> history_floors;  // the claim's floors, made on first use
};

// The open state database. Owned by one thread at a time; only the change
// counter is shared with other threads.
class StateStore {
 public:
  StateStore(sql::Connection conn, std::int64_t proposal_rowid_fence, SharedStoreChangeCounter counter,
             std::shared_ptr<RandomSource> random) noexcept;
  StateStore(StateStore&&) noexcept = default;
  StateStore& operator=(StateStore&&) noexcept = default;

  sql::Connection& connection() noexcept { return conn_; }

  // Proposals with a rowid at or below this existed before this open.
  std::int64_t proposal_rowid_fence() const noexcept { return proposal_rowid_fence_; }

  const SharedStoreChangeCounter& change_counter() const noexcept { return counter_; }
  RandomSource& random() noexcept { return *random_; }
  StateStoreMemo& memo() noexcept { return memo_; }

 private:
  sql::Connection conn_;
  std::int64_t proposal_rowid_fence_;
  SharedStoreChangeCounter counter_;
  std::shared_ptr<RandomSource> random_;
  StateStoreMemo memo_;
};

// Turns a freshly opened connection into a usable store: creates the schema on
// an empty database, or proves an existing version-34 database before handing
// it out. Every other state is refused and left untouched.
std::expected<StateStore, StoreError> open_state_store(sql::Connection conn,
                                                       std::shared_ptr<RandomSource> random = os_random_source());

// The open of a second connection to a store that another connection of this
// process has just proved and still holds in a read transaction, taken while
// that transaction was held and with no commit possible in between (the
// caller makes sure of both): the proof carries over and is not run again.
// Everything else of the open runs as above.
std::expected<StateStore, StoreError> open_state_store_under_held_proof(
    sql::Connection conn, std::shared_ptr<RandomSource> random = os_random_source());

// Opens (creating if absent) the file the way the sync run does and opens the
// store on it.
std::expected<StateStore, StoreError> create_state_store_file(const std::string& path,
                                                            std::shared_ptr<RandomSource> random = os_random_source());

}  // namespace velmora::core
