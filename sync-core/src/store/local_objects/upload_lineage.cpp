#include "store/local_objects/upload_lineage.h"

namespace velmora::core {

std::expected<std::optional<std::string>, StoreError> uploads_for_object_lineage(sql::Connection&, std::string_view,
                                                                                  const LocalObjectId&,
                                                                                  std::optional<std::string_view>,
                                                                                  UploadLineageAdmissions) {
  return std::nullopt;
}

std::expected<bool, StoreError> check_namespace_content_followup_upload(sql::Connection&, std::string_view,
                                                                        std::string_view) {
  return false;
}

}  // namespace velmora::core
