#pragma once

// The facts of an accepted proposal that the operation carrying it out
// needs.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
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
  // 0: a clean object, or any delete; 1: a dirty folder; 2: a dirty file.
  std::uint8_t dirty_class = 0;
};

// The facts of the accepted proposal while it still qualifies under the
// active authority `authority_generation`: it is pending and matches the
// reference (hash, kind, sequence, identity generation, object kind); its
// object is present where the proposal saw it, linked and present on the
// platform; and either the object is clean, or its one pending change is the
// proposal's own delete, a folder's scan metadata change, or a file's content
// change under the rename (then the file still carries the identity the
// rename saw). An editor's temporary-file rename qualifies as it stands.
// None otherwise; a negative authority generation is invalid input.
std::expected<std::optional<ProposalExecutionFacts>, StoreError> load_proposal_execution_facts(
    StateStore& store, const RootKey& root_key, std::int64_t authority_generation,
    const ProposalReference& reference);

}  // namespace velmora::core
