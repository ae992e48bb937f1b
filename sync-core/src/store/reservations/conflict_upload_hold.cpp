#include "store/reservations/conflict_upload_hold.h"

namespace velmora::core {
namespace {

constexpr std::string_view held_upload_sql =
    "SELECT EXISTS(SELECT 1 FROM conflict_generations AS generation WHERE generation.root_key=?1 "
    "AND generation.upload_operation_id=?2 AND (EXISTS(SELECT 1 FROM operation_tasks AS preservation "
    "WHERE preservation.root_key=generation.root_key AND preservation.operation_id=generation.preservation_operation_id "
    "AND json_extract(preservation.payload,'$.payload.Conflict.mode')='local_only') "
    "OR EXISTS(SELECT 1 FROM local_conflict_sources AS source WHERE source.root_key=generation.root_key "
    "AND source.conflict_id=generation.conflict_id)))";

}  // namespace

std::expected<bool, StoreError> upload_held_by_conflict_generation(StateStore& store, std::string_view root_key,
                                                                   std::string_view operation_id) {
  auto held = store.connection().query_i64(held_upload_sql, {root_key, operation_id});
  if (!held) return std::unexpected(store_error_at(StoreOperation::load, held.error()));
  return *held != 0;
}

}  // namespace velmora::core
