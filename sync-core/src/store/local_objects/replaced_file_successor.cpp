#include "store/local_objects/replaced_file_successor.h"

namespace velmora::core {

std::expected<std::vector<ReplacedFileSuccessor>, StoreError> resolve_replaced_file_successor(
    StateStore&, const RootKey&, const ReplacedFileSuccessorQuery&, SuccessorDepth) {
  return std::unexpected(StoreError::unavailable("replaced file successor resolution not available"));
}

}  // namespace velmora::core
