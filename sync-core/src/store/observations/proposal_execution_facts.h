#pragma once

// The facts of an accepted proposal that the operation carrying it out
// needs.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "item_state/identity.h"
#include "operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/forms/proposal_reference.h"

namespace velmora::core {

struct ProposalExecutionFacts {
  LocalObjectId local_object_id;
  PlatformKey platform_key;
  std::int64_t sequence = 0;
  ProposalKind kind = ProposalKind::rename;
  std::string source_placement;
  std::optional<std::string> destination_placement;
  std::string completion_state;
  std::array<std::uint8_t, 32> correlation_hash{};
  std::int64_t identity_generation = 0;
  std::int64_t creation_evidence = 0;
  std::array<std::uint8_t, 8> journal_id{};
  std::int64_t observed_usn = 0;
  bool folder = false;
  std::int64_t size = 0;
  std::int64_t modified_100ns = 0;
};

// STAND-IN (fails closed): proving that an accepted proposal still qualifies
// for its operation (its object's dirty class and admission) is not built
// yet, so no facts are given; the proposal's operation is then not started
// from them.
std::expected<std::optional<ProposalExecutionFacts>, StoreError> load_proposal_execution_facts(
    StateStore& store, const RootKey& root_key, std::int64_t authority_generation,
    const ProposalReference& reference);

}  // namespace velmora::core
