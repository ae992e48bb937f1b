#pragma once

// A namespace restoration prepared for its platform step, bound by a proof
// to its operation, attempt, lease, the caller's generations and the facts
// it was planned from; the undo writer accepts its native step only for the
// prepared restoration it received, once the final effect is behind it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "model/operation/namespace_restoration_digests.h"
#include "model/operation/stored_forms.h"
#include "model/remote_apply/lease_facts.h"
#include "store/db/store_error.h"
#include "store/item_runtime/prepared_context.h"

namespace velmora::core {

enum class RestorationApplyStep : std::uint8_t { nothing, temporary, final_effect };

// What the platform step applies: nothing, or the rename of the object to
// the component of the temporary or the final step, with everything the
// platform needs to find the object and check it is still the linked one.
struct RestorationApplyTarget {
  RestorationApplyStep step = RestorationApplyStep::nothing;
  std::string component;            // the name this step gives the object
  std::string protected_component;  // the name the restoration puts back
  PlatformKey source_object;
  RootTag root_tag{};
  PlaceholderIdentityBlob file_identity{};
  std::optional<PreparedDestinationParent> parent;
  ItemKind kind = ItemKind::file;
  std::uint64_t size = 0;
  std::int64_t modified_unix_ms = 0;
  RestorationCallerGenerations generations;

  friend bool operator==(const RestorationApplyTarget&, const RestorationApplyTarget&) = default;
};

struct PreparedNamespaceRestoration {
  std::string operation_id;
  StoredNamespaceRestorationContext context;
  RestorationApplyTarget apply_target;
  std::uint64_t attempt_number = 0;
  std::uint64_t lease_generation = 0;
  RestorationCallerGenerations generations;
  Digest32 platform_proof{};
  bool final_effect_behind = false;
};

// The record with its proof; the context, the target and the flag are not
// covered by the proof.
PreparedNamespaceRestoration namespace_restoration_platform_proof(
    std::string operation_id, std::uint64_t attempt_number, std::uint64_t lease_generation,
    const RestorationCallerGenerations& generations, const Digest32& facts_digest,
    StoredNamespaceRestorationContext context, RestorationApplyTarget apply_target, bool final_effect_behind);

struct NativeRestorationRequest {
  std::string operation_id;
  std::uint64_t attempt_number = 0;
  std::uint64_t lease_generation = 0;
  RestorationCallerGenerations generations;
  std::uint64_t writer_value = 0;

  friend bool operator==(const NativeRestorationRequest&, const NativeRestorationRequest&) = default;
};

// Consumes the record; refused with "invalid_operation" unless the final
// effect is behind it and its proof is the expected one.
std::expected<NativeRestorationRequest, StoreError> accept_native_restoration(
    PreparedNamespaceRestoration prepared, const Digest32& expected_proof, std::uint64_t writer_value);

}  // namespace velmora::core
