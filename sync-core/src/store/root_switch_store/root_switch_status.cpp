#include "store/root_switch_store/root_switch_status.h"

#include <utility>

#include "model/digest.h"

namespace velmora::core {

namespace {

bool status_names_root(const RetainedRootBinding& entry, const RootKey& root_key) {
  return entry.root_key_digest == sha256(root_key.view());
}

}  // namespace

std::string_view root_switch_status_word(const RootSwitchStatus& status) noexcept {
  if (!status.store_exists) return "no_canonical_store";
  switch (status.state.kind) {
    case RootSwitchState::Kind::absent:
      return "unregistered";
    case RootSwitchState::Kind::settled:
      return "current_binding";
    case RootSwitchState::Kind::first_registration_pending:
      return "registration_incomplete";
    case RootSwitchState::Kind::switch_registration_pending:
      return "recover_completed_retirement";
    case RootSwitchState::Kind::unsettled:
      break;
  }
  return "retirement_unproven";
}

bool root_record_matches_key(const RootSwitchStatus& status, const RootKey& root_key) {
  if (!status.store_exists) return true;
  switch (status.state.kind) {
    case RootSwitchState::Kind::absent:
      return true;
    case RootSwitchState::Kind::settled:
    case RootSwitchState::Kind::first_registration_pending:
    case RootSwitchState::Kind::switch_registration_pending:
      return status.state.binding && status_names_root(*status.state.binding, root_key);
    case RootSwitchState::Kind::unsettled:
      break;
  }
  return false;
}

std::expected<std::optional<RetainedRootFolder>, RootSwitchErrorKind> retained_binding_for_root(
    const RootSwitchStatus& status, const RootKey& root_key, const RootSwitchBindings& bindings) {
  if (!status.store_exists) return std::nullopt;
  switch (status.state.kind) {
    case RootSwitchState::Kind::absent:
    case RootSwitchState::Kind::settled:
      return std::nullopt;
    case RootSwitchState::Kind::first_registration_pending:
    case RootSwitchState::Kind::switch_registration_pending: {
      const auto& entry = status.state.binding;
      if (!entry || !status_names_root(*entry, root_key) || !held_under(*entry, bindings))
        return std::unexpected(RootSwitchErrorKind::retirement_unproven);
      return RetainedRootFolder{entry->canonical_path, entry->ancestor_identities, entry->directory_identity};
    }
    case RootSwitchState::Kind::unsettled:
      break;
  }
  return std::unexpected(RootSwitchErrorKind::retirement_unproven);
}

std::vector<RetainedRootBinding> append_retained_binding(std::vector<RetainedRootBinding> bindings,
                                                         RetainedRootBinding entry) {
  bindings.push_back(std::move(entry));
  return bindings;
}

}  // namespace velmora::core
