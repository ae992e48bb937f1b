#pragma once

// Proofs, from the database alone, that an upload's echo is still what it
// was made for: one statement each, a row only when every fact holds, no row
// meaning "not proven".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace echo_proof_sql {
// ?1 root, ?2 object id, ?3 scope, ?4 expected parent item, ?5 collision
// key, ?6 selected name.
extern const std::string_view blocked_unlinked_create_upload;
}  // namespace echo_proof_sql

// The blocked first upload of an unlinked file, and the snapshot it sends.
struct BlockedUnlinkedCreateUpload {
  std::string upload_payload;  // the stored payload document
  sql::Bytes client_mutation_id;
  std::uint64_t snapshot_sequence = 0;
  std::uint64_t snapshot_size = 0;
  std::uint64_t snapshot_modified_100ns = 0;
  std::uint64_t snapshot_observed_usn = 0;
  sql::Bytes snapshot_checksum;
};

// A file-create upload of the unlinked object that the service answered
// with "reconcile first", under a binding of the root that has not changed
// since, while the object still holds its name and nothing but unplanned
// watcher saves of the same file followed the snapshot (at most 256). Such an
// upload may be taken up again. Absent is not proven; a failing read is
// {load, sqlite}. Writes nothing.
struct BlockedCreateSlot {
  std::string_view scope_id;
  std::string_view parent_item_id;
  std::string_view collision_key;
  std::string_view selected_name;
};
std::expected<std::optional<BlockedUnlinkedCreateUpload>, StoreError> find_blocked_unlinked_create_upload(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id, const BlockedCreateSlot& slot);

}  // namespace velmora::core
