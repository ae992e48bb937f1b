#pragma once

// The writer commit of a remote-apply effect the platform acknowledged: it
// checks the executed outcome against the item's runtime state, link, tree
// row and checkpoint, and in one transaction writes the item's new state, or
// nothing at all.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "model/change/remote_item_state.h"
#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/local_objects/remote_apply_replacement.h"
#include "store/local_objects/remote_remove_retirement.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// How the platform effect ended. Only an applied effect can be committed.
enum class RemoteApplyDisposition : std::uint8_t { applied = 0, abandoned = 1, mismatched = 2 };

// What the item became on disk.
namespace remote_apply_target {
struct OnlineOnly {
  friend bool operator==(const OnlineOnly&, const OnlineOnly&) = default;
};
struct Tombstone {
  friend bool operator==(const Tombstone&, const Tombstone&) = default;
};
struct Resident {
  std::string content_fingerprint;
  std::int64_t content_version = 0;
  std::int64_t size = 0;

  friend bool operator==(const Resident&, const Resident&) = default;
};
}  // namespace remote_apply_target
// Named apart from the claim's target list, which is another thing.
using RemoteApplyCommitTarget =
    std::variant<remote_apply_target::OnlineOnly, remote_apply_target::Tombstone, remote_apply_target::Resident>;

// The local file after the effect. A replacement is the new local object
// that takes the old one's place.
struct RemoteApplyLocalObjectFacts {
  PlatformKey platform_local_identity;
  std::int64_t observed_usn = 0;
  std::optional<AcknowledgedFileFacts> replacement;

  friend bool operator==(const RemoteApplyLocalObjectFacts&, const RemoteApplyLocalObjectFacts&) = default;
};

// The executed outcome as the operation runtime hands it over, built from the
// task, its lease and the platform's answer.
struct RemoteApplyCommitOutcome {
  RemoteApplyDisposition disposition = RemoteApplyDisposition::abandoned;
  bool acknowledged = false;
  std::string item_id;
  std::optional<std::string> operation_id;
  std::optional<std::string> idempotency_key;
  std::int64_t attempt_number = 0;
  std::int64_t revision = 0;
  std::int64_t identity_generation = 0;  // of the link, as the lease took it
  LinkToken link_token;                  // as the lease took it
  RemoteApplyEffect effect = RemoteApplyEffect::update_online_only;
  ContentPresence expected_prior_presence = ContentPresence::online_only;
  RemoteApplyCommitTarget target;
  std::optional<RemoteApplyLocalObjectFacts> local_object;

  friend bool operator==(const RemoteApplyCommitOutcome&, const RemoteApplyCommitOutcome&) = default;
};

struct RemoteApplyCommitted {
  // A metadata-only conflict waited on this apply and is now resolved.
  bool metadata_conflict_resolved = false;

  friend bool operator==(const RemoteApplyCommitted&, const RemoteApplyCommitted&) = default;
};

// The content presence the item has after the effect. Metadata-only effects
// (an online-only update, a relocation) keep what is on disk.
// What the local object store needs to put the new incarnation of the file
// in place of the old one; only a clean item may take bound content as the
// new file's base.
AcknowledgedRemoteApply replacement_request(const RemoteApplyCommitOutcome& outcome, bool item_clean);

// The claimed attempt whose acknowledged removal retires the local object.
RemoteApplyAttemptContext removal_attempt_context(const RemoteApplyCommitOutcome& outcome);

ContentPresence resulting_content_presence(const RemoteApplyCommitOutcome& outcome) noexcept;

// Commits `outcome` in a transaction of its own. Failures, each with nothing
// written and the checkpoint left at "platform_acknowledged":
// - invalid input: bad input (blank or over-long keys, negative numbers,
//   missing operation id or idempotency key, not applied or not
//   acknowledged), or the stored state no longer matches the outcome;
// - invalid stored data: a conflict family moved underneath;
// - a database failure at begin, read, write or commit;
// - failures of the local object, reservation and history services called,
//   as they are.
// `now_unix_ms` is the clock of the local object replacement.
std::expected<RemoteApplyCommitted, StoreError> commit_remote_apply_outcome(StateStore& store,
                                                                           const RootKey& root_key,
                                                                           const RemoteApplyCommitOutcome& outcome,
                                                                           std::int64_t now_unix_ms);

}  // namespace velmora::core
