#include "observed_delete_store/directory_delete_seal.h"

#include "store/db/sql.h"

namespace velmora::core {
namespace {

constexpr std::string_view cancel_seal_sql =
    "UPDATE directory_delete_seals SET phase='cancelled' WHERE root_key=?1 AND proposal_id=?2 AND phase='accepted'";

}  // namespace

std::expected<void, StoreError> cancel_directory_delete_seal(StateStore& store, const RootKey& root_key,
                                                             std::string_view proposal_id) {
  if (auto done = store.connection().execute(cancel_seal_sql, {root_key.view(), proposal_id}); !done)
    return std::unexpected(store_db_failure(StoreOperation::write, done.error()));
  return {};
}

}  // namespace velmora::core
