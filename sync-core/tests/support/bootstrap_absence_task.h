#pragma once

// The removal a completed bootstrap plans for an item it no longer lists,
// built by the planner's own functions and written through the journal, for
// the tests of the stores that must recognise it.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "model/operation/definition.h"
#include "store/operation_store/journal_insert.h"
#include "model/remote_apply/remote_apply_tasks.h"
#include "store/db/state_store.h"

namespace velmora::test {

// "bootstrap-absence:generation:<g>:<item>:<revision>:tombstone".
inline std::string bootstrap_absence_operation(std::string_view item, std::uint64_t revision,
                                               std::uint64_t generation) {
  const std::string g = std::to_string(generation);
  return "bootstrap-absence:generation:" + g + ":" + g + ":" + std::string(item) + ":" + std::to_string(revision) +
         ":tombstone";
}

inline std::string bootstrap_absence_plan(std::uint64_t generation) {
  return "generation:" + std::to_string(generation);
}

// The operation of that removal, planned under "generation:<g>" and carrying
// the plan's generation. `size` and `modified_unix_ms` are the local file's.
inline core::OperationDefinition bootstrap_absence_definition(std::string_view item, std::uint64_t revision,
                                                         std::uint64_t generation, std::uint64_t size = 10,
                                                         std::uint64_t modified_unix_ms = 1000) {
  core::PlanTaskRecord planned = core::build_bootstrap_absence_removal_task(
      {std::string(item), revision, size, modified_unix_ms}, bootstrap_absence_plan(generation), generation);
  core::OperationDefinitionParts parts;
  parts.operation_id = planned.task_id;
  parts.idempotency_key = planned.idempotency_key;
  parts.source_event_ids = planned.causes;
  parts.affected_identities = planned.affected;
  parts.preconditions = planned.preconditions;
  parts.expected_revision = planned.expected_revision;
  parts.intent = core::operation_intent_for(planned.intent);
  parts.payload = core::OperationPayload{core::MetadataPayload{planned.payload}};
  parts.priority = core::OperationLane::p4_background;
  parts.generation = generation;
  auto definition = core::build_operation_definition(std::move(parts));
  if (!definition) throw std::runtime_error("planned removal: " + std::string(core::word(definition.error())));
  return *definition;
}

// Writes the removal (its task row and attempt 0) in a transaction of its own.
inline void insert_bootstrap_absence_task(core::StateStore& store, std::string_view root_key, std::string_view item,
                                          std::uint64_t revision, std::uint64_t generation) {
  auto tx = store.connection().begin();
  ASSERT_TRUE(tx);
  const core::OperationDefinition definition = bootstrap_absence_definition(item, revision, generation);
  auto inserted = core::insert_operation_task(store, core::RootKey::from(root_key).value(),
                                              bootstrap_absence_plan(generation), {&definition, 1});
  ASSERT_TRUE(inserted) << inserted.error().describe();
  ASSERT_TRUE(tx->commit());
}

}  // namespace velmora::test
