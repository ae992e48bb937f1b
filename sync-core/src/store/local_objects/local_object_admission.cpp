#include "store/local_objects/local_object_admission.h"

namespace velmora::core {

std::expected<bool, StoreError> admit_local_object(StateStore&, const RootKey&, const LocalObjectId&,
                                                   std::string_view, const LocalObjectAdmissionContext&) {
  return std::unexpected(StoreError::unavailable("local object admission for a new collision key"));
}

}  // namespace velmora::core
