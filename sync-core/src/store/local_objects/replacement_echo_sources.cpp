#include "store/local_objects/replacement_echo_sources.h"

namespace velmora::core {

std::expected<std::optional<EchoDependency>, StoreError> echo_dependency_for_last_event(StateStore&, const RootKey&,
                                                                                         const LocalObjectId&) {
  return std::nullopt;
}

std::expected<std::optional<SupersededFollowupUpload>, StoreError> superseded_namespace_followup_upload(
    StateStore&, const RootKey&, const LocalObjectId&) {
  return std::nullopt;
}

std::expected<bool, StoreError> superseded_bind_for_platform_key(StateStore&, const RootKey&, const PlatformKey&) {
  return false;
}

std::expected<std::optional<std::string>, StoreError> old_object_echo_ready_for_replacement(StateStore&,
                                                                                             const RootKey&,
                                                                                             const LocalObjectId&) {
  return std::nullopt;
}

}  // namespace velmora::core
