#pragma once

// Proofs that a local object's deletion is settled through the deletes of
// the folders it lay in. Both only read, inside the caller's transaction, and
// run at store open as well.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The object's observed delete at `sequence` is 'echoed' and a member of its
// parent's observed delete, which is 'echoed' too and whose source
// operation's delete echo came back beyond the revision it expected. A failed
// read is {migration, sqlite}.
std::expected<bool, StoreError> observed_delete_covered_by_parent(sql::Connection& conn, const RootKey& root_key,
                                                                  const LocalObjectId& local_object_id,
                                                                  std::int64_t sequence);

// Stand-in: answers none (not proven) without reading. The proof walks the
// sealed directory delete's members, their echo and the terminal absence,
// which this store does not read yet; a deletion that only it could prove is
// refused until then.
std::expected<std::optional<std::string>, StoreError> load_proven_directory_delete_member(
    sql::Connection& conn, const RootKey& root_key, const LocalObjectId& local_object_id, std::int64_t sequence);

}  // namespace velmora::core
