#include "reconciler/local_plan_admission.h"

namespace velmora::core {

// Framing: sha256("sync-client/l2/current-local-plan-admission/v1" + 0x00
//   + len64be(root_key) + root_key
//   + for each source: len64be(event_id) + event_id + local_object_id (32 bytes,
//     no prefix) + BE64(sequence)).
Digest32 current_local_plan_admission_digest(std::string_view root_key, std::span<const AdmissionSource> sources) {
  Sha256Writer w;
  w.tag(current_local_plan_admission_tag).zero().framed_be(root_key);
  for (const AdmissionSource& source : sources) {
    w.framed_be(source.event_id).bytes(source.local_object_id.view()).u64_be(source.sequence);
  }
  return w.finish();
}

bool CurrentLocalPlanAdmission::matches(std::string_view plan_root_key) const {
  return root_key == plan_root_key && digest == current_local_plan_admission_digest(root_key, sources);
}

}  // namespace velmora::core
