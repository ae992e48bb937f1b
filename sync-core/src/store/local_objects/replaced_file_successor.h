#pragma once

// Where a replaced file went: the accepted rename that moved it aside and
// the successor that took its place.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The replaced file and its successor, as the caller knows them.
struct ReplacedFileSuccessorQuery {
  LocalObjectId replaced;
  LocalObjectId successor;
};

enum class SuccessorDepth : std::uint8_t {
  direct,       // the successor of the replaced file's own lane
  any_within_16,  // any successor reachable within 16 lanes
};

struct ReplacedFileSuccessor {
  std::string rename_source_placement;       // of the completed accepted rename
  std::string rename_destination_placement;  // of the replaced file
  std::string successor_placement;           // where the successor stands now
  bool successor_base_matches = false;
  std::optional<std::string> pending_bind_update_operation_id;

  friend bool operator==(const ReplacedFileSuccessor&, const ReplacedFileSuccessor&) = default;
};

// At most 2 rows; two mean the answer is ambiguous. STAND-IN (fails
// closed): the lane walk with its rename and base checks is not built yet:
// always the unavailable failure, reading nothing, so no successor is named
// on a guess.
std::expected<std::vector<ReplacedFileSuccessor>, StoreError> resolve_replaced_file_successor(
    StateStore& store, const RootKey& root_key, const ReplacedFileSuccessorQuery& query, SuccessorDepth depth);

}  // namespace velmora::core
