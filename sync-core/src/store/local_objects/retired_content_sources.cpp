#include "store/local_objects/retired_content_sources.h"

namespace velmora::core {

std::expected<void, LocalPlanningFailure> recover_retired_content_sources(StateStore&, const RootKey&,
                                                                          const LocalObjectId&) {
  return {};
}

}  // namespace velmora::core
