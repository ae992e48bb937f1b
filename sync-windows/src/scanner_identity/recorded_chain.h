#pragma once

// A reported delete walked on the live file system along the chain of
// folders recorded for the item: confirmed gone only when every recorded
// folder is intact and the item is proven absent (or, in the form that
// accepts it, proven to lie in the user's recycle bin). Anything not fully
// proven is undetermined; the walk never reports a failure of its own.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "scanner_identity/source_chain.h"

namespace velmora::windows {

struct RecordedChainEntry {
  std::string name;
  core::PlatformKey key;
  std::int64_t created = 0;
  std::array<std::uint8_t, 8> journal_id{};
  std::int64_t usn = 0;
};

struct RecordedChain {
  std::string relative_path;
  std::vector<RecordedChainEntry> entries;  // folders between root and item, outermost first
  core::PlatformKey item_key;
};

enum class DeleteVerdict : std::uint8_t { gone = 0, present = 1, undetermined = 2 };

// Whether an item found by its file id outside the root now lies in the
// user's recycle bin (the handle and its final path are the item's).
using RecycleBinTest = std::function<bool(win::HANDLE item, const PathComponentList& components)>;

// Walks at most this many path components.
inline constexpr std::size_t max_recorded_components = 128;

DeleteVerdict confirm_recorded_delete(const RootAnchor& anchor, const RecordedChain& chain,
                                      const RecycleBinTest& recycle_bin_test);

// What a remote-apply lease recorded about its target.
struct LeaseTargetRecord {
  std::string relative_path;
  std::vector<RecordedChainEntry> entries;  // the folders down to the target, outermost first
  std::optional<std::vector<std::uint8_t>> placeholder_identity;
  std::uint64_t expected_value = 0;
  core::PlatformKey target_key;
  bool target_is_folder = false;
  // A file target's facts when the lease was recorded.
  std::int64_t modified = 0;
  std::int64_t size = 0;
  std::int64_t usn = 0;
};

// The lease's target held as a chain under a folder whose chain the caller
// holds: that chain's handles are reused, the rest opened by file id.
std::expected<SourceChain, IdentityFailure> derive_lease_target(const SourceChain& parent,
                                                                const LeaseTargetRecord& record,
                                                                std::uint64_t expected_value,
                                                                std::span<const std::uint8_t> expected_identity);

// The engine's confirmation of an observed delete, which never accepts the
// recycle bin; a root key other than the anchor's is undetermined at once.
DeleteVerdict confirm_delete(const RootAnchor& anchor, const core::PlatformKey& root_key, const RecordedChain& chain);

}  // namespace velmora::windows
