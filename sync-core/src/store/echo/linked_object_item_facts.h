#pragma once

// A local object together with the live tree item it is linked to, that
// item's platform link and its runtime state: what the echo checks compare
// an object against when they ask whether it still stands for its item.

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

// Keyed by object and item; the roots' listing and the observed delete
// store read other, narrower facts of a linked object.
struct LinkedObjectAndItemFacts {
  std::string current_placement;
  std::int64_t creation_evidence = 0;
  std::int64_t current_modified_100ns = 0;
  std::int64_t current_size = 0;
  std::optional<sql::Bytes> journal_id;
  std::optional<std::int64_t> observed_usn;
  std::string kind;
  std::int64_t platform_identity_generation = 0;
  std::string lifecycle;
  std::string dirty_state;
  std::int64_t local_change_sequence = 0;
  sql::Bytes platform_key;
  std::int64_t tree_revision = 0;
  std::string tree_scope_id;
  std::string tree_name;
  std::int64_t link_identity_generation = 0;
  std::string link_state;
  std::int64_t applied_revision = 0;
  std::string placeholder_presence;
  std::string local_mutation_state;
  std::int64_t tree_modified_unix_ms = 0;

  friend bool operator==(const LinkedObjectAndItemFacts&, const LinkedObjectAndItemFacts&) = default;
};

sql::Result<LinkedObjectAndItemFacts> read_linked_object_item_facts(const sql::Row& row);

// None when the object is not linked to that live item in the item's scope,
// or the item has no link or runtime state. A failed read is {load, sqlite}.
std::expected<std::optional<LinkedObjectAndItemFacts>, StoreError> load_linked_object_item_facts(
    StateStore& store, const RootKey& root_key, const LocalObjectId& object, std::string_view item_id);

}  // namespace velmora::core
