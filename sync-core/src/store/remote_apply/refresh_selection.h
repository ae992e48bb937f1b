#pragma once

// The next resident-content refresh the runtime may dispatch, with the facts
// its download needs. Only reads; the attempt is leased afterwards with the
// attempt number handed back here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/change/content_binding.h"
#include "model/item_state/identity.h"
#include "model/item_state/placement.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct RefreshResidentCandidate {
  std::string operation_id;
  std::int64_t next_attempt_number = 0;
  std::string item_id;
  std::string scope_id;
  std::int64_t revision = 0;
  std::int64_t size = 0;
  ContentFingerprint content_hash;
  LinkToken link_token;
  std::int64_t link_identity_generation = 0;
  std::int64_t authority_generation = 0;
  SerializedPlacement placement;
  std::uint64_t dispatch_value = 0;  // the caller's, returned as given
};

// In lane order (p0 first, unknown lanes last), then creation order, then
// operation id: a refresh task whose latest attempt may run (or is the
// first attempt parked by the traffic block before it started), with no
// unfinished prerequisite, whose item is a clean, present, resident file at
// the task's revision in a writable scope. A selected row with malformed
// facts is invalid stored data. Commits whether or not a candidate is found.
std::expected<std::optional<RefreshResidentCandidate>, StoreError> select_refresh_resident_candidate(
    StateStore& store, const RootKey& root_key, std::uint64_t dispatch_value);

}  // namespace velmora::core
