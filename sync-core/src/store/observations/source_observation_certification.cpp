#include "store/observations/source_observation_certification.h"

namespace velmora::core {

std::expected<bool, StoreError> certify_local_source_observation(StateStore&, const RootKey&, const LocalObjectId&,
                                                                 std::string_view) {
  return false;
}

}  // namespace velmora::core
