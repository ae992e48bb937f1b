#include "store/item_runtime/open_bind_obligation.h"

#include "store/db/sql.h"

namespace velmora::core {

std::expected<bool, StoreError> item_has_open_bind_obligation(StateStore& store, const RootKey& root_key,
                                                              const RemoteChangeRecord& record) {
  if (record_kind(record) != RemoteRecordKind::item || !record_body_is_file(record)) return false;
  auto open = store.connection().query_i64(open_bind_obligation_sql::open_obligation_exists,
                                           {root_key.view(), record.item_id}, sql::Caching::uncached);
  if (!open) return std::unexpected(store_db_failure(StoreOperation::load, open.error()));
  return *open != 0;
}

}  // namespace velmora::core
