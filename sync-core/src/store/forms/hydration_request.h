#pragma once

// The facts of one content fetch of an item, built by the hydration side when a
// fetch callback is admitted and handed back with every store step of that
// fetch. The store re-checks each fact against its rows before it writes, and
// `fence_digest` lets it see that the facts were not altered on the way and
// were sealed by this process (`hydration_fence_digest` in the item runtime
// store recomputes it under the process's key).
//
// Numbers are unsigned like the offsets and generations they come from; the
// store refuses any value above the signed 64-bit range before it binds one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/digest.h"
#include "model/item_state/hydration_digest.h"
#include "model/item_state/identity.h"

namespace velmora::core {

struct HydrationRequest {
  // False for a fetch the platform asked for without a leased hydrate_range
  // attempt; such a request carries no lease and no operation id.
  bool bound_to_attempt = false;
  std::uint64_t lease_generation = 0;
  std::string scope_id;
  std::string item_id;
  // The sync root's platform registration the request was admitted under.
  RootTag registration_tag{};
  std::string content_fingerprint;
  // Half-open byte ranges in the order the callback asked for them; a range
  // checkpoint names its range by this position.
  std::vector<HydrationRange> requested_ranges;
  // Ranges already held when the request was made, as the builder knew them;
  // empty when it binds none.
  std::vector<HydrationRange> committed_ranges;
  std::optional<std::string> operation_id;  // the hydrate_range operation
  std::uint64_t link_identity_generation = 0;
  LinkToken link_token;
  std::uint64_t revision = 0;
  std::uint64_t content_version = 0;
  std::uint64_t logical_size = 0;
  std::uint64_t authority_generation = 0;
  Digest32 fence_digest{};

  friend bool operator==(const HydrationRequest&, const HydrationRequest&) = default;
};

// What the hydration side read from the file after writing to it: the file's
// identity and its change journal position.
struct HydratedFileObservation {
  PlatformKey platform_key;
  std::uint64_t usn = 0;

  friend bool operator==(const HydratedFileObservation&, const HydratedFileObservation&) = default;
};

}  // namespace velmora::core
