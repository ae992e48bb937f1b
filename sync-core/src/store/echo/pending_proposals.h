#pragma once

// The root's accepted pre-operation proposals still waiting for the
// platform's outcome and not yet carried by an operation: what start-up
// recovery and the reconciler walk to settle or plan them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/forms/proposal_reference.h"

namespace velmora::core {

struct PendingProposalRow {
  std::int64_t rowid = 0;
  std::string proposal_id;
  std::int64_t sequence = 0;
  ProposalKind kind = ProposalKind::rename;
  bool directory = false;

  friend bool operator==(const PendingProposalRow&, const PendingProposalRow&) = default;
};

inline constexpr std::size_t max_pending_proposal_page = 256;

enum class PendingProposalKinds : std::uint8_t {
  renames_and_moves,
  with_deletes,  // and the deletes of files and folders
};

// The next page after `after_rowid` (0 for the first), in rowid order, while
// the root has an active authority. A limit outside 1 to 256 or a negative
// cursor is invalid input; a database failure is a failure at load.
std::expected<std::vector<PendingProposalRow>, StoreError> list_pending_proposals_keyset(
    StateStore& store, const RootKey& root_key, std::int64_t after_rowid, std::size_t limit,
    PendingProposalKinds kinds);

}  // namespace velmora::core
