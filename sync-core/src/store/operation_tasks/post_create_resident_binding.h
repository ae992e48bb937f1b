#pragma once

// Binding a locally created file or folder, renamed or moved before its
// create echoed, as the resident placeholder of the item that create made:
// once the echo of the rename or move arrives, the object is where the
// remote item is and can be bound unchanged instead of downloaded again.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The echo being applied and the remote change it came with.
struct NamespaceEchoForBinding {
  OperationId source_plan_operation_id;  // the namespace plan that renamed or moved the object
  LocalObjectId local_object_id;
  std::int64_t sequence = 0;
  std::optional<std::uint64_t> authority_generation;
  std::string_view mutation_kind;  // "rename" or "move"; anything else plans nothing
  std::string_view expected_item_id;
  std::string_view expected_placement;  // EchoPlacement text
  std::string_view change_item_id;
  std::uint64_t change_number = 0;
  std::uint64_t change_revision = 0;
  std::optional<std::uint64_t> change_modified_unix_ms;  // copied into the planned task
  std::string_view plan_id;                              // the plan the task is inserted under
  std::uint64_t plan_generation = 0;
};

struct NothingToBind {};
// The created item stays pending: the file is not provably the content its
// create sent.
struct BindingNotProvable {
  std::string created_item_id;
};
struct BindingPlanned {
  std::string operation_id;
};
using PostCreateBindingOutcome = std::variant<NothingToBind, BindingNotProvable, BindingPlanned>;

// Inside the caller's transaction. Plans the "BindExistingResident"
// create-placeholder task (id from the plan, item and revision, so a repeat
// names the same task) when the plan proves its chain back to the create,
// the object still waits unlinked at the echoed placement under the created
// item's own reservation, and, for a file, the create echoed the object's
// stable snapshot. A failed read, an undecodable plan or a value that does
// not fit is {write, sqlite}; the chain proof's and the insert's failures
// pass through.
std::expected<PostCreateBindingOutcome, StoreError> plan_post_create_resident_binding(
    StateStore& store, const RootKey& root_key, const NamespaceEchoForBinding& echo);

}  // namespace velmora::core
