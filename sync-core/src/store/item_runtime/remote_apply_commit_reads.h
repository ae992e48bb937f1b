#pragma once

// Single-row reads behind the commit of an acknowledged remote apply. Each
// runs inside the caller's transaction and writes nothing; a failed read is
// a {load, sqlite} failure, a malformed column (a state word outside its
// vocabulary among them) invalid stored data.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/change/remote_item_state.h"
#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/conflicts/conflict_reads.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The item's runtime state, link and tree row as the commit checks them.
struct RemoteApplyCommitRow {
  std::optional<std::int64_t> pending_revision;
  PendingRemoteAction pending_remote_action = PendingRemoteAction::none;
  LocalMutationState local_mutation_state = LocalMutationState::clean;
  ConflictState conflict_state = ConflictState::none;
  std::int64_t link_identity_generation = 0;
  std::vector<std::uint8_t> link_token;
  std::int64_t tree_revision = 0;
  bool tree_tombstone = false;
  std::optional<std::int64_t> tree_size;
  std::optional<std::string> tree_content_hash;
  ContentPresence content_presence = ContentPresence::online_only;
  std::int64_t applied_revision = 0;
  std::optional<std::int64_t> content_version;
  std::optional<std::int64_t> content_bound_revision;
  std::optional<std::string> content_fingerprint;

  bool clean() const noexcept {
    return local_mutation_state == LocalMutationState::clean && conflict_state == ConflictState::none;
  }

  friend bool operator==(const RemoteApplyCommitRow&, const RemoteApplyCommitRow&) = default;
};

// The runtime state joined with its link and its tree row; none when any of
// the three is missing.
std::expected<std::optional<RemoteApplyCommitRow>, StoreError> read_remote_apply_commit_row(
    StateStore& store, const RootKey& root_key, std::string_view item_id);

// The commit row of an item whose tree row is already gone, vouched for by
// its one live local object instead: present, clean, in the item's scope,
// under the link's platform identity and the state's identity generation,
// last seen at the link's validated USN (> 0). The tree columns read as
// `revision`, tombstone, the object's current size and no content hash.
std::expected<std::optional<RemoteApplyCommitRow>, StoreError> read_tombstone_fallback_commit_row(
    StateStore& store, const RootKey& root_key, std::string_view item_id, std::int64_t revision);

// A preserved local copy waiting for this apply to write the remote version
// back before the copy is uploaded.
using CopyUploadConflict = VerifiedConflictCopyUpload;

// The item's copy-upload conflict applied by `operation_id` at `revision`:
// still "applying_remote_original", frozen at the item's current local change
// sequence, with an upload operation, and whose active tail generation holds
// a verified copy detached from the original.
std::expected<std::optional<CopyUploadConflict>, StoreError> find_copy_upload_conflict_for_apply(
    StateStore& store, const RootKey& root_key, std::string_view item_id, const OperationId& operation_id,
    std::int64_t revision);

// The item's "metadata_only" conflict applied by `operation_id` at
// `revision`: still "applying_remote_original", frozen at the item's current
// local change sequence, with no preservation, upload, selected placement or
// generation of its own. Answers its conflict id.
std::expected<std::optional<std::string>, StoreError> find_metadata_only_conflict_for_apply(
    StateStore& store, const RootKey& root_key, std::string_view item_id, const OperationId& operation_id,
    std::int64_t revision);

// The item's present, clean file object (in the item's scope) with
// `platform_key`, under a present link of `identity_generation` bound to the
// same platform key, with the base facts of object and runtime state.
struct RefreshBaseAdoptionRow {
  LocalObjectId local_object_id;
  std::optional<std::int64_t> observed_usn;
  std::optional<std::int64_t> link_last_validated_usn;
  std::optional<std::int64_t> object_base_remote_revision;
  std::optional<std::int64_t> object_base_content_size;
  std::optional<std::string> object_base_fingerprint;
  std::optional<std::int64_t> object_base_content_version;
  std::optional<std::int64_t> runtime_base_revision;
  std::optional<std::int64_t> runtime_base_content_version;
  std::optional<std::string> runtime_base_content_fingerprint;

  friend bool operator==(const RefreshBaseAdoptionRow&, const RefreshBaseAdoptionRow&) = default;
};

std::expected<std::optional<RefreshBaseAdoptionRow>, StoreError> read_refresh_base_adoption_row(
    StateStore& store, const RootKey& root_key, std::string_view item_id, std::int64_t identity_generation,
    const PlatformKey& platform_key);

// The refreshed content a clean file adopts as its base.
struct RefreshBaseAdoptionValues {
  std::int64_t content_version = 0;
  std::string content_fingerprint;
  std::int64_t size = 0;
  std::int64_t new_usn = 0;
};

struct RefreshBaseAdoptionFacts {
  LocalObjectId local_object_id;
  std::int64_t old_usn = 0;
  std::int64_t content_version = 0;
  std::string content_fingerprint;
  std::int64_t size = 0;
  std::int64_t new_usn = 0;

  friend bool operator==(const RefreshBaseAdoptionFacts&, const RefreshBaseAdoptionFacts&) = default;
};

// Usable only while the object is still exactly as the link last proved it
// (its USN > 0 and equal to the link's) and neither the object nor the
// runtime state holds a base yet: a base once set is never overwritten here.
std::optional<RefreshBaseAdoptionFacts> refresh_base_adoption_facts(const RefreshBaseAdoptionRow& row,
                                                                    const RefreshBaseAdoptionValues& values);

}  // namespace velmora::core
