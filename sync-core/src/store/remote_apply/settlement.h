#pragma once

// Looking up the checkpoint of a claimed remote apply and settling how its
// attempt ended.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/operation_store/remote_apply_checkpoint_row.h"
#include "model/remote_apply/lease_facts.h"
#include "store/remote_apply/outcome_commit.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

enum class RemoteApplyOutcomeKind : std::uint8_t {
  acknowledged,  // the platform acknowledged the effect
  abandoned,     // given up before the effect could be committed
  probe,         // no write: is a newer remote revision waiting?
  mismatch,      // the local file was not what the checkpoint expected
};
// The runtime's report codes: 0 and 1 acknowledged, 2 abandoned, 3 probe,
// anything above a mismatch.
RemoteApplyOutcomeKind remote_apply_outcome_kind(std::uint8_t code) noexcept;

// The report of an acknowledged effect. It restates the checkpoint it was
// claimed under, so a report can never be settled against another claim, and
// carries what the writer commit needs: whether the platform acknowledged
// the effect, what the item became and the local file's facts afterwards
// (with its replacement when the effect replaced the file).
struct RemoteApplyAcknowledgement {
  RemoteApplyCheckpointRecord checkpoint;
  bool acknowledged = false;
  RemoteApplyCommitTarget target;
  std::optional<RemoteApplyLocalObjectFacts> local_object;

  friend bool operator==(const RemoteApplyAcknowledgement&, const RemoteApplyAcknowledgement&) = default;
};

struct RemoteApplyOutcome {
  RemoteApplyOutcomeKind kind = RemoteApplyOutcomeKind::probe;
  RemoteApplyAcknowledgement acknowledgement;  // read for `acknowledged` only
};

// One byte. An acknowledged settlement that reaches the writer commit passes
// its answer on as `committed` or `committed_conflict_resolved`.
enum class RemoteApplySettlement : std::uint8_t {
  committed = 0,                    // the writer committed the effect
  committed_conflict_resolved = 1,  // ... and resolved a metadata-only conflict with it
  blocked = 3,        // checkpoint "blocked_mismatch", attempt blocked on "dependency"
  cancelled = 4,      // attempt cancelled and checkpoint ended, or conflict handed back
  unchanged = 5,      // nothing written
  newer_pending = 6,  // a probe found a newer pending remote revision
};

// Records how the claimed attempt of `checkpoint` ended, in one transaction
// (the writer commit of an acknowledged effect runs in its own). Fences that
// no longer hold are the invalid-input failure with nothing written.
std::expected<RemoteApplySettlement, StoreError> settle_remote_apply_outcome(
    StateStore& store, const RootKey& root_key, const RemoteApplyCheckpointRecord& checkpoint,
    const RemoteApplyOutcome& outcome, std::int64_t now_unix_ms);

}  // namespace velmora::core
