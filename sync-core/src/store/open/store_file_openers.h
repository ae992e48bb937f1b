#pragma once

// Openers of an existing state database for the application outside a sync
// run. They never create or upgrade a file: the path must name a plain file
// (not a directory or a symbolic link, which is not followed), the store is
// proved on a read-only connection first, and only a version-34 store that
// passes every open-time check is handed out. A file that cannot be inspected
// or is not a plain file is `inventory_unverifiable`; every other failure is
// the store's own, carried as the database failure. Nothing is ever written
// to a refused file.

#include <expected>
#include <string>

#include "store/root_switch_store/root_switch_error.h"
#include "store/root_switch_store/root_switch_state.h"
#include "store/root_switch_store/root_switch_status.h"
#include "store/db/state_store.h"

namespace velmora::core {

// Proved read-only, then opened again read-write (without create). The proof
// is not run again when the read-write connection took its read lock while
// the probe still held the proved state and sees the same file (the
// rollback journal lets no commit in between); otherwise, as with
// write-ahead logging, the store is proved once more on the connection that
// will write.
std::expected<StateStore, RootSwitchStoreError> open_state_store_file(const std::string& path);

// Proved and handed out on the read-only connection: reads work, writes fail
// with SQLite's read-only error.
std::expected<StateStore, RootSwitchStoreError> open_existing_state_store(std::string path);
std::expected<StateStore, RootSwitchStoreError> open_state_store_at(const std::string& path);

// No store file at all, or the root-switch state read from the store opened
// read-only.
std::expected<RootSwitchStatus, RootSwitchStoreError> read_root_switch_status(const std::string& path);

}  // namespace velmora::core
