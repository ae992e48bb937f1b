#pragma once

// The bodies of the upload, echo hand-off and conflict operation payloads.
// They are stored inside the payload column of operation tasks and the store's
// SQL reads members in place ("$.payload.UploadContent.storage_checksum",
// "$.payload.Conflict.mode"), so member names, order and which members are
// left out when absent are a storage contract.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "model/digest.h"
#include "model/item_state/content_checksum.h"
#include "model/item_state/identity.h"
#include "model/json/shape.h"
#include "model/operation/vocabulary.h"

namespace velmora::core {

// Present-when-set members are left out of the written object rather than
// written as null (SQL takes a null member as present), and may end the array
// form early.
inline constexpr json::FieldFlags omitted_when_absent = json::defaulted | json::skip_if_default;

// The multipart checksum pair is never written as null, and SQL that finds a
// null there would take the contract for present: a null is refused.
inline constexpr json::FieldFlags checksum_member = json::skip_if_default | json::null_refused;

// Which local observation an uploaded snapshot was taken from.
struct UploadSnapshotProvenance {
  LocalObjectId local_object_id;
  PlatformKey platform_key;
  std::uint64_t platform_identity_generation = 0;
  std::uint64_t sequence = 0;  // the local change sequence of the snapshot
  Digest32 observation_commitment{};

  friend bool operator==(const UploadSnapshotProvenance&, const UploadSnapshotProvenance&) = default;
};

constexpr auto json_shape(std::type_identity<UploadSnapshotProvenance>) {
  using T = UploadSnapshotProvenance;
  return json::record<T>("UploadSnapshotProvenance",                                             //
                         json::field<&T::local_object_id>("local_object_id"),                    //
                         json::field<&T::platform_key>("platform_key"),                          //
                         json::field<&T::platform_identity_generation>("platform_identity_generation"),
                         json::field<&T::sequence>("sequence"),                                  //
                         json::field<&T::observation_commitment>("observation_commitment"));
}
extern template struct json::ShapeCodec<UploadSnapshotProvenance>;

// Ties an upload (or a cancelled child) to the namespace operation it follows.
struct NamespaceContentFollowupV1 {
  std::string namespace_source_operation_id;
  std::string namespace_target_operation_id;
  std::uint64_t echoed_revision = 0;
  std::uint64_t base_revision = 0;
  std::uint64_t base_content_version = 0;
  std::string base_fingerprint;
  std::uint64_t base_size = 0;

  friend bool operator==(const NamespaceContentFollowupV1&, const NamespaceContentFollowupV1&) = default;
};

constexpr auto json_shape(std::type_identity<NamespaceContentFollowupV1>) {
  using T = NamespaceContentFollowupV1;
  return json::record<T>("NamespaceContentFollowupV1",
                         json::field<&T::namespace_source_operation_id>("namespace_source_operation_id"),
                         json::field<&T::namespace_target_operation_id>("namespace_target_operation_id"),
                         json::field<&T::echoed_revision>("echoed_revision"),            //
                         json::field<&T::base_revision>("base_revision"),                //
                         json::field<&T::base_content_version>("base_content_version"),  //
                         json::field<&T::base_fingerprint>("base_fingerprint"),          //
                         json::field<&T::base_size>("base_size"))
      .strict();
}
extern template struct json::ShapeCodec<NamespaceContentFollowupV1>;

// The frozen facts of one content upload.
struct UploadContentPayloadV1 {
  UploadSnapshotProvenance snapshot_provenance;
  std::string expected_item_id;  // empty for a file without a remote item yet
  std::string expected_parent_item_id;
  std::uint64_t expected_revision = 0;
  Digest32 client_mutation_id{};
  std::uint64_t snapshot_size = 0;
  Digest16 snapshot_md5{};
  std::optional<UploadChecksumContract> checksum_contract;
  std::optional<std::string> storage_checksum;
  std::uint64_t creation_evidence = 0;
  std::uint64_t modified_100ns = 0;
  std::optional<std::uint64_t> observed_usn;  // written as null when unknown
  std::optional<NamespaceContentFollowupV1> namespace_content_followup;
  bool unlinked_file_create = false;
  std::optional<std::vector<std::string>> unlinked_create_request_components;
  std::optional<UploadModePolicy> upload_mode_policy;
  std::optional<std::string> newer_save_predecessor;

  friend bool operator==(const UploadContentPayloadV1&, const UploadContentPayloadV1&) = default;
};

constexpr auto json_shape(std::type_identity<UploadContentPayloadV1>) {
  using T = UploadContentPayloadV1;
  return json::record<T>(
      "UploadContentPayloadV1",                                                                  //
      json::field<&T::snapshot_provenance>("snapshot_provenance"),                               //
      json::field<&T::expected_item_id>("expected_item_id"),                                     //
      json::field<&T::expected_parent_item_id>("expected_parent_item_id"),                       //
      json::field<&T::expected_revision>("expected_revision"),                                   //
      json::field<&T::client_mutation_id>("client_mutation_id"),                                 //
      json::field<&T::snapshot_size>("snapshot_size"),                                           //
      json::field<&T::snapshot_md5>("snapshot_md5"),                                             //
      json::field<&T::checksum_contract>("checksum_contract", checksum_member),                  //
      json::field<&T::storage_checksum>("storage_checksum", checksum_member),                    //
      json::field<&T::creation_evidence>("creation_evidence"),                                   //
      json::field<&T::modified_100ns>("modified_100ns"),                                         //
      json::field<&T::observed_usn>("observed_usn", json::defaulted),                            //
      json::field<&T::namespace_content_followup>("namespace_content_followup", omitted_when_absent),
      json::field<&T::unlinked_file_create>("unlinked_file_create", omitted_when_absent),
      json::field<&T::unlinked_create_request_components>("unlinked_create_request_components", omitted_when_absent),
      json::field<&T::upload_mode_policy>("upload_mode_policy", omitted_when_absent),
      json::field<&T::newer_save_predecessor>("newer_save_predecessor", omitted_when_absent));
}
extern template struct json::ShapeCodec<UploadContentPayloadV1>;

// A remote mutation operation takes over the echo of the operation named by
// source_operation_id (the journal finds it by this member's JSON path).
struct MutationEchoHandoffV1 {
  std::uint8_t version = 1;
  std::string source_operation_id;

  friend bool operator==(const MutationEchoHandoffV1&, const MutationEchoHandoffV1&) = default;
};

constexpr auto json_shape(std::type_identity<MutationEchoHandoffV1>) {
  using T = MutationEchoHandoffV1;
  return json::record<T>("MutationEchoHandoffV1", json::field<&T::version>("version"),
                         json::field<&T::source_operation_id>("source_operation_id"))
      .strict();
}
extern template struct json::ShapeCodec<MutationEchoHandoffV1>;

// The frozen facts of one conflict family member.
struct ConflictOperationPayload {
  ConflictPayloadMode mode = ConflictPayloadMode::unique_content;
  std::string root_key;
  std::string conflict_id;
  std::string original_item_id;
  std::string local_object_id;  // the local object's identity text
  std::uint64_t lifecycle_generation = 0;
  std::uint64_t base_revision = 0;
  std::uint64_t base_content_version = 0;  // 0: no content base
  std::string base_fingerprint;
  std::uint64_t pending_revision = 0;
  ConflictPendingKind pending_action = ConflictPendingKind::metadata;
  std::uint64_t frozen_local_sequence = 0;
  std::string reservation_token;
  std::optional<std::string> recovery_parent_identity;
  std::optional<std::string> recovery_collision_key;
  std::optional<std::string> recovery_selected_name;

  friend bool operator==(const ConflictOperationPayload&, const ConflictOperationPayload&) = default;
};

// An absent mode is the first one: payloads written before the mode existed
// preserved unique content.
constexpr auto json_shape(std::type_identity<ConflictOperationPayload>) {
  using T = ConflictOperationPayload;
  return json::record<T>("ConflictOperationPayload",                                      //
                         json::field<&T::mode>("mode", json::defaulted),                  //
                         json::field<&T::root_key>("root_key"),                           //
                         json::field<&T::conflict_id>("conflict_id"),                     //
                         json::field<&T::original_item_id>("original_item_id"),           //
                         json::field<&T::local_object_id>("local_object_id"),             //
                         json::field<&T::lifecycle_generation>("lifecycle_generation"),   //
                         json::field<&T::base_revision>("base_revision"),                 //
                         json::field<&T::base_content_version>("base_content_version"),   //
                         json::field<&T::base_fingerprint>("base_fingerprint"),           //
                         json::field<&T::pending_revision>("pending_revision"),           //
                         json::field<&T::pending_action>("pending_action"),               //
                         json::field<&T::frozen_local_sequence>("frozen_local_sequence"), //
                         json::field<&T::reservation_token>("reservation_token"),         //
                         json::field<&T::recovery_parent_identity>("recovery_parent_identity", omitted_when_absent),
                         json::field<&T::recovery_collision_key>("recovery_collision_key", omitted_when_absent),
                         json::field<&T::recovery_selected_name>("recovery_selected_name", omitted_when_absent));
}
extern template struct json::ShapeCodec<ConflictOperationPayload>;

// Resolves a local-only conflict after the preserving operation named by
// preservation_operation_id.
struct LocalConflictResolutionV1 {
  ConflictOperationPayload source;
  std::string preservation_operation_id;

  friend bool operator==(const LocalConflictResolutionV1&, const LocalConflictResolutionV1&) = default;
};

constexpr auto json_shape(std::type_identity<LocalConflictResolutionV1>) {
  using T = LocalConflictResolutionV1;
  return json::record<T>("LocalConflictResolutionV1", json::field<&T::source>("source"),
                         json::field<&T::preservation_operation_id>("preservation_operation_id"))
      .strict();
}
extern template struct json::ShapeCodec<LocalConflictResolutionV1>;

}  // namespace velmora::core
