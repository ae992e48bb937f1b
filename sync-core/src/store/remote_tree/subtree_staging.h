#pragma once

// Staging the listing of a remote subtree before it may enter the tree: a
// stage is begun under the reconciler's fence, filled with the manifest's
// items in batches, sealed once it holds the count it announced, or
// discarded by its owner.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/change/remote_item_state.h"
#include "model/item_state/placement.h"
#include "model/manifest/manifest_item.h"
#include "model/manifest/manifest_record.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Who may stage, and under which generations; a stage begun under another
// fence takes no more rows.
struct SubtreeStageFence {
  std::array<std::uint8_t, 32> owner{};
  std::array<std::uint64_t, 4> generations{};
  PlacementPlatform platform = PlacementPlatform::windows;  // its name rules key the staged rows

  friend bool operator==(const SubtreeStageFence&, const SubtreeStageFence&) = default;
};

struct SubtreeStageBegin {
  std::string stage_id;
  std::string declared_scope;
  ScopeRole role = ScopeRole::owner;
  std::int64_t expected_count = 0;
  RemoteChange change;  // the change that asked for the subtree
  SubtreeManifestHeader header;
};

struct SubtreeStageRow {
  ManifestItem item;
  std::string scope_id;
};

struct SubtreeStageAppend {
  std::string stage_id;
  std::vector<SubtreeStageRow> rows;  // 1 to 256
};

struct SubtreeStageSeal {
  std::string stage_id;
  std::int64_t row_count = 0;
};

struct SubtreeStageDiscard {
  std::string stage_id;
};

using SubtreeStageRequest = std::variant<SubtreeStageBegin, SubtreeStageAppend, SubtreeStageSeal, SubtreeStageDiscard>;

// Runs the request in one transaction, committed at its end. A request that
// breaks the staging protocol (identifiers, counts, order, scope, a sealed or
// fenced stage, an oversized item) is {write, invalid_stored_data}; an item
// of another owner than the subtree's root {write, invalid_change_scope};
// database failures {step, sqlite, code}. A refused request writes nothing.
std::expected<void, StoreError> handle_subtree_stage_request(StateStore& store, const RootKey& root_key,
                                                             const SubtreeStageFence& fence,
                                                             const SubtreeStageRequest& request);

// Succeeds while the root's stage of that id is not accepted and was begun
// under this fence, the root's current active authority generation and its
// current change-feed checkpoint generation; otherwise invalid stored data.
std::expected<void, StoreError> subtree_stage_is_open(StateStore& store, const RootKey& root_key,
                                                      std::string_view stage_id, const SubtreeStageFence& fence);

// The fence's generations and platform as stored, e.g. [[3,0,7,1],"Windows"].
std::string encode_stage_generations(const SubtreeStageFence& fence);

}  // namespace velmora::core
