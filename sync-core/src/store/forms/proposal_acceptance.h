#pragma once

// What the reconciler hands the store to accept an office editor's rename
// of a file: the proposal, the refresh it pre-empts, and the file's facts as
// the platform callback reported them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "model/item_state/identity.h"

namespace velmora::core {

// The earlier rename of the same save whose hand-off was already accepted.
struct ProposalAcceptanceOrigin {
  std::string proposal_id;
  std::string event_id;
  std::int64_t sequence = 0;
  std::string source_placement;
  std::string destination_placement;
};

struct ProposalAcceptanceRequest {
  std::string proposal_id;
  std::array<std::uint8_t, 32> correlation_hash{};
  std::int64_t sequence = 0;
  std::int64_t requested_unix_ms = 0;  // the current time must not precede it
  std::string remote_apply_operation_id;
  std::int64_t attempt_number = 0;
  std::string item_id;
  std::int64_t prior_identity_generation = 0;
  std::int64_t target_identity_generation = 0;
  // Without an origin the acceptance hands the refresh over itself; with one
  // it only accepts the follow-up rename.
  std::optional<ProposalAcceptanceOrigin> origin;
};

inline constexpr std::uint8_t callback_file_present = 1;

struct CallbackFileFacts {
  std::uint8_t presence = 0;  // `callback_file_present` for a file that is there
  PlatformKey platform_key;
  std::int64_t creation_evidence = 0;
  std::array<std::uint8_t, 8> journal_id{};
  std::int64_t observed_usn = 0;
  std::int64_t size = 0;
  std::int64_t modified_100ns = 0;
  std::string placement;
  bool closing = false;  // facts of a handle being closed; never served here
};

}  // namespace velmora::core
