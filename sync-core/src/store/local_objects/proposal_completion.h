#pragma once

// Settling a pending pre-operation proposal against the platform's report
// that the native rename, move or delete ended, with a fresh observation of
// the object.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/forms/proposal_reference.h"

namespace velmora::core {

enum class ObservedProposalCompletion : std::uint8_t { completed, cancelled, not_applicable };

// The object as the platform reported it with the completion.
struct ObservedObjectFacts {
  std::string local_object_id_hex;  // lower case, 64 digits
  std::string placement;
  std::int64_t identity_generation = 0;
  std::int64_t creation_evidence = 0;
  std::int64_t size = 0;
  std::int64_t modified_100ns = 0;
  std::uint64_t usn = 0;
  bool folder = false;
  std::optional<std::array<std::uint8_t, 8>> journal_id;

  friend bool operator==(const ObservedObjectFacts&, const ObservedObjectFacts&) = default;
};

// `proposal` is the accepted proposal as its summary read it. In one
// immediate transaction of its own. STAND-IN (fails closed): deciding
// whether the native operation took place is not built yet; always the
// unavailable failure, writing nothing, so the proposal stays pending.
std::expected<ObservedProposalCompletion, StoreError> complete_object_preoperation_proposals(
    StateStore& store, const RootKey& root_key, std::uint64_t authority_generation, const ProposalReference& proposal,
    const ObservedObjectFacts& observation);

}  // namespace velmora::core
