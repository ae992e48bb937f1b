#pragma once

// A local plan task read back with its source journal entries, and whether
// such a plan is the one a create echo answers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "model/operation/local_mutation_plan.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct PlanSources {
  std::vector<std::string> source_event_ids;
  EncodedPayload plan;
};

// None for an unknown id, a task of another intent or another payload. A
// stored document or event list that does not read, or a plan that breaks
// the plan rules, is {load, invalid_stored_data}; a failing read {load,
// sqlite}. Inside the caller's transaction.
std::expected<std::optional<PlanSources>, StoreError> read_plan_sources_and_payload(StateStore& store,
                                                                                    const RootKey& root_key,
                                                                                    const OperationId& operation_id);

// The plan created this very object, unlinked, under the expected
// authority, as the kind of create the echo expects ("file_create" for a
// file, "folder_create" for a folder).
bool plan_matches_create_echo(const EncodedPayload& plan, std::uint64_t authority_generation,
                              const LocalObjectId& local_object_id, std::string_view expected_mutation_kind);

}  // namespace velmora::core
