#include "model/operation/fingerprint.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

// A hydration of [0, 5) planned as a process-local callback. The known
// answers below were computed outside this code base from the same parts.
OperationDefinitionParts hydration_parts() {
  OperationDefinitionParts p;
  p.operation_id = "op-a";
  p.idempotency_key = "key-op-a";
  p.intent = OperationIntent::hydrate_range;
  p.priority = OperationLane::p1_interactive;
  p.generation = 3;
  p.source_event_ids = {"e1"};
  p.affected_identities = {"item-1"};
  p.expected_revision = 7;
  p.preconditions = {"writer_validated_hydration_demand"};
  p.payload = OperationPayload{TransferProgressPayload{HydrationProgress{{{0, 5}}}}};
  p.durability = OperationDurability::process_local_callback;
  return p;
}

std::string fingerprint_hex(OperationDefinitionParts parts) {
  auto d = build_operation_definition(std::move(parts));
  EXPECT_TRUE(d);
  return d ? hex_lower(definition_fingerprint(*d)) : std::string();
}

TEST(OperationFingerprint, known_answers) {
  EXPECT_EQ(fingerprint_hex(hydration_parts()), "f691fca2904525a99f8510961d373e47d7abc385cbcabe344b54406ff3860b2a");

  auto with_dependencies = hydration_parts();
  with_dependencies.dependencies = {"dep-b", "dep-a"};
  EXPECT_EQ(fingerprint_hex(with_dependencies), "ae6eff16f7864ffa9f1b8fe8a1b3fee9a156db4723582544abd1eeaac3958903");

  // No revision is an empty part; a revision of 0 is eight zero bytes.
  OperationDefinitionParts observation;
  observation.operation_id = "obs-1";
  observation.idempotency_key = "obs-1";
  observation.intent = OperationIntent::reconcile_local_observation;
  observation.source_event_ids = {"e1"};
  observation.affected_identities = {"obj-1"};
  observation.payload = OperationPayload{MetadataPayload{}};
  auto zero_revision = observation;
  zero_revision.expected_revision = 0;
  EXPECT_EQ(fingerprint_hex(observation), "59b489477fee18752429bdd480ef9a3ed611b9836ff8c9cc0061e4dee7581dc9");
  EXPECT_EQ(fingerprint_hex(zero_revision), "116075904b42a953e9d1d5e8d4081d2aca2bcb0014a9d2bd2e373538f5b6792d");
}

TEST(OperationFingerprint, dependency_order_is_ignored_and_event_order_is_not) {
  auto ab = hydration_parts();
  ab.dependencies = {"dep-a", "dep-b"};
  auto ba = hydration_parts();
  ba.dependencies = {"dep-b", "dep-a"};
  EXPECT_EQ(fingerprint_hex(ab), fingerprint_hex(ba));

  auto e12 = hydration_parts();
  e12.source_event_ids = {"e1", "e2"};
  auto e21 = hydration_parts();
  e21.source_event_ids = {"e2", "e1"};
  EXPECT_NE(fingerprint_hex(e12), fingerprint_hex(e21));

  // The lane and the binding are part of the operation.
  auto lane = hydration_parts();
  lane.priority = OperationLane::p0_deadline;
  EXPECT_NE(fingerprint_hex(lane), fingerprint_hex(hydration_parts()));
  auto durable = hydration_parts();
  durable.durability = OperationDurability::durable;
  EXPECT_NE(fingerprint_hex(durable), fingerprint_hex(hydration_parts()));
}

TEST(OperationFingerprint, intent_codes_are_their_own_numbering) {
  EXPECT_EQ(intent_fingerprint_code(OperationIntent::upsert_metadata), 1);
  EXPECT_EQ(intent_fingerprint_code(OperationIntent::preserve_conflict), 10);
  EXPECT_EQ(intent_fingerprint_code(OperationIntent::resolve_local_conflict), 18);
  EXPECT_EQ(intent_fingerprint_code(OperationIntent::upload_content), 11);
  EXPECT_EQ(intent_fingerprint_code(OperationIntent::dehydrate_residency), 17);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
