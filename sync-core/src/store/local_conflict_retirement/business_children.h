#pragma once

// The completed business child of a resolved local conflict generation: the
// proof that the original's retirement finished.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct CompletedBusinessChild {
  std::string conflict_id;
  std::int64_t generation = 0;

  friend bool operator==(const CompletedBusinessChild&, const CompletedBusinessChild&) = default;
};

// Not yet proven from the stored rows: the full re-derivation of the child,
// the original's retirement and its source is not built, so this answers
// none (retirement not proven complete) for every generation, and callers
// keep the family open. Reads nothing.
std::expected<std::optional<CompletedBusinessChild>, StoreError> load_local_conflict_business_children(
    StateStore& store, const RootKey& root_key, std::string_view conflict_id, std::int64_t generation);

}  // namespace velmora::core
