#include "store/observed_delete_store/member_restoration.h"

namespace velmora::core {

std::expected<std::optional<std::int64_t>, StoreError> validate_directory_delete_seal(StateStore&, const RootKey&,
                                                                                     std::string_view) {
  return std::optional<std::int64_t>{};
}

}  // namespace velmora::core
