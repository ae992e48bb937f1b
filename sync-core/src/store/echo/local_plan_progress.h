#pragma once

// How far a content-update plan got, as the open's plan certification needs
// it: settled by its own upload, carried on by a later or follow-up upload,
// by a namespace change of its replaced predecessor, or by bind obligations.
// Reads only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/operation/identifier.h"
#include "model/operation/local_mutation_plan.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The plan being certified, with the values its queries bind.
struct ProgressSubject {
  const RootKey& root_key;
  const OperationId& operation_id;
  const EncodedPayload& plan;
  sql::Bytes object_id;
  std::int64_t sequence = 0;               // the plan's terminal sequence
  std::optional<std::string> linked_item;  // the linked lane's item
};

struct PlanProgress {
  bool update_settled = false;
  bool later_update = false;  // a later update depends on the plan
  bool later_beyond = false;
  bool later_update_done = false;
  bool followup_certified = false;
  bool namespace_predecessor = false;
  bool bound = false;
  bool superseded_update_settled = false;
  bool exact_followup_settled = false;

  bool progress() const noexcept { return later_beyond || bound || namespace_predecessor; }
};

// Statement failures are {migration, sqlite}; a plan value beyond the
// store's integers where the follow-up upload is looked up is {load,
// invalid_stored_data}; the failures of the checks asked pass through, but
// those of the settled-echo listing become {migration, incompatible_schema}.
std::expected<PlanProgress, StoreError> local_plan_progress(StateStore& store, const ProgressSubject& subject);

}  // namespace velmora::core
