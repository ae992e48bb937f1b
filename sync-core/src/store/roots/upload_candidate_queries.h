#pragma once

// Where a local file stands on its way to an upload, as the next step of
// that way needs to find it: each question is one statement that returns a
// row only while the file is exactly as the previous step left it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "item_state/identity.h"
#include "operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace upload_candidate_sql {
// ?1 root, ?2 object id, ?3 platform key, ?4 identity generation, ?5 the
// object's change sequence.
extern const std::string_view unplanned_creation_entry;
}  // namespace upload_candidate_sql

// The unplanned observation of an unlinked file at its current change
// sequence, with the file's current facts, under the root's active authority.
struct UnplannedCreationEntry {
  std::string event_id;
  std::int64_t current_size = 0;
  std::int64_t current_modified_100ns = 0;
  std::int64_t creation_evidence = 0;
  std::optional<std::int64_t> observed_usn;
  std::optional<sql::Bytes> journal_id;
  std::string current_placement;
  std::int64_t active_authority_generation = 0;
};

// The entry is the file's creation, or a later change of a file whose
// creation is itself still unplanned. Absent is none; a failing read is
// {load, sqlite}. Writes nothing.
std::expected<std::optional<UnplannedCreationEntry>, StoreError> find_unplanned_creation_entry(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id,
    const PlatformKey& platform_key, std::int64_t platform_identity_generation, std::int64_t local_change_sequence);

}  // namespace velmora::core
