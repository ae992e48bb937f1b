#pragma once

// The proof that the platform delete of a clean, linked file came back
// conflicted because the remote item changed meanwhile: the echo, its
// hand-off waiting for the engine, the object missing with its delete still
// pending, the item's runtime state holding the original back, and the
// object's facts from just before its deletion, so the caller can restore
// it. One statement, a row only when every fact holds. Reads only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace echo_proof_sql {
// ?1 root, ?2 item, ?3 a JSON object text naming `parent_item_id`, ?4 the
// revision the echo came back at, ?5 scope, ?6 the item's name, ?7 the
// delete's sequence.
extern const std::string_view conflicted_delete_echo;
}  // namespace echo_proof_sql

struct ConflictedDeleteEcho {
  std::string mutation_operation_id;  // the hand-off's target
  sql::Bytes local_object_id;
  std::int64_t sequence = 0;
  // The object as it was before the delete.
  std::int64_t deletion_sequence = 0;
  std::string preterminal_lifecycle;
  std::string preterminal_dirty_state;
  std::int64_t preterminal_identity_generation = 0;
  std::optional<std::string> preterminal_linked_item_id;
  std::optional<std::string> preterminal_linked_scope_id;
  std::optional<std::int64_t> preterminal_base_revision;
  std::optional<std::int64_t> preterminal_base_content_version;
  std::optional<std::string> preterminal_base_fingerprint;
  std::string preterminal_placement;
  std::optional<sql::Bytes> preterminal_reservation_digest;
  sql::Bytes preterminal_facts_digest;
};
sql::Result<ConflictedDeleteEcho> read_conflicted_delete_echo(const sql::Row& row);

// Where the conflicted item stands now.
struct ConflictedDeleteItem {
  std::string_view item_id;
  std::string_view parent_json;  // {"parent_item_id": ...}
  std::int64_t revision = 0;
  std::string_view scope_id;
  std::string_view name;
  std::int64_t sequence = 0;
};

// The proven echo, none, or {load, sqlite}.
std::expected<std::optional<ConflictedDeleteEcho>, StoreError> find_conflicted_delete_echo(
    StateStore& store, const RootKey& root_key, const ConflictedDeleteItem& item);

}  // namespace velmora::core
