#pragma once

// What the placeholder of one remote item needs to be checked against: the
// item's place in the tree, its runtime state and its platform link.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/change/remote_item_state.h"
#include "model/manifest/manifest_item.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct ItemPlaceholderFacts {
  RemoteItemKind kind = RemoteItemKind::file;
  PlaceholderPresence placeholder_presence = PlaceholderPresence::missing;
  std::int64_t applied_revision = 0;
  ContentPresence content_presence = ContentPresence::online_only;
  LocalMutationState local_mutation_state = LocalMutationState::clean;
  ConflictState conflict_state = ConflictState::none;
  std::optional<std::int64_t> local_change_sequence;
  std::string scope_id;
  std::optional<std::string> parent_item_id;
  std::string name;
  std::optional<sql::Bytes> link_token;  // none while the item has no platform link
  std::optional<std::int64_t> link_identity_generation;
  std::optional<std::string> content_hash;
  std::optional<std::int64_t> size;

  friend bool operator==(const ItemPlaceholderFacts&, const ItemPlaceholderFacts&) = default;
};

// None when the tree or the runtime state does not hold the item. A stored
// word outside its vocabulary fails the read.
std::expected<std::optional<ItemPlaceholderFacts>, StoreError> read_item_placeholder_facts(StateStore& store,
                                                                                          const RootKey& root_key,
                                                                                          std::string_view item_id);

}  // namespace velmora::core
