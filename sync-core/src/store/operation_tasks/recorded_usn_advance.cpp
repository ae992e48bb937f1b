#include "store/operation_tasks/recorded_usn_advance.h"

namespace velmora::core {

namespace {

constexpr std::string_view advance_object_sql =
    "UPDATE local_objects SET observed_usn=?1 WHERE root_key=?2 AND local_object_id=?3 AND observed_usn=?4"
    " AND journal_id=?5 AND current_placement=?6 AND current_size=?7 AND current_modified_100ns=?8"
    " AND kind=?9 AND lifecycle='present' AND dirty_state='clean'";
constexpr std::string_view advance_link_sql =
    "UPDATE platform_item_links SET last_validated_usn=?1 WHERE root_key=?2 AND item_id=?3 AND scope_id=?4"
    " AND identity_generation=?5 AND platform_local_identity=?6 AND link_state='present' AND last_validated_usn=?7";

}  // namespace

std::expected<bool, StoreError> advance_recorded_usn(StateStore& store, const RootKey& root_key,
                                                     const RecordedUsnAdvance& a) {
  auto& conn = store.connection();
  auto object = conn.execute(advance_object_sql,
                             {a.new_usn, root_key.view(), sql::blob(a.local_object_id.view()), a.recorded_usn,
                              sql::blob(a.journal_id), a.placement, a.size, a.modified_100ns, a.kind});
  if (!object) return std::unexpected(store_db_failure(StoreOperation::write, object.error()));
  if (*object != 1) return false;
  auto link = conn.execute(advance_link_sql, {a.new_usn, root_key.view(), a.item_id, a.scope_id,
                                              a.identity_generation, sql::blob(a.platform_key.view()),
                                              a.recorded_usn});
  if (!link) return std::unexpected(store_db_failure(StoreOperation::write, link.error()));
  return *link == 1;
}

}  // namespace velmora::core
