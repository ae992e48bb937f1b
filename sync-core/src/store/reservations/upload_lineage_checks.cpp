#include "store/reservations/upload_lineage_checks.h"

#include "store/local_objects/upload_lineage.h"

namespace velmora::core {

std::expected<bool, StoreError> is_current_upload_of_dirty_object(sql::Connection& conn, const RootKey& root_key,
                                                                  const OperationId& operation_id) {
  return echo_object_lineage_names_upload(conn, root_key.view(), operation_id.view(), false);
}

std::expected<bool, StoreError> bind_echo_request_content_version(sql::Connection& conn, const RootKey& root_key,
                                                                  const OperationId& operation_id) {
  return echo_object_lineage_names_upload(conn, root_key.view(), operation_id.view(), true,
                                          UploadLineageAdmissions{.settled_source = true});
}

std::expected<bool, StoreError> resolve_superseded_bind_endpoint(sql::Connection&, const RootKey&,
                                                                 const OperationId&) {
  return false;
}

}  // namespace velmora::core
