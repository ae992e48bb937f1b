#include "store/echo/namespace_followup_settlement.h"

namespace velmora::core {

std::expected<bool, StoreError> namespace_followup_source_is_settled(StateStore& /*store*/,
                                                                     const RootKey& /*root_key*/,
                                                                     const NamespaceContentFollowupV1& /*followup*/) {
  return false;
}

}  // namespace velmora::core
