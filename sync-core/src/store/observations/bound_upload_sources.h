#pragma once

// What a bound content update needs of the observation journal: admitting a
// pending journal entry into its plan, and the frozen facts of the upload.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "model/digest.h"
#include "model/operation/identifier.h"
#include "model/operation/local_planning_failure.h"
#include "model/operation/payload_bodies.h"
#include "store/db/state_store.h"

namespace velmora::core {

// STAND-IN (fails closed): always `invalid_input`, writing nothing.
// Admitting an entry expands it through the replacement lanes and marks the
// entries it absorbs; until that exists only an entry already planned by an
// untouched update plan can be bound, and every other admission is refused.
std::expected<void, LocalPlanningFailure> admit_local_observation_sources(StateStore& store,
                                                                          const RootKey& root_key,
                                                                          std::span<const std::string> event_ids);

struct BoundUploadFacts {
  UploadSnapshotProvenance provenance;
  std::uint64_t snapshot_size = 0;
  Digest16 snapshot_md5{};
  std::string item_id;
  std::string parent_item_id;
  std::uint64_t revision = 0;
  Digest32 client_mutation_id{};
  std::uint64_t creation_evidence = 0;
  std::uint64_t modified_100ns = 0;
  std::optional<std::uint64_t> observed_usn;
};

enum class UploadPayloadRefusal : std::uint8_t { blank_item = 1, blank_parent = 2, unbounded_predecessor = 3 };

// The payload of a bound upload of a linked file: no follow-up, no unlinked
// create, no checksum contract. Blank or oversized item texts are refused.
std::expected<UploadContentPayloadV1, UploadPayloadRefusal> build_upload_content_payload(
    const BoundUploadFacts& facts);

// The same payload naming (or no longer naming) the earlier upload it
// follows; an unbounded operation id is refused.
std::expected<UploadContentPayloadV1, UploadPayloadRefusal> attach_newer_save_predecessor(
    UploadContentPayloadV1 payload, std::optional<std::string> predecessor);

}  // namespace velmora::core
