#include "store/reservations/transfer_content_checks.h"

#include "store/db/sql.h"

namespace velmora::core {
namespace {

constexpr std::string_view runtime_content_sql =
    "SELECT EXISTS(SELECT 1 FROM item_runtime_states WHERE root_key=?1 AND item_id=?2 AND content_version=?3 AND "
    "content_bound_revision=?4 AND content_fingerprint=?5 AND content_presence IN ('partially_resident','resident'))";

constexpr std::string_view range_checkpoint_sql =
    "SELECT EXISTS(SELECT 1 FROM transfer_checkpoints WHERE root_key=?1 AND operation_id=?2 AND "
    "checkpoint_kind='range' AND segment_ordinal=?3 AND range_start=?4 AND range_end_exclusive=?5 AND "
    "logical_bytes=?6 AND content_revision=?7 AND content_fingerprint=?8 AND committed=1)";

}  // namespace

std::expected<bool, StoreError> runtime_content_matches(StateStore& store, const RootKey& root_key,
                                                        std::string_view item_id, std::int64_t content_version,
                                                        std::int64_t bound_revision, std::string_view fingerprint) {
  auto r = store.connection().query_i64(runtime_content_sql,
                                        {root_key.view(), item_id, content_version, bound_revision, fingerprint});
  if (!r) return std::unexpected(store_error_at(StoreOperation::load, r.error()));
  return *r == 1;
}

std::expected<bool, StoreError> committed_range_checkpoint_exists(StateStore& store, const RootKey& root_key,
                                                                  const OperationId& operation_id,
                                                                  const RangeCheckpointFacts& f) {
  auto r = store.connection().query_i64(range_checkpoint_sql,
                                        {root_key.view(), operation_id.view(), f.segment_ordinal, f.range_start,
                                         f.range_end_exclusive, f.logical_bytes, f.content_revision,
                                         f.content_fingerprint});
  if (!r) return std::unexpected(store_error_at(StoreOperation::load, r.error()));
  return *r == 1;
}

}  // namespace velmora::core
