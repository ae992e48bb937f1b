#include "store/observations/replacement_chain_tail.h"

namespace velmora::core {

std::expected<bool, StoreError> find_replacement_chain_tail(StateStore&, const RootKey&, std::string_view) {
  return false;
}

}  // namespace velmora::core
