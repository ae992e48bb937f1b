#include "store/operation_store/namespace_restoration_proof.h"

#include <utility>

#include "store/operation_store/journal_error.h"

namespace velmora::core {

PreparedNamespaceRestoration namespace_restoration_platform_proof(
    std::string operation_id, std::uint64_t attempt_number, std::uint64_t lease_generation,
    const RestorationCallerGenerations& generations, const Digest32& facts_digest,
    StoredNamespaceRestorationContext context, RestorationApplyTarget apply_target, bool final_effect_behind) {
  PreparedNamespaceRestoration p;
  p.platform_proof = namespace_restoration_platform_proof_digest(operation_id, attempt_number, lease_generation,
                                                                 generations, facts_digest);
  p.operation_id = std::move(operation_id);
  p.context = std::move(context);
  p.apply_target = std::move(apply_target);
  p.attempt_number = attempt_number;
  p.lease_generation = lease_generation;
  p.generations = generations;
  p.final_effect_behind = final_effect_behind;
  return p;
}

std::expected<NativeRestorationRequest, StoreError> accept_native_restoration(
    PreparedNamespaceRestoration prepared, const Digest32& expected_proof, std::uint64_t writer_value) {
  if (!prepared.final_effect_behind || prepared.platform_proof != expected_proof) {
    return journal_refusal(journal_invalid_operation, "native step does not belong to the prepared restoration");
  }
  return NativeRestorationRequest{std::move(prepared.operation_id), prepared.attempt_number,
                                  prepared.lease_generation, prepared.generations, writer_value};
}

}  // namespace velmora::core
