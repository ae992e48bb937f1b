#include "store/root_switch_store/root_switch_error.h"

namespace velmora::core {

std::string_view word(RootSwitchErrorKind kind) noexcept {
  switch (kind) {
    case RootSwitchErrorKind::required_registry_missing: return "required_registry_missing";
    case RootSwitchErrorKind::registry_invalid: return "registry_invalid";
    case RootSwitchErrorKind::registry_capacity: return "registry_capacity";
    case RootSwitchErrorKind::registry_stale: return "registry_stale";
    case RootSwitchErrorKind::inventory_unverifiable: return "inventory_unverifiable";
    case RootSwitchErrorKind::retained_history: return "retained_history";
    case RootSwitchErrorKind::target_overlap: return "target_overlap";
    case RootSwitchErrorKind::target_not_empty: return "target_not_empty";
    case RootSwitchErrorKind::retirement_unproven: return "retirement_unproven";
  }
  return "unknown";
}

std::string RootSwitchStoreError::describe() const {
  if (const auto* db = database()) return db->describe();
  return std::string(word(*kind()));
}

}  // namespace velmora::core
