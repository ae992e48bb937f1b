#include "store/reservations/echo_upload_match.h"

namespace velmora::core {

std::expected<bool, StoreError> echo_object_upload_matches(StateStore&, const RootKey&, std::string_view) {
  return false;
}

}  // namespace velmora::core
