#include "store/reservations/echo_upload_match.h"

#include "store/local_objects/upload_lineage.h"

namespace velmora::core {

std::expected<bool, StoreError> echo_object_upload_matches(StateStore& store, const RootKey& root_key,
                                                           std::string_view operation_id) {
  return echo_object_lineage_names_upload(store.connection(), root_key.view(), operation_id, true);
}

}  // namespace velmora::core
