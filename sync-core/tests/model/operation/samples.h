#pragma once

// Sample payload bodies with their stored texts written out by hand, so the
// readers and writers are checked against the stored format rather than
// against each other.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "model/operation/local_mutation_plan.h"
#include "model/operation/payload.h"
#include "model/operation/payload_bodies.h"

namespace velmora::test::op {

using namespace velmora::core;

// n bytes counting up from `first`, wrapping at 256.
template <std::size_t N = 32>
std::array<std::uint8_t, N> seq(unsigned first) {
  std::array<std::uint8_t, N> b{};
  for (std::size_t i = 0; i < N; ++i) b[i] = static_cast<std::uint8_t>((first + i) % 256);
  return b;
}

// The JSON array of the same bytes.
inline std::string seq_json(unsigned first, std::size_t n = 32) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string((first + i) % 256);
  return s + "]";
}

inline LocalObjectId object_id(unsigned first) { return LocalObjectId(seq(first)); }

// ---- upload ----

inline UploadContentPayloadV1 multipart_upload() {
  UploadContentPayloadV1 p;
  p.snapshot_provenance = {object_id(1), PlatformKey(seq(40)), 3, 9, seq(80)};
  p.expected_item_id = "item-1";
  p.expected_parent_item_id = "parent-1";
  p.expected_revision = 7;
  p.client_mutation_id = seq(120);
  p.snapshot_size = 33'554'432;  // one byte past the single-part threshold
  p.snapshot_md5 = seq<16>(200);
  p.checksum_contract = UploadChecksumContract{OrderedMultipartMd5V1{seq<16>(200), seq<16>(0), 33'554'432, 262'144'000, 1}};
  p.storage_checksum = "000102030405060708090a0b0c0d0e0f-1";
  p.creation_evidence = 11;
  p.modified_100ns = 133'000'000'000'000'000;
  p.observed_usn = 77;
  return p;
}

inline std::string provenance_json() {
  return "{\"local_object_id\":" + seq_json(1) + ",\"platform_key\":" + seq_json(40) +
         ",\"platform_identity_generation\":3,\"sequence\":9,\"observation_commitment\":" + seq_json(80) + "}";
}

inline std::string multipart_upload_json() {
  return "{\"snapshot_provenance\":" + provenance_json() +
         ",\"expected_item_id\":\"item-1\",\"expected_parent_item_id\":\"parent-1\",\"expected_revision\":7,"
         "\"client_mutation_id\":" +
         seq_json(120) + ",\"snapshot_size\":33554432,\"snapshot_md5\":" + seq_json(200, 16) +
         ",\"checksum_contract\":{\"contract\":\"ordered_multipart_md5_v1\",\"whole_md5\":" + seq_json(200, 16) +
         ",\"storage_md5\":" + seq_json(0, 16) +
         ",\"size\":33554432,\"part_bytes\":262144000,\"part_count\":1},"
         "\"storage_checksum\":\"000102030405060708090a0b0c0d0e0f-1\",\"creation_evidence\":11,"
         "\"modified_100ns\":133000000000000000,\"observed_usn\":77}";
}

// A small linked upload with every optional member left out.
inline UploadContentPayloadV1 plain_upload() {
  UploadContentPayloadV1 p = multipart_upload();
  p.snapshot_size = 10;
  p.checksum_contract.reset();
  p.storage_checksum.reset();
  p.observed_usn.reset();
  return p;
}

inline std::string plain_upload_json() {
  return "{\"snapshot_provenance\":" + provenance_json() +
         ",\"expected_item_id\":\"item-1\",\"expected_parent_item_id\":\"parent-1\",\"expected_revision\":7,"
         "\"client_mutation_id\":" +
         seq_json(120) + ",\"snapshot_size\":10,\"snapshot_md5\":" + seq_json(200, 16) +
         ",\"creation_evidence\":11,\"modified_100ns\":133000000000000000,\"observed_usn\":null}";
}

inline NamespaceContentFollowupV1 followup() { return {"ns-source", "ns-target", 5, 4, 2, "abcd", 10}; }

inline std::string followup_json() {
  return "{\"namespace_source_operation_id\":\"ns-source\",\"namespace_target_operation_id\":\"ns-target\","
         "\"echoed_revision\":5,\"base_revision\":4,\"base_content_version\":2,\"base_fingerprint\":\"abcd\","
         "\"base_size\":10}";
}

// ---- conflict ----

inline ConflictOperationPayload unique_conflict() {
  ConflictOperationPayload c;
  c.mode = ConflictPayloadMode::unique_content;
  c.root_key = "root";
  c.conflict_id = "conflict-1";
  c.original_item_id = "item-1";
  c.local_object_id = "object-1";
  c.lifecycle_generation = 1;
  c.base_revision = 3;
  c.base_content_version = 2;
  c.base_fingerprint = "ff00";
  c.pending_revision = 4;
  c.pending_action = ConflictPendingKind::content;
  c.frozen_local_sequence = 8;
  c.reservation_token = "reservation";
  return c;
}

inline std::string unique_conflict_json() {
  return "{\"mode\":\"unique_content\",\"root_key\":\"root\",\"conflict_id\":\"conflict-1\","
         "\"original_item_id\":\"item-1\",\"local_object_id\":\"object-1\",\"lifecycle_generation\":1,"
         "\"base_revision\":3,\"base_content_version\":2,\"base_fingerprint\":\"ff00\",\"pending_revision\":4,"
         "\"pending_action\":\"content\",\"frozen_local_sequence\":8,\"reservation_token\":\"reservation\"}";
}

// A local-only family without content base or pending revision.
inline ConflictOperationPayload local_only_conflict() {
  ConflictOperationPayload c = unique_conflict();
  c.mode = ConflictPayloadMode::local_only;
  c.base_revision = 0;
  c.base_content_version = 0;
  c.base_fingerprint.clear();
  c.pending_revision = 0;
  c.pending_action = ConflictPendingKind::metadata;
  return c;
}

// ---- local mutation plan ----

inline EncodedPayload linked_plan() {
  EncodedPayload p;
  p.version = 1;
  p.draft_intent = LocalMutationKind::update_content;
  p.object_kind = ItemKind::file;
  p.lane = LinkedLane{"item-1"};
  p.local_object_id = object_id(1);
  p.first_sequence = 4;
  p.terminal_sequence = 6;
  p.identity_generation = 2;
  p.source_authority_generation = 3;
  p.source_facts_digest = seq(40);
  p.stability_proof = seq(80);
  p.base = LocalMutationBaseV1{5, 1, "abcd"};
  p.reservation_binding_digest = std::nullopt;
  p.suppression_expectation = seq(120);
  p.dependency_digest = seq(160);
  return p;
}

inline std::string linked_plan_json() {
  return "{\"version\":1,\"draft_intent\":\"update_content\",\"object_kind\":\"file\","
         "\"lane\":{\"kind\":\"linked\",\"stable_item_id\":\"item-1\"},\"local_object_id\":" +
         seq_json(1) +
         ",\"first_sequence\":4,\"terminal_sequence\":6,\"identity_generation\":2,"
         "\"source_authority_generation\":3,\"source_facts_digest\":" +
         seq_json(40) + ",\"stability_proof\":" + seq_json(80) +
         ",\"base\":{\"revision\":5,\"content_version\":1,\"fingerprint\":\"abcd\"},"
         "\"reservation_binding_digest\":null,\"suppression_expectation\":" +
         seq_json(120) + ",\"dependency_digest\":" + seq_json(160) + "}";
}

// ---- cancellation ----

inline DirectoryDeleteCancelledChildV1 cancelled_child(std::string source, unsigned object) {
  DirectoryDeleteCancelledChildV1 c;
  c.source_operation_id = std::move(source);
  c.local_object_id = object_id(object);
  c.sequence = 3;
  c.placement_digest = seq(100);
  c.ancestry_digest = seq(140);
  c.ancestry_witness = {object_id(90), object_id(object)};
  return c;
}

inline std::string cancelled_child_json(const std::string& source, unsigned object) {
  return "{\"source_operation_id\":\"" + source + "\",\"local_object_id\":" + seq_json(object) +
         ",\"sequence\":3,\"placement_digest\":" + seq_json(100) + ",\"ancestry_digest\":" + seq_json(140) +
         ",\"ancestry_witness\":[" + seq_json(90) + "," + seq_json(object) + "]}";
}

inline EncodedCancellation cancellation() {
  EncodedCancellation c;
  c.version = 1;
  c.parent_source_operation_id = "parent-delete";
  c.parent_sequence = 12;
  c.authority_generation = 2;
  c.children = {cancelled_child("child-a", 1), cancelled_child("child-b", 2)};
  return c;
}

inline std::string cancellation_json() {
  return "{\"version\":1,\"parent_source_operation_id\":\"parent-delete\",\"parent_sequence\":12,"
         "\"authority_generation\":2,\"children\":[" +
         cancelled_child_json("child-a", 1) + "," + cancelled_child_json("child-b", 2) + "]}";
}

// ---- restoration ----

inline NamespaceRestorationV1 relocation() {
  NamespaceRestorationV1 r;
  r.version = 1;
  r.restoration_kind = NamespaceRestorationKind::relocate_same_link;
  r.source_namespace_operation_id = "rename-1";
  r.root_authority_generation = 2;
  r.local_object_id = object_id(1);
  r.link_token = LinkToken(seq(40));
  r.identity_generation = 3;
  r.stable_item_id = "item-1";
  r.scope_id = "scope-1";
  r.parent_item_id = "parent-1";
  r.local_sequence = 9;
  r.expected_revision = 0;
  r.canonical_before_placement = "{\"collision_key\":\"a.txt\",\"relative_path\":\"A.txt\"}";
  r.usn_journal_id = seq<8>(250);
  r.last_validated_usn = 4096;
  r.canonical_facts_digest = seq(80);
  return r;
}

inline std::string relocation_json() {
  return "{\"version\":1,\"restoration_kind\":\"relocate_same_link\",\"source_namespace_operation_id\":"
         "\"rename-1\",\"root_authority_generation\":2,\"local_object_id\":" +
         seq_json(1) + ",\"link_token\":" + seq_json(40) +
         ",\"identity_generation\":3,\"stable_item_id\":\"item-1\",\"scope_id\":\"scope-1\","
         "\"parent_item_id\":\"parent-1\",\"local_sequence\":9,\"expected_revision\":0,"
         "\"canonical_before_placement\":\"{\\\"collision_key\\\":\\\"a.txt\\\",\\\"relative_path\\\":"
         "\\\"A.txt\\\"}\",\"usn_journal_id\":" +
         seq_json(250, 8) + ",\"last_validated_usn\":4096,\"canonical_facts_digest\":" + seq_json(80) + "}";
}

}  // namespace velmora::test::op
