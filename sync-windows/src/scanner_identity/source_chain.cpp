#include "scanner_identity/source_chain.h"

#include <algorithm>

#include "raw/api/files.h"
#include "raw/placeholder_info.h"
#include "scanner_identity/identity_snapshot.h"
#include "scanner_identity/root_anchor_checks.h"

namespace velmora::windows {

namespace {

using Failure = std::unexpected<IdentityFailure>;

bool journal_known(const std::optional<UsnFacts>& usn) {
  return usn && usn->usn != 0 &&
         std::any_of(usn->journal_id.begin(), usn->journal_id.end(), [](std::uint8_t b) { return b != 0; });
}

bool is_folder(const core::PlatformKey& key) {
  return core::check_platform_key(key.view()) == core::PlatformKeyKind::folder;
}

bool identity_bytes_are(win::HANDLE handle, std::span<const std::uint8_t> expected) {
  const auto info = query_placeholder_info(handle);
  return info && std::equal(info->identity.begin(), info->identity.end(), expected.begin(), expected.end());
}

// One held entry read again: the same item, at the same final path, with
// no journal step backwards.
std::expected<PathComponentList, IdentityFailure> recheck_entry(const OpenedSource& entry, win::HANDLE root_handle,
                                                                bool allow_pending,
                                                                const std::optional<UsnFacts>& expected_usn) {
  auto fresh = query_file_identity(entry.handle.get(), true, true, root_handle, allow_pending);
  if (!fresh) return Failure(fresh.error());
  auto components = final_path_of_handle(entry.handle.get());
  if (!components) return Failure(IdentityFailure::mismatch);
  const FileIdentity& recorded = entry.identity;
  const std::optional<UsnFacts>& current = expected_usn ? expected_usn : fresh->usn;
  const bool is_file = !is_folder(recorded.key);
  if (fresh->key != recorded.key || fresh->created != recorded.created || fresh->placeholder != recorded.placeholder ||
      !components_equal(*components, entry.final_components) ||
      (is_file && (fresh->size != recorded.size || fresh->modified != recorded.modified)) ||
      !journal_known(recorded.usn) || !current || recorded.usn->usn > current->usn ||
      recorded.usn->journal_id != current->journal_id)
    return Failure(IdentityFailure::mismatch);
  return std::move(*components);
}

}  // namespace

std::uint64_t file_id64_of(const core::PlatformKey& key) {
  std::uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id |= static_cast<std::uint64_t>(key.view()[16 + i]) << (8 * i);
  return id;
}

std::expected<SourceChain, IdentityFailure> reopen_chain_by_file_id(const RootAnchor& anchor, std::uint64_t file_id,
                                                                    std::span<const std::uint8_t> expected_identity) {
  std::string relative;
  FileIdentity by_id;
  {
    auto handle = open_by_file_id64(anchor.handle.get(), file_id);
    if (!handle) return Failure(identity_failure_of_hresult(handle.error()));
    auto identity = query_file_identity_default(handle->get(), true, true, anchor.handle.get());
    if (!identity) return Failure(identity.error());
    const auto components = final_path_of_handle(handle->get());
    if (!components) return Failure(IdentityFailure::mismatch);
    if (!components_start_with(anchor.components, *components)) return Failure(IdentityFailure::containment);
    for (std::size_t i = anchor.components.size(); i < components->size(); ++i)
      relative += (relative.empty() ? "" : "\\") + (*components)[i];
    by_id = std::move(*identity);
  }
  auto source = open_source_under_root(anchor, relative, OpenOptions{.no_recall = true});
  if (!source) return Failure(source.error());
  if (!identity_bytes_are(source->handle.get(), expected_identity) || source->identity.key != by_id.key ||
      source->identity.created != by_id.created || file_id64_of(source->identity.key) != file_id ||
      !journal_known(source->identity.usn))
    return Failure(IdentityFailure::mismatch);

  SourceChain chain{std::move(*source), {}, {expected_identity.begin(), expected_identity.end()}};
  auto parts = *root_relative_components(relative);
  for (parts.pop_back(); !parts.empty(); parts.pop_back()) {
    if (chain.ancestors.size() == max_chain_ancestors) return Failure(IdentityFailure::containment);
    std::string path;
    for (const auto& part : parts) path += (path.empty() ? "" : "\\") + part;
    auto ancestor = open_source_under_root(anchor, path, OpenOptions{.no_recall = true});
    if (!ancestor) return Failure(ancestor.error());
    if (!is_folder(ancestor->identity.key) || !journal_known(ancestor->identity.usn))
      return Failure(IdentityFailure::mismatch);
    chain.ancestors.push_back(std::move(*ancestor));
  }
  if (auto valid = revalidate_chain(chain, std::nullopt, false); !valid) return Failure(valid.error());
  return chain;
}

std::expected<void, IdentityFailure> revalidate_chain(const SourceChain& chain,
                                                      const std::optional<UsnFacts>& expected_item_usn,
                                                      bool allow_pending_delete) {
  const OpenedSource& item = chain.source;
  const win::HANDLE root_handle = item.root_handle.get();
  auto root = query_file_identity_default(root_handle, false, false, nullptr);
  if (!root) return Failure(root.error());
  const auto root_components = final_path_of_handle(root_handle);
  if (!root_components || root->key != item.root_key || root->placeholder != item.root_facts ||
      !components_equal(*root_components, item.root_components))
    return Failure(IdentityFailure::mismatch);

  const OpenedSource* lower = nullptr;
  PathComponentList lower_components;
  auto step = [&](const OpenedSource& entry, bool is_item) -> std::expected<void, IdentityFailure> {
    auto components = recheck_entry(entry, root_handle, is_item && allow_pending_delete,
                                    is_item ? expected_item_usn : std::nullopt);
    if (!components) return Failure(components.error());
    if (lower != nullptr &&
        (!components_direct_child(*components, lower_components) ||
         lower->identity.stable_parent_key != entry.identity.key ||
         lower->identity.stable_parent_created != entry.identity.created))
      return Failure(IdentityFailure::containment);
    lower = &entry;
    lower_components = std::move(*components);
    return {};
  };
  if (auto checked = step(item, true); !checked) return checked;
  for (const OpenedSource& ancestor : chain.ancestors)
    if (auto checked = step(ancestor, false); !checked) return checked;
  if (!components_direct_child(*root_components, lower_components) ||
      lower->identity.stable_parent_key != root->key || lower->identity.stable_parent_created != root->created)
    return Failure(IdentityFailure::containment);
  return {};
}

std::expected<void, IdentityFailure> chain_is_ancestor_of(const SourceChain& folder, const SourceChain& other) {
  if (!is_folder(folder.source.identity.key) || folder.source.root_key != other.source.root_key)
    return Failure(IdentityFailure::mismatch);
  if (auto valid = revalidate_chain(folder, std::nullopt, false); !valid) return valid;
  if (auto valid = revalidate_chain(other, std::nullopt, false); !valid) return valid;
  const auto found = std::find_if(other.ancestors.begin(), other.ancestors.end(), [&](const OpenedSource& a) {
    return a.identity.key == folder.source.identity.key && a.identity.created == folder.source.identity.created &&
           components_equal(a.final_components, folder.source.final_components);
  });
  if (found == other.ancestors.end()) return Failure(IdentityFailure::containment);
  return {};
}

std::expected<bool, IdentityFailure> recheck_source_identity(const SourceChain& chain, std::uint64_t file_id,
                                                             std::span<const std::uint8_t> expected_identity) {
  if (!std::equal(expected_identity.begin(), expected_identity.end(), chain.placeholder_identity.begin(),
                  chain.placeholder_identity.end()) ||
      file_id != file_id64_of(chain.source.identity.key))
    return Failure(IdentityFailure::mismatch);
  if (auto valid = revalidate_chain(chain, std::nullopt, true); !valid) return Failure(valid.error());
  if (!identity_bytes_are(chain.source.handle.get(), chain.placeholder_identity))
    return Failure(IdentityFailure::mismatch);
  win::FILE_STANDARD_INFO standard{};
  if (win::GetFileInformationByHandleEx(chain.source.handle.get(), win::FileStandardInfo, &standard,
                                        sizeof(standard)) == win::FALSE)
    return Failure(IdentityFailure::mismatch);
  return standard.DeletePending != 0;
}

std::expected<bool, IdentityFailure> probe_folder_deletion(const SourceChain& chain, std::uint64_t file_id,
                                                           std::span<const std::uint8_t> expected_identity) {
  const FileIdentity& item = chain.source.identity;
  if (!std::equal(expected_identity.begin(), expected_identity.end(), chain.placeholder_identity.begin(),
                  chain.placeholder_identity.end()) ||
      !is_folder(item.key) || file_id != file_id64_of(item.key))
    return false;
  const win::HANDLE handle = chain.source.handle.get();
  win::FILE_ID_INFO ids{};
  win::FILE_BASIC_INFO basic{};
  win::FILE_STANDARD_INFO standard{};
  if (win::GetFileInformationByHandleEx(handle, win::FileIdInfo, &ids, sizeof(ids)) == win::FALSE ||
      win::GetFileInformationByHandleEx(handle, win::FileBasicInfo, &basic, sizeof(basic)) == win::FALSE ||
      win::GetFileInformationByHandleEx(handle, win::FileStandardInfo, &standard, sizeof(standard)) == win::FALSE)
    return Failure(identity_failure_of_hresult(win::HRESULT_FROM_WIN32(win::GetLastError())));
  std::array<std::uint8_t, 16> id{};
  std::copy(std::begin(ids.FileId.Identifier), std::end(ids.FileId.Identifier), id.begin());
  const auto key = core::make_platform_key(core::PlatformKeyKind::folder, ids.VolumeSerialNumber, id);
  if (key != item.key || basic.CreationTime.QuadPart < 0 || basic.CreationTime.QuadPart != item.created ||
      standard.Directory == 0)
    return Failure(IdentityFailure::mismatch);
  if (standard.DeletePending == 0 && standard.NumberOfLinks == 1) return false;
  if (standard.DeletePending != 0 && standard.NumberOfLinks == 0) return true;
  return Failure(IdentityFailure::mismatch);
}

std::vector<AncestorEntry> identity_entries(const SourceChain& chain) {
  std::vector<AncestorEntry> entries;
  for (const OpenedSource& ancestor : chain.ancestors) entries.push_back({ancestor.identity, ancestor.relative_path});
  return entries;
}

ChainAndRootHandle into_chain_and_root_handle(SourceChain chain) {
  ChainAndRootHandle out{std::move(chain.ancestors), std::move(chain.source.root_handle)};
  // The item's handles close here, before the caller acts on its place.
  chain.source.handle.reset();
  chain.source.parent_handle.reset();
  return out;
}

std::expected<FolderChainSnapshot, IdentityFailure> to_folder_snapshot(SourceChain chain) {
  if (!is_folder(chain.source.identity.key)) return Failure(IdentityFailure::mismatch);
  return FolderChainSnapshot{chain.source.identity, chain.source.root_path, chain.source.relative_path,
                             std::move(chain.placeholder_identity), chain.source.root_key};
}

std::expected<SourceChain, IdentityFailure> revalidate_identity_snapshot(const FolderChainSnapshot& snapshot) {
  const auto anchor = open_root_anchor(snapshot.root_path);
  if (!anchor || anchor->key != snapshot.root_key) return Failure(IdentityFailure::mismatch);
  auto chain = reopen_chain_by_file_id(*anchor, file_id64_of(snapshot.identity.key), snapshot.placeholder_identity);
  if (!chain) return Failure(chain.error());
  const FileIdentity& fresh = chain->source.identity;
  const FileIdentity& recorded = snapshot.identity;
  const bool same = fresh.key == recorded.key && fresh.created == recorded.created &&
                    relative_paths_equal(chain->source.relative_path, snapshot.relative_path) &&
                    fresh.stable_parent_key == recorded.stable_parent_key &&
                    fresh.stable_parent_created == recorded.stable_parent_created &&
                    fresh.stable_parent_is_directory == recorded.stable_parent_is_directory && recorded.usn &&
                    recorded.usn->usn != 0 && fresh.usn && fresh.usn->journal_id == recorded.usn->journal_id &&
                    fresh.usn->usn >= recorded.usn->usn;
  if (!same) return Failure(IdentityFailure::mismatch);
  return chain;
}

}  // namespace velmora::windows
