#pragma once

// Planning the operations of one generation of a remote conflict family:
// preserve the local copy, apply the remote original, upload the copy, chained
// by dependencies. Nothing here touches the database; callers insert the
// definitions inside their own transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "model/operation/definition.h"
#include "model/operation/payload_bodies.h"
#include "model/operation/vocabulary.h"

namespace velmora::core {

// One generation of a remote conflict family. Made only through
// `new_remote_conflict_draft`, which checks the rules the stored family
// relies on.
struct ConflictDraft {
  std::string root_key;
  std::string original_item_id;
  std::string conflict_id;
  std::string local_object_key;  // never the original item id
  std::string base_fingerprint;
  std::string reservation_token;
  std::optional<std::string> preservation_operation_id;  // reuse this preserve operation
  std::uint64_t base_revision = 0;
  std::uint64_t base_content_version = 0;
  std::uint64_t pending_revision = 0;
  std::uint64_t remote_source_position = 0;
  std::uint64_t frozen_local_sequence = 0;
  std::uint64_t lifecycle_generation = 0;
  std::uint64_t operation_revision = 1;
  ConflictPendingKind pending_action = ConflictPendingKind::metadata;
};

struct RemoteConflictDraftParts {
  std::string root_key;
  std::string original_item_id;
  std::string conflict_id;
  std::string local_object_key;
  std::uint64_t base_revision = 0;
  std::uint64_t base_content_version = 0;
  std::string base_fingerprint;
  std::uint64_t pending_revision = 0;
  std::uint64_t remote_source_position = 0;
  ConflictPendingKind pending_action = ConflictPendingKind::metadata;
  std::uint64_t frozen_local_sequence = 0;
  std::uint64_t lifecycle_generation = 0;
  std::string reservation_token;
};

// None when a text is not 1..1024 bytes, the item and object keys are equal,
// the base content version is 0, the base revision is not below the pending
// revision, or the source position, frozen sequence or generation is 0.
std::optional<ConflictDraft> new_remote_conflict_draft(RemoteConflictDraftParts parts);

// Reuses an already planned preserve operation; none for a text that is not
// 1..1024 bytes.
std::optional<ConflictDraft> set_conflict_draft_preservation_id(ConflictDraft draft, std::string operation_id);

// The frozen facts the preserve operation carries; none when they break the
// payload's rules.
std::optional<ConflictOperationPayload> build_conflict_operation_payload(const ConflictDraft& draft);

enum class ConflictPlanRefusal : std::uint8_t { invalid_payload, invalid_definition };

// Preserve (when included), apply and upload, in that order; all or nothing.
// Every shape detail is fixed: stored families are later checked against
// exactly this form.
std::expected<std::vector<OperationDefinition>, ConflictPlanRefusal> build_conflict_family_operations(
    const ConflictDraft& draft, bool include_preserve);

}  // namespace velmora::core
