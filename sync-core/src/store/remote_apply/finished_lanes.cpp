#include "store/remote_apply/finished_lanes.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "model/json/writer.h"
#include "store/db/history_floors.h"
#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

// 1 when the claim can never take task `walk` again (see the header).
constexpr sql::ConstText lane_task_finished =
    "(walk.intent NOT IN ('refresh_resident_content','apply_remote_placement','apply_remote_tombstone')"
    " OR COALESCE((SELECT latest.state IN ('succeeded','cancelled') OR (latest.state='terminal_failed'"
    " AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints AS checkpoint WHERE checkpoint.root_key=walk.root_key"
    " AND checkpoint.operation_id=walk.operation_id AND checkpoint.phase<>'writer_committed'"
    " AND checkpoint.terminal_disposition IS NULL))"
    " FROM operation_attempts AS latest WHERE latest.root_key=walk.root_key AND latest.operation_id=walk.operation_id"
    " ORDER BY latest.attempt_number DESC LIMIT 1),0))";

constexpr auto lane_list_text = "WITH RECURSIVE " + remote_apply_lanes_cte +
                                " SELECT family, priority FROM lane WHERE priority IS NOT NULL";
constexpr std::string_view lane_list_sql = lane_list_text;

constexpr std::string_view lane_anchor_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks WHERE root_key=?1 AND operation_id=?2 AND executor_family=?3"
    " AND priority=?4 AND created_order=?5)";

// No row when the task is gone or left the lane (it cannot, but a row that
// does not answer is simply dropped).
constexpr auto lane_task_state_text = "SELECT " + lane_task_finished +
                                      " FROM operation_tasks AS walk WHERE walk.root_key=?1 AND walk.operation_id=?2"
                                      " AND walk.executor_family=?3 AND walk.priority=?4";
constexpr std::string_view lane_task_state_sql = lane_task_state_text;

constexpr int lane_walk_page = 64;

// Lane ?2/?3 after the floor (?4 created order, ?5 operation id; from the
// start when ?4 is NULL), in the walk's order.
constexpr auto lane_walk_text =
    "SELECT walk.created_order, walk.operation_id, " + lane_task_finished +
    " FROM operation_tasks AS walk WHERE walk.root_key=?1 AND walk.executor_family=?2 AND walk.priority=?3"
    " AND walk.created_order>=CASE WHEN ?4 IS NULL THEN -9e999 ELSE ?4 END"
    " AND (?4 IS NULL OR walk.created_order>?4 OR walk.operation_id>?5)"
    " ORDER BY walk.created_order, walk.operation_id LIMIT 64";
constexpr std::string_view lane_walk_sql = lane_walk_text;

struct LaneKey {
  std::string family;
  std::string priority;
};

struct LaneStep {
  std::optional<std::int64_t> created_order;  // none when the stored value is not an integer
  std::string operation_id;
  bool finished = false;
};

sql::Result<LaneStep> lane_step_of(const sql::Row& row) {
  LaneStep step;
  auto kind = row.storage_class(0);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == sql::StorageClass::integer) {
    auto order = row.i64(0);
    if (!order) return std::unexpected(std::move(order.error()));
    step.created_order = *order;
  }
  auto id = row.text(1);
  if (!id) return std::unexpected(std::move(id.error()));
  step.operation_id = std::move(*id);
  auto finished = row.i64(2);
  if (!finished) return std::unexpected(std::move(finished.error()));
  step.finished = *finished != 0;
  return step;
}

class LaneFloorWalk {
 public:
  LaneFloorWalk(sql::Connection& conn, std::string_view root, const LaneKey& lane)
      : conn_(conn), root_(root), lane_(lane) {}

  // The lane's floor moved as far as it may go (none for an empty lane);
  // a failed read answers the read's failure.
  sql::Result<std::optional<LaneFloor>> advance(std::optional<LaneFloor> floor) {
    bool floor_task_finished = false;
    if (floor) {
      auto anchored = conn_.query_i64(lane_anchor_exists_sql, {root_, floor->operation_id, lane_.family,
                                                               lane_.priority, floor->created_order});
      if (!anchored) return std::unexpected(std::move(anchored.error()));
      if (*anchored == 0) floor.reset();
    }
    if (floor) {
      auto pruned = drop_finished(floor->live_before);
      if (!pruned) return std::unexpected(std::move(pruned.error()));
      auto own = finished(floor->operation_id);
      if (!own) return std::unexpected(std::move(own.error()));
      floor_task_finished = own->value_or(false);
      // A live floor task with no room left to list it: the floor stays.
      if (!floor_task_finished && floor->live_before.size() == history_floor_live_limit) return floor;
    }
    for (;;) {
      const sql::Param after_order = floor ? sql::Param(floor->created_order) : sql::Param(sql::null);
      const sql::Param after_id = floor ? sql::Param(floor->operation_id) : sql::Param(sql::null);
      auto steps =
          conn_.query_rows(lane_walk_sql, {root_, lane_.family, lane_.priority, after_order, after_id}, lane_step_of);
      if (!steps) return std::unexpected(std::move(steps.error()));
      for (LaneStep& step : *steps) {
        // A created order the statements cannot bind back stops the floor.
        if (!step.created_order) return floor;
        // The floor's task falls behind it now: a live one is listed, while
        // there is room.
        if (floor && !floor_task_finished) {
          if (floor->live_before.size() == history_floor_live_limit) return floor;
          floor->live_before.push_back(floor->operation_id);
        }
        if (!floor) floor.emplace();
        floor->created_order = *step.created_order;
        floor->operation_id = std::move(step.operation_id);
        floor_task_finished = step.finished;
      }
      if (steps->size() < static_cast<std::size_t>(lane_walk_page)) return floor;
    }
  }

 private:
  // Whether the task is finished; none when it is gone from the lane.
  sql::Result<std::optional<bool>> finished(const std::string& operation_id) {
    auto state = sql::optional_row(conn_.query_single_row(lane_task_state_sql,
                                                          {root_, operation_id, lane_.family, lane_.priority},
                                                          [](const sql::Row& row) { return row.i64(0); }));
    if (!state) return std::unexpected(std::move(state.error()));
    if (!*state) return std::optional<bool>();
    return std::optional<bool>(**state != 0);
  }

  // Keeps the listed tasks that are still live.
  sql::Result<void> drop_finished(std::vector<std::string>& live) {
    std::vector<std::string> kept;
    for (std::string& id : live) {
      auto state = finished(id);
      if (!state) return std::unexpected(std::move(state.error()));
      if (*state && !**state) kept.push_back(std::move(id));
    }
    live = std::move(kept);
    return {};
  }

  sql::Connection& conn_;
  std::string_view root_;
  const LaneKey& lane_;
};

}  // namespace

void advance_remote_apply_lane_floors(StateStore& store, const RootKey& root_key) {
  auto& conn = store.connection();
  HistoryFloors& floors = history_floors(store);
  auto lanes = conn.query_rows(lane_list_sql, {root_key.view()}, [](const sql::Row& row) -> sql::Result<LaneKey> {
    LaneKey lane;
    auto family = row.text(0);
    if (!family) return std::unexpected(std::move(family.error()));
    auto priority = row.text(1);
    if (!priority) return std::unexpected(std::move(priority.error()));
    lane.family = std::move(*family);
    lane.priority = std::move(*priority);
    return lane;
  });
  RootHistoryFloors& root = floors.roots[std::string(root_key.view())];
  if (!lanes) {
    root.lanes.clear();
    return;
  }
  std::map<std::pair<std::string, std::string>, LaneFloor> advanced;
  for (const LaneKey& lane : *lanes) {
    auto key = std::make_pair(lane.family, lane.priority);
    std::optional<LaneFloor> floor;
    if (auto found = root.lanes.find(key); found != root.lanes.end()) floor = std::move(found->second);
    auto moved = LaneFloorWalk(conn, root_key.view(), lane).advance(std::move(floor));
    if (!moved) {
      root.lanes.clear();
      return;
    }
    if (*moved) advanced.emplace(std::move(key), std::move(**moved));
  }
  root.lanes = std::move(advanced);
}

std::string remote_apply_lane_floors_param(StateStore& store, const RootKey& root_key) {
  json::Writer w;
  w.begin_array();
  const HistoryFloors& floors = history_floors(store);
  if (auto root = floors.roots.find(root_key.view()); root != floors.roots.end()) {
    for (const auto& [lane, floor] : root->second.lanes) {
      w.begin_array();
      w.string(lane.first);
      w.string(lane.second);
      w.signed_integer(floor.created_order);
      w.string(floor.operation_id);
      w.begin_array();
      for (const std::string& id : floor.live_before) w.string(id);
      w.end_array();
      w.end_array();
    }
  }
  w.end_array();
  return w.take();
}

}  // namespace velmora::core
