#include "store/echo/native_ack_readiness.h"

#include <string>
#include <utility>

#include "model/item_state/identity.h"
#include "store/observed_delete_store/sealed_ancestor_delete.h"
#include "store/local_objects/native_in_sync_proof.h"

namespace velmora::core {

std::expected<std::optional<NativeEchoAckCandidate>, StoreError> native_echo_ack_ready(StateStore& store,
                                                                                       const RootKey& root_key,
                                                                                       std::string_view operation_id) {
  using Ready = std::optional<NativeEchoAckCandidate>;
  auto candidate = load_native_echo_ack_candidate(store, root_key, std::string(operation_id));
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  if (!*candidate || (*candidate)->mutation_kind != "file_update") return Ready{};

  auto object = LocalObjectId::from_bytes((*candidate)->local_object_id);
  if (!object) return Ready{};
  // The object's own placement chain only: the item's link is the file's.
  auto held = is_under_sealed_directory_delete(store, root_key, *object, {});
  if (!held) return std::unexpected(std::move(held.error()));
  if (*held) return Ready{};

  auto proof = native_in_sync_proof(store, root_key, operation_id, true);
  if (!proof) return std::unexpected(std::move(proof.error()));
  if (!*proof) return Ready{};
  return std::move(*candidate);
}

}  // namespace velmora::core
