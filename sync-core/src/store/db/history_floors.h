#pragma once

// Where the remote-apply claim may start reading a root's history. Every
// applied item leaves a finished task and a closed checkpoint behind, so
// reading from the start would cost what the history costs. A floor names one
// row by its key; every row of its order before that row is known finished
// (closed), except the few still live that are listed with it. The store
// handle keeps them in memory: they are rebuilt by the first claim after an
// open and only ever move forward.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/db/state_store.h"

namespace velmora::core {

// One lane (executor family, priority) of a root's tasks, in creation order
// and then by operation id.
struct LaneFloor {
  std::int64_t created_order = 0;
  std::string operation_id;
  std::vector<std::string> live_before;  // operation ids of live tasks before the floor
};

// The root's remote-apply checkpoints in rowid order.
struct CheckpointFloor {
  std::int64_t rowid = 0;
  std::string operation_id;
  std::vector<std::int64_t> open_before;  // rowids of open checkpoints before the floor
};

struct RootHistoryFloors {
  std::map<std::pair<std::string, std::string>, LaneFloor> lanes;  // by (family, priority)
  std::optional<CheckpointFloor> checkpoints;
};

struct HistoryFloors {
  std::map<std::string, RootHistoryFloors, std::less<>> roots;
};

// The handle's floors, made on first use.
HistoryFloors& history_floors(StateStore& store);

// At most this many live rows ride along behind a floor; one more stops it.
inline constexpr std::size_t history_floor_live_limit = 16;

}  // namespace velmora::core
