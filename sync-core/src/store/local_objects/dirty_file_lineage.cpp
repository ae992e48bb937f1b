#include "store/local_objects/dirty_file_lineage.h"

namespace velmora::core {

std::expected<bool, StoreError> dirty_platform_file_lineage_settled(StateStore&, const RootKey&, const PlatformKey&,
                                                                    const std::optional<PendingLineageUpload>&) {
  return false;
}

}  // namespace velmora::core
