#pragma once

// The root's accepted pre-operation proposals still waiting for the
// platform's outcome and not yet carried by an operation: what start-up
// recovery and the reconciler walk to settle or plan them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "model/operation/identifier.h"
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
  all_kinds,
};

// The next page after `after_rowid` (0 for the first), in rowid order, while
// the root has an active authority. A limit outside 1 to 256 or a negative
// cursor is invalid input; a database failure is a failure at load.
std::expected<std::vector<PendingProposalRow>, StoreError> list_pending_proposals_keyset(
    StateStore& store, const RootKey& root_key, std::int64_t after_rowid, std::size_t limit,
    PendingProposalKinds kinds);

// One page of the root's accepted proposals that no operation carries yet,
// in rowid order after `after_rowid` (from the first row without one), read
// only while `authority_generation` is still the root's active one (an empty
// page otherwise) and never past the rows that existed when the store was
// opened. A root key, limit (1 to 256), generation (above 0) or cursor
// (0 or more) out of range is invalid input before any statement runs; a
// row whose local object is missing or neither file nor folder fails the
// whole page at load.
std::expected<std::vector<PendingProposalRow>, StoreError> list_pending_accepted_proposals(
    StateStore& store, std::string_view root_key, std::int64_t authority_generation,
    std::optional<std::int64_t> after_rowid, std::int64_t limit, PendingProposalKinds kinds);

// The page statement chosen for a mode, with or without a cursor (exposed
// for its fixed texts).
std::string_view pending_accepted_proposals_sql(PendingProposalKinds kinds, bool with_cursor) noexcept;

}  // namespace velmora::core
