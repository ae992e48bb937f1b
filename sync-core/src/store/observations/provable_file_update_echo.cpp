#include "store/observations/provable_file_update_echo.h"

#include "store/db/sql.h"

namespace velmora::core {
namespace {

constexpr std::string_view pending_update_echo_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS object JOIN mutation_echo_expectations AS echo"
    " ON echo.root_key=object.root_key AND echo.local_object_id=object.local_object_id"
    " WHERE object.root_key=?1 AND object.platform_key=?2 AND object.lifecycle='present'"
    " AND echo.expected_mutation_kind='file_update' AND echo.echo_state='pending')";

}  // namespace

std::expected<bool, StoreError> find_provable_file_update_echo(StateStore& store, const RootKey& root_key,
                                                               const PlatformKey& platform_key) {
  auto pending =
      store.connection().query_i64(pending_update_echo_sql, {root_key.view(), sql::blob(platform_key.view())});
  if (!pending) return std::unexpected(store_db_failure(StoreOperation::load, pending.error()));
  return *pending != 0;
}

}  // namespace velmora::core
