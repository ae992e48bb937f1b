#pragma once

// The record of which journal events a local plan was admitted from, and its
// digest. The digest is stored with the plan and checked again by the store
// whenever the plan's sources are admitted, settled or replaced.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/digest.h"
#include "model/item_state/identity.h"

namespace velmora::core {

inline constexpr std::string_view current_local_plan_admission_tag = "sync-client/l2/current-local-plan-admission/v1";

// One admitted observation event.
struct AdmissionSource {
  std::string event_id;
  LocalObjectId local_object_id;
  std::uint64_t sequence = 0;  // the object's observation sequence of that event

  friend bool operator==(const AdmissionSource&, const AdmissionSource&) = default;
};

// No count of sources is fed, so an empty list digests the tag and the root
// key alone.
Digest32 current_local_plan_admission_digest(std::string_view root_key, std::span<const AdmissionSource> sources);

struct CurrentLocalPlanAdmission {
  std::string root_key;
  std::vector<AdmissionSource> sources;  // by local_object_id ascending, at most one per object
  Digest32 digest{};

  // The stored root key equals `plan_root_key` byte for byte (no case
  // folding) and the stored digest is the one its own key and sources give.
  bool matches(std::string_view plan_root_key) const;

  friend bool operator==(const CurrentLocalPlanAdmission&, const CurrentLocalPlanAdmission&) = default;
};

}  // namespace velmora::core
