#pragma once

// Recognising an office editor's save over a file whose remote content is
// being refreshed: the editor renames the open file away to a temporary name,
// and instead of fighting it the refresh hands the file over. Detection runs
// inside the transaction that records the rename's pre-operation proposal.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// An earlier hand-off of the same file, cancelled, that a retried save takes
// up again: the new rename continues that origin's run of renames.
struct OfficeHandoffContinuation {
  std::string origin_proposal_id;
  std::int64_t origin_sequence = 0;

  friend bool operator==(const OfficeHandoffContinuation&, const OfficeHandoffContinuation&) = default;
};

struct OfficeHandoff {
  std::string operation_id;  // the refresh's
  std::int64_t attempt_number = 0;
  std::string item_id;
  std::int64_t prior_identity_generation = 0;   // the placeholder's generation on disk
  std::int64_t target_identity_generation = 0;  // prior + 1, the refresh's
  std::string current_placement;                // the file's, as stored
  std::string scope_id;
  std::array<std::uint8_t, 32> root_directory_identity{};
  std::optional<OfficeHandoffContinuation> continuation;

  friend bool operator==(const OfficeHandoff&, const OfficeHandoff&) = default;
};

// The platform's rename notification as the checks read it.
struct OfficeRenameNotification {
  bool rename = false;  // false for a move or a delete
  bool directory = false;
  std::span<const std::uint8_t> placeholder_identity;  // the 64-byte blob
  std::optional<std::string_view> target_path;         // "/" or "\" separated
};

namespace office_detection_sql {
inline constexpr std::string_view pending_handoff_count =
    "SELECT COUNT(*) FROM (SELECT 1 FROM preoperation_proposals WHERE root_key=?1"
    " AND office_handoff_operation_id IS NOT NULL AND decision_state='pending' AND completion_state='pending'"
    " LIMIT 32)";
// ?2 the link token of the identity blob, ?3 its identity generation.
extern const std::string_view running_refresh_candidate;
// ?2 the link token of the identity blob, ?3 its identity generation.
extern const std::string_view cancelled_handoff_origin;
// ?2 item, ?3 the generation the link returns to, ?4 the generation it leaves.
inline constexpr std::string_view move_link_generation =
    "UPDATE platform_item_links SET identity_generation=?3 WHERE root_key=?1 AND item_id=?2"
    " AND identity_generation=?4";
// ?2 proposal id.
inline constexpr std::string_view proposal_handoff_state =
    "SELECT decision_state,completion_state,office_handoff_operation_id,office_handoff_attempt_number"
    " FROM preoperation_proposals WHERE root_key=?1 AND proposal_id=?2";
}  // namespace office_detection_sql

// The running refresh this rename hands the file to, or none: not a rename of
// a file, 32 hand-offs already pending, no single running refresh of the
// placeholder (then the retry decision answers), a current name that is
// itself temporary, native work or a bind obligation still open on the item,
// a lease parent that does not match, or a destination that is not the
// editor's temporary-file rename. A found hand-off moves the item link back
// to the generation the placeholder on disk carries (exactly one row, else
// invalid stored data). A malformed identity blob is invalid stored data;
// database failures pass through.
std::expected<std::optional<OfficeHandoff>, StoreError> detect_office_handoff(
    StateStore& store, const RootKey& root_key, const OfficeRenameNotification& notification);

// Whether a cancelled earlier hand-off of the file may be taken up again:
// the accepted, cancelled rename that carried it (the origin) must still have
// its basis, the item its lease parent and no native work, and the new
// rename must be the editor's temporary-file rename. The answer carries the
// origin as its continuation. A refusal leaves its reason word as the
// thread's decision reason ("office_retry_origin_missing",
// "office_retry_current_basis", "office_retry_current_parent_or_native_work",
// "office_retry_current_work"). Writes nothing.
std::expected<std::optional<OfficeHandoff>, StoreError> decide_office_handoff_retry(
    StateStore& store, const RootKey& root_key, const OfficeRenameNotification& notification);

// Ties the freshly inserted proposal to its hand-off. Without a continuation
// the proposal must be pending in decision and carry the hand-off's
// operation and attempt; the item link then moves from the prior generation
// to the refresh's target (exactly one row). With one, the proposal must be
// pending in both states and carry no hand-off. False: a requirement is not
// met, nothing written. Database failures pass through.
std::expected<bool, StoreError> link_office_handoff_proposal(StateStore& store, const RootKey& root_key,
                                                             std::string_view proposal_id,
                                                             const OfficeHandoff& handoff);

}  // namespace velmora::core
