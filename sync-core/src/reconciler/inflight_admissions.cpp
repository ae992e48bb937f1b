#include "reconciler/inflight_admissions.h"

#include <algorithm>
#include <string_view>

namespace velmora::core {

void purge_inflight_entries(InflightAdmissions& inflight, InflightIndex& inflight_index,
                            std::span<const std::string> event_ids) {
  const std::set<std::string_view> purged(event_ids.begin(), event_ids.end());
  std::erase_if(inflight, [&](const auto& entry) {
    return std::any_of(entry.second.sources.begin(), entry.second.sources.end(),
                       [&](const AdmissionSource& source) { return purged.contains(source.event_id); });
  });
  std::erase_if(inflight_index, [&](const LocalObjectId& id) { return !inflight.contains(id); });
}

}  // namespace velmora::core
