#pragma once

// The item facts a hydration dispatch is checked against, and the link
// binding of an item that holds no content yet. Both read inside the caller's
// transaction and write nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/change/remote_item_state.h"
#include "model/manifest/manifest_item.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/remote_tree/platform_link_state.h"

namespace velmora::core {

// As stored, state words read into their enums: the caller decides which
// values it accepts.
struct ItemHydrationFacts {
  std::string scope_id;
  std::int64_t revision = 0;
  std::optional<std::int64_t> size;
  std::optional<std::string> content_hash;
  std::optional<RemoteItemKind> kind;  // none for a word that is neither "file" nor "folder"
  bool tombstone = false;
  RemoteLifecycle remote_lifecycle = RemoteLifecycle::active;
  PlaceholderPresence placeholder_presence = PlaceholderPresence::missing;
  LocalMutationState local_mutation_state = LocalMutationState::clean;
  std::int64_t identity_generation = 0;
  PlatformLinkState link_state = PlatformLinkState::planned;
  std::optional<std::int64_t> active_authority_generation;
};

// One row joining the tree item, its scope, runtime state, platform link and
// the root's authority state; the not-found failure when any is missing.
std::expected<ItemHydrationFacts, StoreError> read_item_hydration_facts(StateStore& store, std::string_view root_key,
                                                                        std::string_view item_id);

struct OnlineOnlyLinkBinding {
  sql::Bytes registration_tag;  // lengths are the caller's to check
  sql::Bytes link_token;
};

// The root platform's registration tag and the item's link token while the
// item's runtime state is "online_only" with no content columns; none
// otherwise.
std::expected<std::optional<OnlineOnlyLinkBinding>, StoreError> read_online_only_link_binding(
    StateStore& store, std::string_view root_key, std::string_view item_id);

}  // namespace velmora::core
