#include "store/local_objects/hydrated_object_usn.h"

#include <cstdint>
#include <limits>

#include "store/db/sql.h"

namespace velmora::core {
namespace {

constexpr std::string_view count_linked_objects_sql =
    "SELECT COUNT(*) FROM local_objects WHERE root_key=?1 AND linked_item_id=?2 AND lifecycle<>'replaced'";

// The object must still be the file the link last validated: same identity and
// epoch, clean, journaled, at the link's USN and of the hydrated size. The USN
// only moves forward.
constexpr std::string_view advance_object_usn_sql =
    "UPDATE local_objects SET observed_usn=?3 WHERE root_key=?1 AND linked_item_id=?2 "
    "AND linked_scope_id=(SELECT scope_id FROM platform_item_links WHERE root_key=?1 AND item_id=?2) "
    "AND platform_key=?4 AND platform_identity_generation=?5 AND kind='file' AND lifecycle='present' "
    "AND dirty_state='clean' AND journal_id IS NOT NULL AND observed_usn>0 AND observed_usn<=?3 "
    "AND observed_usn=(SELECT last_validated_usn FROM platform_item_links WHERE root_key=?1 AND item_id=?2) "
    "AND current_size=?6";


}  // namespace

std::expected<bool, StoreError> advance_hydrated_object_usn(StateStore& store, const RootKey& root_key,
                                                            const HydrationRequest& request,
                                                            const HydratedFileObservation& observation) {
  auto& conn = store.connection();
  auto count = conn.query_i64(count_linked_objects_sql, {root_key.view(), request.item_id});
  if (!count) return std::unexpected(store_error_at(StoreOperation::write, count.error()));
  if (*count == 0) return true;
  if (*count > 1) return false;
  if (observation.usn > sql::max_integer || request.link_identity_generation > sql::max_integer ||
      request.logical_size > sql::max_integer)
    return std::unexpected(StoreError::invalid_input("observed usn, link generation or size out of range"));
  auto changed = conn.execute(advance_object_usn_sql,
                              {root_key.view(), request.item_id, observation.usn, observation.platform_key.bytes(),
                               request.link_identity_generation, request.logical_size});
  if (!changed) return std::unexpected(store_error_at(StoreOperation::write, changed.error()));
  return *changed == 1;
}

}  // namespace velmora::core
