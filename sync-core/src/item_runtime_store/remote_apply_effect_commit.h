#pragma once

// The writer commit of a remote-apply effect that the platform acknowledged:
// the report the runtime hands over, and the commit itself.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "item_state/identity.h"
#include "remote_apply/lease_facts.h"
#include "store/state_store.h"
#include "store/store_error.h"

namespace velmora::core {

// The local file was replaced by the effect: its new identity and the USN
// the platform reported for it.
struct RemoteApplyLocalReplacement {
  PlatformKey platform_identity;
  std::uint64_t usn = 0;

  friend bool operator==(const RemoteApplyLocalReplacement&, const RemoteApplyLocalReplacement&) = default;
};

// What the acknowledged effect left on disk.
struct AcknowledgedContentRemoved {
  friend bool operator==(const AcknowledgedContentRemoved&, const AcknowledgedContentRemoved&) = default;
};
struct AcknowledgedContentResident {
  std::uint64_t content_version = 0;
  std::string content_fingerprint;
  std::uint64_t size = 0;

  friend bool operator==(const AcknowledgedContentResident&, const AcknowledgedContentResident&) = default;
};
struct AcknowledgedContentNotResident {
  friend bool operator==(const AcknowledgedContentNotResident&, const AcknowledgedContentNotResident&) = default;
};
using AcknowledgedContent =
    std::variant<AcknowledgedContentNotResident, AcknowledgedContentResident, AcknowledgedContentRemoved>;

// The report of an acknowledged effect. It restates the checkpoint it was
// claimed under, so a report can never be settled against another claim.
struct RemoteApplyAcknowledgement {
  RemoteApplyCheckpointRecord checkpoint;
  std::optional<RemoteApplyLocalReplacement> replaced;
  AcknowledgedContent content;

  friend bool operator==(const RemoteApplyAcknowledgement&, const RemoteApplyAcknowledgement&) = default;
};

// Commits the acknowledged effect in its own transaction and answers the
// writer's one-byte result code.
//
// STAND-IN: the writer commit is not built yet. Until it is, this refuses
// every report with the unavailable failure and writes nothing, so no
// acknowledged effect is ever recorded half-way.
std::expected<std::uint8_t, StoreError> commit_remote_apply_effect(StateStore& store, std::string_view root_key,
                                                                  const RemoteApplyAcknowledgement& report,
                                                                  std::int64_t now_unix_ms);

}  // namespace velmora::core
