#pragma once

// The operation a local observation plans for itself: a metadata task that
// asserts only that the observed identity passed domain validation, caused by
// exactly that one observation, whose id is the digest of the caller's key
// and the observation's event id. The observation commit asks this before it
// records the operation id on the journal entry.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "model/operation/definition.h"
#include "model/operation/identifier.h"

namespace velmora::core {

inline constexpr std::string_view local_observation_assertion =
    "local identity observation has passed domain validation";

enum class LocalObservationTaskRefusal : std::uint8_t {
  shape_mismatch,    // not the local observation task's shape
  digest_mismatch,   // the id is not the digest of the key and the event
  invalid_identifier,
};
std::string_view word(LocalObservationTaskRefusal refusal) noexcept;

// Nothing when the definition does not reconcile a local observation; its id
// when it is the observation's own task under `key`; a refusal otherwise.
std::expected<std::optional<OperationId>, LocalObservationTaskRefusal> local_observation_operation_id(
    std::string_view key, const OperationDefinition& definition);

}  // namespace velmora::core
