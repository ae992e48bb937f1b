#pragma once

// The reconciler's in-flight admissions: for each local object whose
// observations a local-scan commit admitted, the admission it was given, and
// beside it the index of the same objects. Both are kept in memory only.

#include <map>
#include <set>
#include <span>
#include <string>

#include "model/item_state/identity.h"
#include "reconciler/local_plan_admission.h"

namespace velmora::core {

using InflightAdmissions = std::map<LocalObjectId, CurrentLocalPlanAdmission>;
using InflightIndex = std::set<LocalObjectId>;

// Drops every admission one of whose sources is one of `event_ids`, then every
// index entry whose object no longer has an admission (including entries that
// had none before the call), so the index never names an object the map lacks.
void purge_inflight_entries(InflightAdmissions& inflight, InflightIndex& inflight_index,
                            std::span<const std::string> event_ids);

}  // namespace velmora::core
