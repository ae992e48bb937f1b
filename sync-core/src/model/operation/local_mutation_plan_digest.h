#pragma once

// The digest family of local mutation plans: one tag, one framing, a section
// word per use. A plan binds itself to the facts it was built from through
// these values (its stability proof, source facts, dependency and reservation
// digests, its idempotency key), and stored plans carry them, so the bytes fed
// here are a storage contract.
//
// Framing: SHA-256 over the 36-byte tag, then the section word and every part
// each as an 8-byte big-endian length followed by the bytes. Integers are
// parts like any other (their 8 big-endian bytes, length-prefixed).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/digest.h"
#include "model/operation/local_mutation_plan.h"

namespace velmora::core {

// The tag ends in the two characters backslash and zero, not a NUL byte:
// every stored plan digest was computed over exactly these 36 bytes.
inline constexpr std::string_view local_mutation_plan_tag = "sync-client/local-mutation-plan/v1\\0";
static_assert(local_mutation_plan_tag.size() == 36);

using DigestPart = std::span<const std::uint8_t>;

// The 8 big-endian bytes of an integer part.
std::array<std::uint8_t, 8> be64_part(std::uint64_t value) noexcept;

// Section "stability" (object id, first and terminal sequence) or
// "recovery-inspection" (three parts of the conflict record store).
Digest32 local_mutation_plan_digest(std::string_view section, DigestPart first, DigestPart second,
                                    DigestPart third);
Digest32 local_mutation_plan_stability_proof(const LocalObjectId& local_object_id, std::uint64_t first_sequence,
                                             std::uint64_t terminal_sequence);
Digest32 local_mutation_plan_reservation_digest(const std::array<DigestPart, 5>& parts);
Digest32 local_mutation_plan_ancestry_digest(const std::array<DigestPart, 6>& parts);
// One prefixed entry per id and no count: an empty list hashes the tag and the
// section word alone.
Digest32 local_mutation_plan_dependencies_digest(std::span<const std::string> dependency_ids);
// The event ids in the task's stored order, then the authority generation
// only when the plan has one.
Digest32 local_mutation_plan_sources_digest(std::span<const std::string> event_ids,
                                            std::optional<std::uint64_t> source_authority_generation);

// The operation id (and idempotency key) of a plan task: lower-case hex of the
// "idempotency" section over the root key, the plan's compact JSON body as
// stored, the source event ids and the dependency ids (ascending, as read from
// the dependency table, to reproduce a stored key).
std::string local_mutation_plan_idempotency_key(std::string_view root_key, const EncodedPayload& plan,
                                                std::span<const std::string> event_ids,
                                                std::span<const std::string> dependency_ids);

// The store's generic record digests under the plan tag; the label is a part
// of its own, so labels never run into their parts.
Digest32 digest_store_record_a(std::string_view label, DigestPart first, DigestPart second);
Digest32 digest_store_record_b(std::string_view label, DigestPart part);

}  // namespace velmora::core
