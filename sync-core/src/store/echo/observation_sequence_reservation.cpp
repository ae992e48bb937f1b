#include "store/echo/observation_sequence_reservation.h"

#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "model/operation/delete_refusal_detail.h"
#include "store/db/row_columns.h"
#include "store/roots/observation_sequence.h"

namespace velmora::core {

namespace {

struct GapCensus {
  std::int64_t rows = 0;
  std::int64_t nondelete = 0;
  std::int64_t pending = 0;
  std::int64_t completed = 0;
  std::int64_t cancelled = 0;
};

sql::Result<GapCensus> read_gap_census(const sql::Row& row) {
  GapCensus r;
  return sql::RowColumns(row)(r.rows)(r.nondelete)(r.pending)(r.completed)(r.cancelled).finish(std::move(r));
}

std::string_view bucket_label(std::int64_t rows) {
  if (rows <= 0) return "none";
  if (rows == 1) return "one";
  if (rows < 5) return "two_to_four";
  return "five_or_more";
}

// flags: pending, completed, cancelled, nondelete.
std::string_view state_label(const std::array<bool, 4>& flags) {
  int set = 0;
  for (bool f : flags) set += f ? 1 : 0;
  if (set > 1) return "mixed";
  if (flags[3]) return "nondelete";
  if (flags[0]) return "pending";
  if (flags[1]) return "completed";
  if (flags[2]) return "cancelled";
  return "none";
}

// The census and the kind only shape the description: their failures fall
// back to "unknown" rather than fail the refusal.
DeleteRefusalDetail describe_gap(StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id,
                                 std::int64_t floor, std::int64_t highest) {
  DeleteRefusalDetail detail;
  detail.rejection_reason = "delete_reservation_gap";
  detail.delete_owner_kind = "not_applicable";
  detail.delete_sequence_relation = highest > floor ? "reserved_ahead" : "at_current";
  detail.delete_gap_bucket = "unknown";
  detail.delete_reservation_state = "unknown";
  auto census = store.connection().query_single_row(
      observation_sequence_reservation_sql::gap_census,
      {root_key.view(), local_object_id.bytes(), floor, highest + 1}, &read_gap_census);
  if (census) {
    const GapCensus& c = *census;
    const std::array<bool, 4> flags{c.pending > 0, c.completed > 0, c.cancelled > 0, c.nondelete > 0};
    detail.delete_gap_bucket = bucket_label(c.rows);
    detail.delete_reservation_state = state_label(flags);
    detail.reserved_flags = flags;
  }
  detail.callback_item_kind = "unknown";
  auto kind = store.connection().query_single_row(
      observation_sequence_reservation_sql::object_kind, {root_key.view(), local_object_id.bytes()},
      [](const sql::Row& row) { return row.opt_text(0); });
  if (kind && *kind) {
    if (**kind == "file") detail.callback_item_kind = "file";
    if (**kind == "folder") detail.callback_item_kind = "directory";
  }
  return detail;
}

}  // namespace

std::expected<std::int64_t, StoreError> reserve_observation_sequence(StateStore& store, const RootKey& root_key,
                                                                     const LocalObjectId& local_object_id,
                                                                     std::int64_t floor) {
  auto highest = max_observation_sequence(store, root_key, local_object_id, floor);
  if (!highest) return std::unexpected(std::move(highest.error()));
  if (*highest == std::numeric_limits<std::int64_t>::max())
    return std::unexpected(StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data));

  auto outcome = next_observation_sequence(store, root_key, local_object_id, floor);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (outcome->kind == ObservationSequenceKind::current) return *highest + 1;
  if (outcome->kind == ObservationSequenceKind::after_cancelled_deletes) return outcome->sequence;

  record_delete_refusal_detail(describe_gap(store, root_key, local_object_id, floor, *highest));
  return std::unexpected(StoreError::db(StoreOperation::write, StoreErrorKind::invalid_stored_data));
}

}  // namespace velmora::core
