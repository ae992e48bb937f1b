#pragma once

// Turning a sealed copy of a changed linked file into exactly one upload,
// bound to the file state its update plan was made for. Calling it again for
// the same sealed copy returns the upload already planned.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "model/operation/local_planning_failure.h"
#include "model/operation/upload_digests.h"
#include "store/db/state_store.h"

namespace velmora::core {

// The upload pipeline's sealed stable copy of a local file.
struct SealedUploadSource {
  LocalObjectId local_object_id;
  PlatformKey platform_key;
  Digest32 observation_commitment{};
  std::int64_t platform_identity_generation = 0;
  std::int64_t sequence = 0;  // the object's local change sequence
  std::int64_t snapshot_size = 0;
  Digest16 snapshot_md5{};
  std::optional<std::string> source_plan_operation_id;  // set only for a post-create bind
  // The name components of the create request of a file with no remote item.
  std::optional<std::vector<std::string>> unlinked_create_request;
  // The root's authority generation when the copy was sealed, if recorded.
  std::optional<std::int64_t> authority_generation;
  bool refused = false;
};

// The stored facts of the local object a sealed copy was taken from.
struct SealedObjectFacts {
  std::string_view current_placement;
  std::int64_t creation_evidence = 0;
  std::int64_t modified_100ns = 0;
  std::optional<std::span<const std::uint8_t>> journal_id;
  std::optional<std::int64_t> observed_usn;
};

// The provenance the sealed copy claims, rebuilt from the object's stored
// facts. None when the placement's stable parent does not read, the journal
// id and USN are not both absent or both sound, the generation or sequence
// is 0, or the rebuilt provenance is not exactly the sealed one.
std::optional<UploadSnapshotProvenance> verify_sealed_provenance(const SealedUploadSource& source,
                                                                 const SealedObjectFacts& facts);

struct PendingSourceEvent {
  std::string event_id;
  LocalObjectId local_object_id;
  std::int64_t sequence = 0;
};

// Journal entries of the object the reconciler has not admitted yet.
struct PendingSourceAdmission {
  std::string root_key;
  std::vector<PendingSourceEvent> events;
};

// The step the routine last reached, kept in the calling thread's store
// diagnostics code (255 on entry); a caller names the step of a failure by
// it. A refused operation definition leaves the builder's own code (below
// 10) there instead of `build_task`.
enum class BoundUpdateStep : std::uint8_t {
  validate_sealed = 10,
  begin_transaction = 11,
  read_current = 12,
  validate_admission = 13,
  recover_retired_source = 14,
  publish_source_plan = 15,
  read_published_source = 16,
  validate_current = 17,
  decode_placement = 18,
  build_observation = 19,
  verify_provenance = 20,
  build_payload = 21,
  build_task = 22,
  insert_operation = 24,
  complete_source = 26,
  mark_runnable = 27,
  commit = 28,
};

// Lower-case hex of SHA-256 over the tag and one zero byte; the root key,
// the source plan's operation id and the journal event id, each with an
// 8-byte big-endian length; the 32 raw bytes of the object id; the sequence
// as 8 big-endian bytes; and only when the upload follows a newer-save
// predecessor, the item's tree revision the same way.
std::string bound_upload_operation_id(std::string_view root_key, std::string_view source_plan_operation_id,
                                      std::string_view event_id, const LocalObjectId& local_object_id,
                                      std::int64_t sequence, std::optional<std::int64_t> predecessor_revision);

// SHA-256 over its tag, one zero byte and the upload operation id's bytes.
Digest32 bound_upload_client_mutation_id(std::string_view upload_operation_id);

// Runs its own immediate transaction (the caller must hold none): proves the
// sealed copy is exactly the file state the update plan was made for, plans
// the upload bound to it, settles the plan's first attempt unrun and
// releases the upload. Every failure rolls everything back: `invalid_input`
// for a failed proof, `deferred` while an earlier update of the object is
// still uploading, `replay_mismatch` for an admission of another object or
// sequence, `operation_store` when the journal refuses, `store` for a failed
// statement; an admission's own failure passes unchanged.
std::expected<std::string, LocalPlanningFailure> commit_bound_linked_content_update(
    StateStore& store, const RootKey& root_key, SealedUploadSource source,
    const std::optional<PendingSourceAdmission>& admission = std::nullopt);

}  // namespace velmora::core
