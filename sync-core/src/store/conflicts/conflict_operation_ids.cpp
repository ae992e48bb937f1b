#include "store/conflicts/conflict_operation_ids.h"

#include "model/digest.h"

namespace velmora::core {

std::string derive_conflict_operation_id(std::string_view root_key, std::string_view conflict_id,
                                         std::uint64_t frozen_local_sequence, std::uint64_t pending_revision,
                                         std::string_view role, bool local_family) {
  std::string_view tag = "velmora-sync-conflict-operation-v1";
  if (local_family) {
    tag = role == conflict_role_apply ? "velmora-sync-local-conflict-resolution-operation-v1"
                                      : "velmora-sync-local-conflict-operation-v1";
  }
  Sha256Writer w;
  w.framed_be(tag).framed_be(root_key).framed_be(conflict_id);
  w.framed_be(std::to_string(frozen_local_sequence)).framed_be(std::to_string(pending_revision)).framed_be(role);
  return "conflict-op-" + hex_lower(w.finish());
}

}  // namespace velmora::core
