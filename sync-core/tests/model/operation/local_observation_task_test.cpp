#include "model/operation/local_observation_task.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

// SHA-256 of "sync-client/local-observation-task/v1\0" (backslash, zero),
// then "root-a" and "event-1", each after its length as 8 bytes big-endian;
// computed outside this code.
constexpr std::string_view task_id = "c8324ff92adcfd8b354d0b86ce4e65825e6d15dfa96cd32eb2c1d9c6843e11ee";

OperationDefinitionParts observation_task() {
  OperationDefinitionParts p;
  p.operation_id = std::string(task_id);
  p.idempotency_key = std::string(task_id);
  p.source_event_ids = {"event-1"};
  p.preconditions = {std::string(local_observation_assertion)};
  p.intent = OperationIntent::reconcile_local_observation;
  p.payload = OperationPayload{MetadataPayload{}};
  return p;
}

OperationDefinition built(OperationDefinitionParts p) {
  auto d = build_operation_definition(std::move(p));
  EXPECT_TRUE(d) << (d ? "" : word(d.error()));
  return std::move(*d);
}

std::string answer(std::string_view key, OperationDefinitionParts p) {
  auto r = local_observation_operation_id(key, built(std::move(p)));
  if (!r) return std::string(word(r.error()));
  return *r ? std::string((*r)->view()) : std::string("not applicable");
}

TEST(LocalObservationTask, the_observation_task_is_known_by_its_digest) {
  struct Case {
    const char* name;
    std::string key;
    std::function<void(OperationDefinitionParts&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the task", "root-a", [](OperationDefinitionParts&) {}, std::string(task_id)},
      {"another intent", "root-a",
       [](OperationDefinitionParts& p) {
         p.intent = OperationIntent::upsert_metadata;
         p.affected_identities = {"item-1"};
       },
       "not applicable"},
      {"another key", "root-b", [](OperationDefinitionParts&) {}, "digest_mismatch"},
      {"another event", "root-a", [](OperationDefinitionParts& p) { p.source_event_ids = {"event-2"}; },
       "digest_mismatch"},
      {"two events", "root-a", [](OperationDefinitionParts& p) { p.source_event_ids.push_back("event-2"); },
       "shape_mismatch"},
      {"another assertion", "root-a",
       [](OperationDefinitionParts& p) { p.preconditions = {"local identity observation is fine"}; },
       "shape_mismatch"},
      {"a second assertion", "root-a", [](OperationDefinitionParts& p) { p.preconditions.push_back("more"); },
       "shape_mismatch"},
      {"another idempotency key", "root-a", [](OperationDefinitionParts& p) { p.idempotency_key = "key-1"; },
       "shape_mismatch"},
      {"a dependency", "root-a", [](OperationDefinitionParts& p) { p.dependencies = {"op-0"}; }, "shape_mismatch"},
      {"an expected revision", "root-a", [](OperationDefinitionParts& p) { p.expected_revision = 3; },
       "shape_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OperationDefinitionParts p = observation_task();
    c.change(p);
    EXPECT_EQ(answer(c.key, std::move(p)), c.expected);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
