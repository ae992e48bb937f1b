#pragma once

// The validity rules of the payload bodies beyond their JSON shape. Each check
// answers true for a valid body, except `supersession_is_invalid` (beside the
// plan records), whose sense is the other way round.

#include "model/operation/local_mutation_plan.h"
#include "model/operation/payload_bodies.h"

namespace velmora::core {

// Part sizes and the contract thresholds of multipart uploads.
inline constexpr std::uint64_t upload_part_bytes = 262'144'000;
inline constexpr std::uint64_t upload_contract_threshold = 33'554'431;
inline constexpr std::uint64_t large_upload_contract_threshold = 524'288'000;
inline constexpr std::size_t max_request_components = 256;
inline constexpr std::size_t max_request_components_bytes = 262'400;  // sum of (length + 1)

// The plan's cross-member rules: version, sequences and generations, lane,
// intent against object kind, base, content follow-up, supersession, observed
// delete and namespace-after-create.
bool validate_encoded_payload(const EncodedPayload& plan) noexcept;

// A cancellation: version, parent facts, optional ids distinct from the
// parent, 1 to 512 valid children in strictly increasing source order, none
// naming the parent.
bool validate_encoded_cancellation(const EncodedCancellation& cancellation);
bool validate_cancelled_child(const DirectoryDeleteCancelledChildV1& child) noexcept;
bool validate_terminal_create(const DirectoryDeleteTerminalCreateV1& terminal) noexcept;
bool validate_terminal_linked(const DirectoryDeleteTerminalLinkedV1& terminal) noexcept;

bool validate_namespace_content_followup(const NamespaceContentFollowupV1& followup) noexcept;

// Part layout against the snapshot, linked or unlinked form, newer-save
// predecessor, provenance and follow-up.
bool validate_upload_content_payload(const UploadContentPayloadV1& payload);

// The seven invariants of a conflict payload: text lengths, distinct item and
// object, generations, pending revision, content base, recovery triple.
bool validate_conflict_operation_payload(const ConflictOperationPayload& payload) noexcept;

}  // namespace velmora::core
