#pragma once

// Whether an item's platform link is about to be bound, or already was, by
// the exact create-placeholder task that binds the existing resident file or
// folder of an echoed local create at a given remote revision. One EXISTS
// over the link, the item's runtime state, its local object, the bind task
// with its one dependency, the create's echo (through its hand-off, when the
// create was handed to a folder mutation) and the latest attempts of both.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// ?1 root, ?2 item, ?3 scope, ?4 revision, ?5 1 to also accept a link the
// bind already made present (0 asks only for a planned link whose bind can
// still run now).
extern const std::string_view item_link_binding_sql;

enum class ItemLinkBindingRefusal : std::uint8_t { negative_revision };

struct ItemLinkBindingFailure {
  // Set for a statement failure, {load, sqlite}; otherwise the refusal.
  std::optional<StoreError> database;
  ItemLinkBindingRefusal refusal = ItemLinkBindingRefusal::negative_revision;
};

// A negative revision is refused without touching the database.
std::expected<bool, ItemLinkBindingFailure> item_link_binding_check(StateStore& store, const RootKey& root_key,
                                                                    std::string_view item_id,
                                                                    std::string_view scope_id, std::int64_t revision,
                                                                    bool accept_present_link);

}  // namespace velmora::core
