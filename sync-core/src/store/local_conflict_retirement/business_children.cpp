#include "store/local_conflict_retirement/business_children.h"

namespace velmora::core {

std::expected<std::optional<CompletedBusinessChild>, StoreError> load_local_conflict_business_children(
    StateStore& /*store*/, const RootKey& /*root_key*/, std::string_view /*conflict_id*/,
    std::int64_t /*generation*/) {
  return std::nullopt;
}

}  // namespace velmora::core
