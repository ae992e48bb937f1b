#pragma once

// Test hook of the store's ground, kept out of sql.h: a test binary may watch
// every store this process opens, for example to check each write of a
// state column against its transition table. The program never installs an
// observer; without one each hook is a single null check.

namespace velmora::core::sql {

class Connection;

struct StoreTestObserver {
  // A store was opened on `conn`: its schema exists and has been proven.
  void (*store_opened)(Connection& conn) noexcept = nullptr;
  // `conn` is about to close.
  void (*closing)(Connection& conn) noexcept = nullptr;
  // A batch of statements without parameters ran on `conn`, between the two
  // counts of rows the connection had changed in all (triggers included).
  // The store writes no rows that way; tests seed theirs that way.
  void (*batch_ran)(Connection& conn, long long changes_before, long long changes_after) noexcept = nullptr;
};

// Installs the observer for every connection of the process (nullptr removes
// it). The observer must outlive every connection opened while installed.
void set_store_test_observer(const StoreTestObserver* observer) noexcept;
const StoreTestObserver* store_test_observer() noexcept;

}  // namespace velmora::core::sql
