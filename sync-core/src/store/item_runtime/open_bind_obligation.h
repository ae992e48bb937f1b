#pragma once

// Whether a remote file record meets a replacement bind obligation its item
// still has open: the server's echo of a local replacement waiting to be
// bound, which nothing else may plan over.

#include <expected>

#include "model/change/remote_change_record.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace open_bind_obligation_sql {
// ?1 root, ?2 item.
inline constexpr std::string_view open_obligation_exists =
    "SELECT EXISTS(SELECT 1 FROM local_replacement_bind_obligations WHERE root_key=?1 AND item_id=?2"
    " AND state IN ('pending','blocked'))";
}  // namespace open_bind_obligation_sql

// False without reading for a tombstone, another record kind, a record
// without body or the record of a folder. For a file: true while the item has
// a "pending" or "blocked" obligation. Matching the record against the
// obligation's expected remote facts needs the obligation's full match
// proof, which is not built; until it is, every open obligation counts as
// met, so nothing is planned over it. A failing read is {load, sqlite}.
std::expected<bool, StoreError> item_has_open_bind_obligation(StateStore& store, const RootKey& root_key,
                                                              const RemoteChangeRecord& record);

}  // namespace velmora::core
