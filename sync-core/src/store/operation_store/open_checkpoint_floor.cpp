#include "store/operation_store/open_checkpoint_floor.h"

#include <optional>
#include <utility>
#include <vector>

#include "model/json/writer.h"
#include "store/db/history_floors.h"
#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

constexpr std::string_view checkpoint_anchor_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM remote_apply_checkpoints WHERE rowid=?1 AND root_key=?2 AND operation_id=?3)";

// The cross join keeps the listed rows found by rowid, not the root's
// checkpoints walked.
constexpr std::string_view checkpoint_still_open_sql =
    "SELECT listed.value FROM json_each(?2) AS listed CROSS JOIN remote_apply_checkpoints AS checkpoint"
    " ON checkpoint.rowid=listed.value WHERE checkpoint.root_key=?1 AND checkpoint.phase<>'writer_committed'"
    " AND checkpoint.terminal_disposition IS NULL ORDER BY listed.value";

constexpr std::string_view checkpoint_is_open_sql =
    "SELECT EXISTS(SELECT 1 FROM remote_apply_checkpoints WHERE rowid=?1 AND root_key=?2"
    " AND phase<>'writer_committed' AND terminal_disposition IS NULL)";

constexpr std::size_t checkpoint_walk_page = 64;

// The root's rows after ?2 in rowid order; the unary plus keeps the read on
// the rowid range rather than the root's key index.
constexpr std::string_view checkpoint_walk_sql =
    "SELECT rowid, operation_id, phase<>'writer_committed' AND terminal_disposition IS NULL"
    " FROM remote_apply_checkpoints WHERE +root_key=?1 AND rowid>?2 ORDER BY rowid LIMIT 64";

struct CheckpointStep {
  std::int64_t rowid = 0;
  std::string operation_id;
  bool open = false;
};

sql::Result<CheckpointStep> checkpoint_step_of(const sql::Row& row) {
  CheckpointStep step;
  sql::RowColumns columns(row);
  columns(step.rowid)(step.operation_id)(step.open);
  return columns.finish(std::move(step));
}

std::string rowid_list(const std::vector<std::int64_t>& rowids) {
  json::Writer w;
  w.begin_array();
  for (std::int64_t rowid : rowids) w.signed_integer(rowid);
  w.end_array();
  return w.take();
}

sql::Result<bool> anchor_exists(sql::Connection& conn, std::string_view root, const CheckpointFloor& floor) {
  auto found = conn.query_i64(checkpoint_anchor_exists_sql, {floor.rowid, root, floor.operation_id});
  if (!found) return std::unexpected(std::move(found.error()));
  return *found != 0;
}

sql::Result<std::optional<CheckpointFloor>> advanced_floor(sql::Connection& conn, std::string_view root,
                                                           std::optional<CheckpointFloor> floor) {
  bool floor_open = false;
  if (floor) {
    auto anchored = anchor_exists(conn, root, *floor);
    if (!anchored) return std::unexpected(std::move(anchored.error()));
    if (!*anchored) floor.reset();
  }
  if (floor && !floor->open_before.empty()) {
    auto kept = conn.query_rows(checkpoint_still_open_sql, {root, rowid_list(floor->open_before)},
                                [](const sql::Row& row) { return row.i64(0); });
    if (!kept) return std::unexpected(std::move(kept.error()));
    floor->open_before = std::move(*kept);
  }
  if (floor) {
    auto open = conn.query_i64(checkpoint_is_open_sql, {floor->rowid, root});
    if (!open) return std::unexpected(std::move(open.error()));
    floor_open = *open != 0;
    // An open floor checkpoint with no room left to list it: the floor stays.
    if (floor_open && floor->open_before.size() == history_floor_live_limit) return floor;
  }
  for (;;) {
    const std::int64_t after = floor ? floor->rowid : OpenCheckpointFloor{}.from_rowid;
    auto steps = conn.query_rows(checkpoint_walk_sql, {root, after}, checkpoint_step_of);
    if (!steps) return std::unexpected(std::move(steps.error()));
    for (CheckpointStep& step : *steps) {
      // The floor's checkpoint falls behind it now: an open one is listed,
      // while there is room.
      if (floor && floor_open) {
        if (floor->open_before.size() == history_floor_live_limit) return floor;
        floor->open_before.push_back(floor->rowid);
      }
      if (!floor) floor.emplace();
      floor->rowid = step.rowid;
      floor->operation_id = std::move(step.operation_id);
      floor_open = step.open;
    }
    if (steps->size() < checkpoint_walk_page) return floor;
  }
}

}  // namespace

OpenCheckpointFloor open_checkpoint_floor(StateStore& store, const RootKey& root_key) {
  HistoryFloors& floors = history_floors(store);
  auto root = floors.roots.find(root_key.view());
  if (root == floors.roots.end() || !root->second.checkpoints) return {};
  const CheckpointFloor& floor = *root->second.checkpoints;
  auto anchored = anchor_exists(store.connection(), root_key.view(), floor);
  if (!anchored) return {};
  if (!*anchored) {
    root->second.checkpoints.reset();
    return {};
  }
  return {floor.rowid, rowid_list(floor.open_before)};
}

void advance_open_checkpoint_floor(StateStore& store, const RootKey& root_key) {
  RootHistoryFloors& root = history_floors(store).roots[std::string(root_key.view())];
  auto advanced = advanced_floor(store.connection(), root_key.view(), std::move(root.checkpoints));
  root.checkpoints = advanced ? std::move(*advanced) : std::nullopt;
}

}  // namespace velmora::core
