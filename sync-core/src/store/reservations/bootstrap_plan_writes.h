#pragma once

// Staging a bootstrap while it runs: the account's scopes one at a time,
// then batches of remote tree items with the tasks planned from them, each
// write one transaction that leaves nothing behind when it fails. The
// promotion of a completed bootstrap reads them back.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "model/manifest/manifest_item.h"
#include "model/operation/identifier.h"
#include "model/operation/plan_task.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct BootstrapScope {
  std::string scope_id;
  std::string virtual_path;
  ScopeRole role = ScopeRole::owner;

  friend bool operator==(const BootstrapScope&, const BootstrapScope&) = default;
};

// One remote tree item as the bootstrap lists it (the columns of the tree).
struct BootstrapTreeItem {
  std::string item_id;
  std::optional<std::string> parent_item_id;
  std::string scope_id;
  RemoteItemKind kind = RemoteItemKind::file;
  std::string name;
  std::int64_t revision = 0;
  std::int64_t modified_unix_ms = 0;
  bool tombstone = false;
  std::int64_t owner_id = 0;
  std::optional<std::int64_t> size;
  std::optional<std::string> content_hash;

  friend bool operator==(const BootstrapTreeItem&, const BootstrapTreeItem&) = default;
};

// A scope id staged twice is refused by its key ({write, sqlite, code}).
std::expected<void, StoreError> store_bootstrap_scope(StateStore& store, const RootKey& root_key,
                                                      const BootstrapScope& scope);

// Items go in order, a later appearance of an item overwriting the earlier
// one; an item whose scope is not staged, that is staged under another
// scope, or with a negative modification time refuses the whole batch
// ({write, invalid_stored_data}). The tasks are appended after the root's
// staged ones, keeping the order in which batches and tasks arrive.
std::expected<void, StoreError> store_bootstrap_batch(StateStore& store, const RootKey& root_key,
                                                      std::span<const BootstrapTreeItem> items,
                                                      std::span<const PlanTaskRecord> tasks);

}  // namespace velmora::core
