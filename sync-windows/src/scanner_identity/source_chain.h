#pragma once

// An item found by its file id, held open together with every folder
// between it and the sync root. Holding the whole chain lets a later check
// prove that the item is still reached from the root through the very
// folders that were seen, none of them replaced or moved.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "scanner_identity/opened_source.h"

namespace velmora::windows {

// Deeper items are refused rather than held open with all their folders.
inline constexpr std::size_t max_chain_ancestors = 128;

struct SourceChain {
  OpenedSource source;
  std::vector<OpenedSource> ancestors;  // nearest first; empty directly in the root
  std::vector<std::uint8_t> placeholder_identity;  // the platform's identity bytes of the item
};

struct AncestorEntry {
  FileIdentity identity;
  std::string relative_path;
};

// A folder's chain as a detached record: no handle held.
struct FolderChainSnapshot {
  FileIdentity identity;
  std::string root_path;
  std::string relative_path;
  std::vector<std::uint8_t> placeholder_identity;
  core::PlatformKey root_key;
};

// The low 64 bits of a key's 128-bit file id, as the platform's 64-bit id.
std::uint64_t file_id64_of(const core::PlatformKey& key);

std::expected<SourceChain, IdentityFailure> reopen_chain_by_file_id(const RootAnchor& anchor, std::uint64_t file_id,
                                                                    std::span<const std::uint8_t> expected_identity);
// mismatch for an entry that changed, containment for a broken chain.
std::expected<void, IdentityFailure> revalidate_chain(const SourceChain& chain,
                                                      const std::optional<UsnFacts>& expected_item_usn,
                                                      bool allow_pending_delete);
std::expected<void, IdentityFailure> chain_is_ancestor_of(const SourceChain& folder, const SourceChain& other);
// Whether the item is pending deletion, once the chain is proven again.
std::expected<bool, IdentityFailure> recheck_source_identity(const SourceChain& chain, std::uint64_t file_id,
                                                             std::span<const std::uint8_t> expected_identity);
// Whether the held folder is proven deleted; false for another item.
std::expected<bool, IdentityFailure> probe_folder_deletion(const SourceChain& chain, std::uint64_t file_id,
                                                           std::span<const std::uint8_t> expected_identity);
std::vector<AncestorEntry> identity_entries(const SourceChain& chain);
// The folders above an item with the duplicated root handle, once the
// item's own handles are closed: what a caller keeps to act beside the item.
struct ChainAndRootHandle {
  std::vector<OpenedSource> ancestors;  // nearest first
  OwnedHandle root_handle;
};
ChainAndRootHandle into_chain_and_root_handle(SourceChain chain);

// Consumes the chain; only a folder's chain gives a record (mismatch otherwise).
std::expected<FolderChainSnapshot, IdentityFailure> to_folder_snapshot(SourceChain chain);
// The folder found again from a fresh root anchor, by its file id, at the
// same place and not older in the journal than recorded.
std::expected<SourceChain, IdentityFailure> revalidate_identity_snapshot(const FolderChainSnapshot& snapshot);

}  // namespace velmora::windows
