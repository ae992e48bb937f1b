#include "store/observed_delete_store/terminal_catalog_base.h"

namespace velmora::core {

std::expected<bool, StoreError> terminal_catalog_base_matches(StateStore&, const RootKey&, const EncodedPayload&) {
  return false;
}

}  // namespace velmora::core
