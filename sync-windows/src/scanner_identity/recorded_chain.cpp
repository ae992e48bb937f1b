#include "scanner_identity/recorded_chain.h"

#include <optional>

#include "path_text.h"
#include "raw/placeholder_info.h"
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

namespace {

// An element of the parent chain with this key and creation time.
const OpenedSource* held_element(const SourceChain& chain, const core::PlatformKey& key,
                                 const std::optional<std::int64_t>& created) {
  auto matches = [&](const OpenedSource& e) {
    return e.identity.key == key && (!created || e.identity.created == *created);
  };
  if (matches(chain.source)) return &chain.source;
  for (const OpenedSource& ancestor : chain.ancestors)
    if (matches(ancestor)) return &ancestor;
  return nullptr;
}

}  // namespace

std::expected<SourceChain, IdentityFailure> derive_lease_target(const SourceChain& parent,
                                                                const LeaseTargetRecord& record,
                                                                std::uint64_t expected_value,
                                                                std::span<const std::uint8_t> expected_identity) {
  using Failure = std::unexpected<IdentityFailure>;
  if (auto valid = revalidate_chain(parent, std::nullopt, false); !valid) return Failure(valid.error());
  const OpenedSource& held = parent.source;
  const bool names_parent = std::any_of(record.entries.begin(), record.entries.end(), [&](const auto& e) {
    return e.key == held.identity.key && e.created == held.identity.created;
  });
  if (!record.placeholder_identity ||
      !std::equal(record.placeholder_identity->begin(), record.placeholder_identity->end(), expected_identity.begin(),
                  expected_identity.end()) ||
      record.expected_value != expected_value || record.entries.empty() || !names_parent)
    return Failure(IdentityFailure::mismatch);
  const auto parts = root_relative_components(record.relative_path);
  if (!parts || parts->size() != record.entries.size() + 1 || parts->size() > max_recorded_components)
    return Failure(IdentityFailure::containment);

  std::vector<OpenedSource> elements;
  for (std::size_t k = 0; k < parts->size(); ++k) {
    const bool last = k + 1 == parts->size();
    const RecordedChainEntry* entry = last ? nullptr : &record.entries[k];
    if (entry && (*parts)[k] != entry->name) return Failure(IdentityFailure::containment);
    const core::PlatformKey& key = entry ? entry->key : record.target_key;
    if (!core::is_valid_platform_key(key)) return Failure(IdentityFailure::mismatch);
    const OpenedSource* reuse =
        held_element(parent, key, entry ? std::optional<std::int64_t>(entry->created) : std::nullopt);
    std::expected<OwnedHandle, IdentityFailure> handle = Failure(IdentityFailure::unsupported);
    if (reuse) {
      handle = duplicate_handle(reuse->handle.get());
    } else {
      auto opened = open_by_key(held.root_handle.get(), key);
      handle = opened ? std::expected<OwnedHandle, IdentityFailure>(std::move(*opened))
                      : Failure(identity_failure_of_hresult(opened.error()));
    }
    if (!handle) return Failure(handle.error());
    auto identity = query_file_identity_default(handle->get(), true, true, held.root_handle.get());
    if (!identity) return Failure(identity.error());
    auto components = final_path_of_handle(handle->get());
    if (!components) return Failure(IdentityFailure::mismatch);
    const PathComponentList& above = elements.empty() ? held.root_components : elements.back().final_components;
    const bool folder = core::check_platform_key(identity->key.view()) == core::PlatformKeyKind::folder;
    const bool usn_ok = entry ? identity->usn && identity->usn->journal_id == entry->journal_id &&
                                    identity->usn->usn != 0 && identity->usn->usn >= entry->usn
                              : identity->usn && identity->usn->usn != 0;
    const bool facts_ok = !last || record.target_is_folder ||
                          (identity->modified == record.modified && identity->size == record.size &&
                           identity->usn && identity->usn->usn == record.usn);
    if (identity->key != key || (entry && identity->created != entry->created) ||
        folder != (last ? record.target_is_folder : true) || !components_direct_child(above, *components) ||
        !equal_ignoring_ascii_case(std::string_view(components->back()), std::string_view((*parts)[k])) || !usn_ok ||
        !facts_ok)
      return Failure(IdentityFailure::mismatch);
    auto root_copy = duplicate_handle(held.root_handle.get());
    if (!root_copy) return Failure(root_copy.error());
    OpenedSource element;
    element.identity = std::move(*identity);
    element.identity.stable_parent_key = elements.empty() ? held.root_key : elements.back().identity.key;
    element.identity.stable_parent_created = elements.empty() ? held.root_created : elements.back().identity.created;
    element.identity.stable_parent_is_directory = !elements.empty();
    element.root_facts = held.root_facts;
    element.parent_facts = elements.empty() ? held.root_facts : elements.back().identity.placeholder;
    element.root_path = held.root_path;
    element.root_components = held.root_components;
    element.final_components = std::move(*components);
    for (std::size_t i = 0; i <= k; ++i) element.relative_path += (i ? "\\" : "") + (*parts)[i];
    element.handle = std::move(*handle);
    element.root_handle = std::move(*root_copy);
    element.root_key = held.root_key;
    element.root_created = held.root_created;
    elements.push_back(std::move(element));
  }
  SourceChain chain{std::move(elements.back()), {}, {expected_identity.begin(), expected_identity.end()}};
  elements.pop_back();
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) chain.ancestors.push_back(std::move(*it));
  const auto info = query_placeholder_info(chain.source.handle.get());
  if (!info || !std::equal(info->identity.begin(), info->identity.end(), expected_identity.begin(),
                           expected_identity.end()))
    return Failure(IdentityFailure::mismatch);
  if (auto contained = chain_is_ancestor_of(parent, chain); !contained) return Failure(contained.error());
  return chain;
}

}  // namespace velmora::windows
