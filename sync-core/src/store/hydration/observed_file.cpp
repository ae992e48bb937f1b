#include "store/hydration/observed_file.h"

#include "store/db/sql.h"
#include "store/local_objects/hydrated_object_usn.h"

namespace velmora::core {
namespace {

// The validated USN never moves backwards, and only the file the link is
// bound to under this epoch may move it. ?7 = 1 also asks for a link that
// was validated before.
constexpr std::string_view advance_link_usn_sql =
    "UPDATE platform_item_links SET last_validated_usn=?1 WHERE root_key=?2 AND item_id=?3 AND link_token=?4 "
    "AND identity_generation=?5 AND link_state='present' AND platform_local_identity=?6 "
    "AND (?7=0 OR last_validated_usn>0) AND last_validated_usn<=?1";

}  // namespace

std::expected<bool, StoreError> advance_to_observed_file(StateStore& store, const RootKey& root_key,
                                                         const HydrationRequest& request,
                                                         const HydratedFileObservation& observation,
                                                         LinkValidation link) {
  auto advanced = advance_hydrated_object_usn(store, root_key, request, observation);
  if (!advanced) return std::unexpected(std::move(advanced.error()));
  if (!*advanced) return false;
  if (!sql::fits_integer(observation.usn) || !sql::fits_integer(request.link_identity_generation))
    return std::unexpected(StoreError::invalid_input("observed usn or link generation out of range"));
  auto changed = store.connection().execute(
      advance_link_usn_sql, {observation.usn, root_key.view(), request.item_id, request.link_token.bytes(),
                             request.link_identity_generation, observation.platform_key.bytes(),
                             link == LinkValidation::validated});
  if (!changed) return std::unexpected(store_db_failure(StoreOperation::write, changed.error()));
  return *changed == 1;
}

}  // namespace velmora::core
