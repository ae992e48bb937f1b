#pragma once

// Yes-or-no lookups of a local object against its observations, its link to
// the remote tree and the plans that refer to it: new or settled folders,
// children still being created or deleted, an object under a given stable
// parent, an office save target that has not changed. Each writes nothing; a
// failing read is {load, sqlite}.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The object's change sequence is above `sequence`; none without the object.
std::expected<std::optional<bool>, StoreError> object_changed_after_sequence(StateStore& store,
                                                                             const RootKey& root_key,
                                                                             const LocalObjectId& local_object_id,
                                                                             std::int64_t sequence);

std::expected<bool, StoreError> linked_present_file_exists(StateStore& store, const RootKey& root_key,
                                                           const PlatformKey& platform_key,
                                                           std::int64_t creation_evidence);

// The object is present with this identity and change sequence, its current
// placement under the stable parent `parent_platform_key`.
std::expected<bool, StoreError> object_under_stable_parent(StateStore& store, const RootKey& root_key,
                                                           const LocalObjectId& local_object_id,
                                                           const PlatformKey& platform_key,
                                                           std::int64_t platform_identity_generation,
                                                           std::int64_t local_change_sequence,
                                                           const PlatformKey& parent_platform_key);

// A present, unlinked folder that was created here and waits for its remote
// create (or its echo); no link uses its key yet.
std::expected<bool, StoreError> unlinked_new_folder_pending(StateStore& store, const RootKey& root_key,
                                                            const PlatformKey& platform_key,
                                                            std::int64_t creation_evidence);

// A present folder linked to a live remote folder with nothing pending on
// either side, in an owner or collaborator scope; a lone pending unplanned
// metadata change still counts as settled.
std::expected<bool, StoreError> linked_folder_settled(StateStore& store, const RootKey& root_key,
                                                      const PlatformKey& platform_key,
                                                      std::int64_t creation_evidence);

// The dirty, unlinked folder still waits, with this unplanned observation,
// for a folder create that nothing has started remotely.
std::expected<bool, StoreError> unplanned_folder_create_pending(StateStore& store, const RootKey& root_key,
                                                                const LocalObjectId& local_object_id,
                                                                std::string_view event_id);

// A child of the folder (present, or deleted after waiting for its echo)
// has a file or folder create handed off that is still being carried out.
std::expected<bool, StoreError> child_create_in_flight(StateStore& store, const RootKey& root_key,
                                                       const LocalObjectId& parent_local_object_id);

// Another object under the folder has an untouched create-folder or delete
// plan of the active generation, planned from its terminal observation.
std::expected<bool, StoreError> child_plan_untouched(StateStore& store, const RootKey& root_key,
                                                     const LocalObjectId& parent_local_object_id);

// The deleted parent folder linked to `item_id` has its untouched linked
// folder delete plan of `source_authority_generation`.
std::expected<bool, StoreError> parent_folder_delete_untouched(StateStore& store, const RootKey& root_key,
                                                               std::string_view item_id,
                                                               const PlatformKey& platform_key,
                                                               std::int64_t source_authority_generation);

// The facts an office save was prepared against.
struct OfficeSaveTarget {
  std::int64_t local_change_sequence = 0;
  std::span<const std::uint8_t> link_token;
  std::span<const std::uint8_t> platform_local_identity;
  std::int64_t identity_generation = 0;
  std::int64_t last_validated_usn = 0;
  std::string_view link_state;
  std::string_view item_id;
  std::string_view scope_id;
  std::int64_t revision = 0;
  std::int64_t size = 0;
  std::int64_t modified_unix_ms = 0;
  std::string_view content_hash;  // lower case
  std::int64_t pending_content_version = 0;
  std::int64_t applied_revision = 0;  // also the base revision
  std::int64_t base_content_version = 0;
  std::string_view base_content_fingerprint;
  RootTag root_tag{};
};
// The object, not replaced since, still holds exactly this link to the live
// file, which waits on its content change over the applied base, and the
// active generation carries the root tag.
std::expected<bool, StoreError> office_save_target_unchanged(StateStore& store, const RootKey& root_key,
                                                             const LocalObjectId& local_object_id,
                                                             const OfficeSaveTarget& target);

}  // namespace velmora::core
