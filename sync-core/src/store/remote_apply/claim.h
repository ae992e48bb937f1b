#pragma once

// The operation runtime's claim of the next remote-apply effect of a root.
// One transaction first looks after checkpoints an earlier claim left open
// (resume the first that may go on, or retire it when a newer remote
// revision replaced it before its effect started); only with none left does
// it scan the candidates in lane order and lease the first eligible one.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/operation/identifier.h"
#include "store/operation_store/remote_apply_lease_preparation.h"
#include "model/remote_apply/lease_facts.h"
#include "store/db/state_store.h"

namespace velmora::core {

// Which attempts the runtime may start now.
class RemoteApplyClaimFilter {
 public:
  // Checked like every target list handed over by the hydration service: at
  // most 32 pairs, ids of 1 to 1024 bytes, non-zero numbers, no duplicates.
  static std::expected<RemoteApplyClaimFilter, RemoteApplyTargetsRefusal> build(std::vector<RemoteApplyTarget> targets,
                                                                               bool all_targets,
                                                                               bool gated_effects_permitted);

  // True when every attempt counts as named, or the pair is listed (exact
  // byte equality of the id).
  bool allows(std::string_view operation_id, std::uint64_t attempt_number) const;
  bool all_targets() const noexcept { return all_targets_; }
  // Needed before a "refresh_resident" effect is claimed and before a
  // "remove_same_link" checkpoint that has not started its effect resumes.
  bool gated_effects_permitted() const noexcept { return gated_effects_permitted_; }

 private:
  std::vector<RemoteApplyTarget> targets_;
  bool all_targets_ = false;
  bool gated_effects_permitted_ = false;
};

// The only "remove_same_link" attempt that may resume while the pin is held;
// no new removal is claimed meanwhile.
struct RemoteApplyRemovalPin {
  std::string operation_id;
  std::int64_t attempt_number = 0;  // a negative number is refused
};

enum class RemoteApplyClaimOutcome : std::uint8_t {
  claimed = 0,
  placeholder_work_pending = 1,
  refresh_deferred = 2,
  idle = 3,
  resumed = 4,
};
std::string_view word(RemoteApplyClaimOutcome outcome) noexcept;

// Notice codes the caller forwards.
inline constexpr std::uint8_t remote_apply_notice_running = 0;
inline constexpr std::uint8_t remote_apply_notice_superseded = 6;

struct RemoteApplyNotice {
  std::uint64_t attempt_number = 0;  // 0 for a candidate cancelled as a stale sibling
  std::uint8_t code = 0;

  friend bool operator==(const RemoteApplyNotice&, const RemoteApplyNotice&) = default;
};

struct RemoteApplyClaim {
  RemoteApplyClaimOutcome outcome = RemoteApplyClaimOutcome::idle;
  std::optional<PreparedRemoteApplyLease> lease;  // claimed and resumed only
  std::vector<RemoteApplyNotice> notices;         // in the order they arose
};

// At most 512 checkpoints may be open at once; more is broken stored data.
inline constexpr std::size_t max_open_remote_apply_checkpoints = 512;
inline constexpr std::size_t remote_apply_candidate_page = 512;

// One task the claim's scan considers, as read.
struct RemoteApplyCandidate {
  std::string operation_id;
  std::string idempotency_key;
  std::optional<std::int64_t> expected_revision;
  std::string payload;
  std::string affected_identities;
  std::int64_t created_order = 0;
  std::int64_t priority_order = 0;  // 1 "p0_deadline" to 4 "p3_user_mutation", 5 for every other lane

  friend bool operator==(const RemoteApplyCandidate&, const RemoteApplyCandidate&) = default;
};

// The scan's next page: at most 512 remote-apply tasks of the root whose
// latest attempt is pending, runnable or waiting to retry, in lane, creation
// and operation-id order, after `after` (from the first when absent). The
// cost follows the page, not the length of the queue. Read-only.
std::expected<std::vector<RemoteApplyCandidate>, StoreError> read_remote_apply_candidate_page(
    StateStore& store, const RootKey& root_key, const std::optional<RemoteApplyCandidate>& after);

// One row of the page, its columns in the page's order (operation id,
// idempotency key, expected revision, payload, affected identities, created
// order, priority order); a column of another storage class fails the read.
sql::Result<RemoteApplyCandidate> read_remote_apply_candidate(const sql::Row& row);

std::expected<RemoteApplyClaim, StoreError> claim_remote_apply_batch(StateStore& store, const RootKey& root_key,
                                                                    std::int64_t now_unix_ms,
                                                                    const std::optional<RemoteApplyRemovalPin>& removal_pin,
                                                                    const RemoteApplyClaimFilter& filter,
                                                                    RemoteApplyLeaseProbe lease_probe);

}  // namespace velmora::core
