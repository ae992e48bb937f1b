#include "scanner_identity/recorded_chain.h"

#include <optional>

#include "path_text.h"
#include "scanner_identity/opened_source.h"
#include "scanner_identity/root_anchor_checks.h"

namespace velmora::windows {

namespace {

struct HeldStep {
  OwnedHandle handle;
  FileIdentity identity;
  PathComponentList components;
  const RecordedChainEntry* entry = nullptr;
};

bool journal_holds(const std::optional<UsnFacts>& usn, const RecordedChainEntry& entry) {
  return usn && usn->journal_id == entry.journal_id && usn->usn != 0 && usn->usn >= entry.usn;
}

bool one_below(const PathComponentList& parent, const PathComponentList& child) {
  return components_direct_child(parent, child);
}

// The item is not at its path: find it by id. Gone, present (moved inside
// the root) or undetermined.
DeleteVerdict probe_by_id(const RootAnchor& anchor, const RecordedChain& chain, const RecycleBinTest& recycle_bin_test) {
  if (!core::is_valid_platform_key(chain.item_key) ||
      !std::equal(chain.item_key.view().begin() + 8, chain.item_key.view().begin() + 16, anchor.key.view().begin() + 8))
    return DeleteVerdict::undetermined;
  const bool root_before = verify_root_by_file_id(anchor, anchor.key, anchor.created, anchor.placeholder).has_value();
  auto item = open_by_key(anchor.handle.get(), chain.item_key);
  if (!item) {
    if (identity_failure_of_hresult(item.error()) == IdentityFailure::disappeared) return DeleteVerdict::gone;
    const bool root_after = verify_root_by_file_id(anchor, anchor.key, anchor.created, anchor.placeholder).has_value();
    return item.error() == win::E_INVALIDARG && root_before && root_after ? DeleteVerdict::gone
                                                                         : DeleteVerdict::undetermined;
  }
  const auto components = final_path_of_handle(item->get());
  if (!components) return DeleteVerdict::undetermined;
  if (components_start_with(anchor.components, *components)) return DeleteVerdict::present;
  if (recycle_bin_test && recycle_bin_test(item->get(), *components)) return DeleteVerdict::gone;
  return DeleteVerdict::undetermined;
}

bool recheck_held(const std::vector<HeldStep>& held, const RootAnchor& anchor) {
  const PathComponentList* parent = &anchor.components;
  for (const HeldStep& step : held) {
    const auto fresh = query_file_identity_default(step.handle.get(), true, true, anchor.handle.get());
    const auto components = final_path_of_handle(step.handle.get());
    if (!fresh || !components || !same_item(*fresh, step.identity) || !components_equal(*components, step.components) ||
        !one_below(*parent, *components) || !journal_holds(fresh->usn, *step.entry))
      return false;
    parent = &step.components;
  }
  return true;
}

}  // namespace

DeleteVerdict confirm_recorded_delete(const RootAnchor& anchor, const RecordedChain& chain,
                                      const RecycleBinTest& recycle_bin_test) {
  if (!verify_root_anchor(anchor)) return DeleteVerdict::undetermined;
  const auto parts = root_relative_components(chain.relative_path);
  if (!parts || parts->size() != chain.entries.size() + 1 || parts->size() > max_recorded_components)
    return DeleteVerdict::undetermined;

  std::vector<HeldStep> held;
  std::string path = anchor.path;
  for (std::size_t k = 0; k < parts->size(); ++k) {
    path += "\\" + (*parts)[k];
    const PathComponentList& parent = held.empty() ? anchor.components : held.back().components;
    auto handle = open_path_for_identity(path, OpenOptions{.no_recall = true});
    if (!handle) {
      if (handle.error() != IdentityFailure::disappeared) return DeleteVerdict::undetermined;
      const DeleteVerdict found = probe_by_id(anchor, chain, recycle_bin_test);
      if (found != DeleteVerdict::gone) return found;
      break;
    }
    auto identity = query_file_identity_default(handle->get(), true, true, anchor.handle.get());
    auto components = final_path_of_handle(handle->get());
    if (!identity || !components || !one_below(parent, *components) ||
        !equal_ignoring_ascii_case(std::string_view(components->back()), std::string_view((*parts)[k])))
      return DeleteVerdict::undetermined;
    if (k + 1 == parts->size()) return DeleteVerdict::present;
    const RecordedChainEntry& entry = chain.entries[k];
    if ((*parts)[k] != entry.name || identity->key != entry.key || identity->created != entry.created ||
        core::check_platform_key(identity->key.view()) != core::PlatformKeyKind::folder ||
        !journal_holds(identity->usn, entry))
      return DeleteVerdict::undetermined;
    held.push_back({std::move(*handle), std::move(*identity), std::move(*components), &entry});
  }
  if (!recheck_held(held, anchor)) return DeleteVerdict::undetermined;
  return verify_root_anchor(anchor) ? DeleteVerdict::gone : DeleteVerdict::undetermined;
}

DeleteVerdict confirm_delete(const RootAnchor& anchor, const core::PlatformKey& root_key, const RecordedChain& chain) {
  if (root_key != anchor.key) return DeleteVerdict::undetermined;
  return confirm_recorded_delete(anchor, chain, nullptr);
}

}  // namespace velmora::windows
