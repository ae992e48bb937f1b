#pragma once

// Yes-or-no lookups of the store: roots and their collision scans, name
// reservations, the root's authority,
// the remote tree, plan reservation history and recovery registrations. Each
// answers from one EXISTS and writes nothing; a failing read is {load,
// sqlite}. (The item-owned collision key and the runtime state row are asked
// by the placeholder reservations, which own those questions.)

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "digest.h"
#include "item_state/identity.h"
#include "operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct NameSlot {
  std::string_view scope_id;
  std::string_view parent_identity;
  std::string_view collision_key;
  std::string_view selected_name;
};

// The local object holds exactly this name slot.
std::expected<bool, StoreError> local_object_reservation_exists(StateStore& store, const RootKey& root_key,
                                                                const NameSlot& slot,
                                                                const LocalObjectId& local_object_id);

// The item holds exactly this name slot.
std::expected<bool, StoreError> item_reservation_exists(StateStore& store, const RootKey& root_key,
                                                        const NameSlot& slot, std::string_view item_id);

// A new owner-scope folder the runtime does not know yet, whose parent is
// absent or not live: a parent a folder create may still go under.
std::expected<bool, StoreError> orphan_owner_folder_unmaterialised(StateStore& store, const RootKey& root_key,
                                                                   std::string_view scope_id,
                                                                   std::string_view item_id);

// A sealed, absent directory delete in the active generation for the
// folder's deletion at `sequence`, planned by `source_operation_id`, whose
// deleted event that task lists.
std::expected<bool, StoreError> sealed_absent_folder_delete_exists(StateStore& store, const RootKey& root_key,
                                                                   std::string_view source_operation_id,
                                                                   const LocalObjectId& local_object_id,
                                                                   std::int64_t sequence,
                                                                   std::int64_t authority_generation);

std::expected<bool, StoreError> sync_root_exists(StateStore& store, const RootKey& root_key);
// Some root other than this one is registered on Windows.
std::expected<bool, StoreError> other_root_has_windows_platform(StateStore& store, const RootKey& root_key);
// An authority state row or any recorded generation.
std::expected<bool, StoreError> root_authority_recorded(StateStore& store, const RootKey& root_key);
// These two read the root's own row: a missing root is a failure, not a no.
std::expected<bool, StoreError> collision_plan_pending(StateStore& store, const RootKey& root_key);
std::expected<bool, StoreError> collision_scan_active(StateStore& store, const RootKey& root_key);
// The active collision scan has at least one projected entry.
std::expected<bool, StoreError> active_collision_scan_has_projection(StateStore& store, const RootKey& root_key);

// Anything but this item holds the collision key under the parent.
std::expected<bool, StoreError> collision_key_reserved_by_other(StateStore& store, const RootKey& root_key,
                                                                std::string_view scope_id,
                                                                std::string_view parent_identity,
                                                                std::string_view collision_key,
                                                                std::string_view item_id);
// Some item holds exactly this name slot.
std::expected<bool, StoreError> item_name_reserved(StateStore& store, const RootKey& root_key, const NameSlot& slot);

// A reservation owned by this local object (matched by its id column alone)
// holds exactly this name slot.
std::expected<bool, StoreError> local_object_name_reserved(StateStore& store, const RootKey& root_key,
                                                           const NameSlot& slot, const LocalObjectId& local_object_id);

// The item holds this name and collision key under the parent the remote
// tree gives it now; `slot.parent_identity` is not consulted.
std::expected<bool, StoreError> item_reservation_under_tree_parent_exists(StateStore& store, const RootKey& root_key,
                                                                          const NameSlot& slot,
                                                                          std::string_view item_id);

// The item is live under `parent_item_id` in the tree and holds the name
// there, with the collision key of the stored placement text.
std::expected<bool, StoreError> live_item_reservation_under_parent_exists(StateStore& store, const RootKey& root_key,
                                                                          std::string_view item_id,
                                                                          std::string_view parent_item_id,
                                                                          std::string_view placement_json,
                                                                          std::string_view selected_name);

std::expected<bool, StoreError> authority_generation_exists(StateStore& store, const RootKey& root_key,
                                                            std::int64_t authority_generation);
std::expected<bool, StoreError> active_authority_generation_is(StateStore& store, const RootKey& root_key,
                                                               std::int64_t authority_generation);
// The active generation carries this tag under provider version 1.
std::expected<bool, StoreError> active_generation_has_root_tag(StateStore& store, const RootKey& root_key,
                                                               const RootTag& root_tag);

// The bytes an authority generation is bound to.
struct AuthorityBinding {
  std::span<const std::uint8_t> account_binding;
  std::span<const std::uint8_t> environment_binding;
  std::span<const std::uint8_t> root_directory_identity;
  RootTag root_tag{};
  std::int64_t provider_version = 0;
};
std::expected<bool, StoreError> active_generation_matches_binding(StateStore& store, const RootKey& root_key,
                                                                  const AuthorityBinding& binding);

std::expected<bool, StoreError> live_tree_item_exists(StateStore& store, const RootKey& root_key,
                                                      std::string_view scope_id, std::string_view item_id);
std::expected<bool, StoreError> platform_item_link_exists(StateStore& store, const RootKey& root_key,
                                                          std::string_view item_id);

// A new item the tree holds at revision 0 and the runtime has never applied;
// the file form also requires it to be live.
std::expected<bool, StoreError> unapplied_new_item_of_kind_exists(StateStore& store, const RootKey& root_key,
                                                                  std::string_view item_id, std::string_view kind);
std::expected<bool, StoreError> unapplied_new_file_exists(StateStore& store, const RootKey& root_key,
                                                          std::string_view item_id);
std::expected<bool, StoreError> scope_root_identity_recorded(StateStore& store, const RootKey& root_key,
                                                             std::string_view scope_id, std::string_view item_id);
// Placeholder present, no local mutation, no conflict.
std::expected<bool, StoreError> item_settled_present(StateStore& store, const RootKey& root_key,
                                                     std::string_view item_id);
std::expected<bool, StoreError> bootstrap_scope_exists(StateStore& store, const RootKey& root_key,
                                                       std::string_view scope_id);
// The object is present under this identity generation and has not changed
// since before `sequence`.
std::expected<bool, StoreError> object_present_before_sequence(StateStore& store, const RootKey& root_key,
                                                               const LocalObjectId& local_object_id,
                                                               std::int64_t sequence,
                                                               std::int64_t platform_identity_generation);

// The object's journal holds an entry above (or at or above) `sequence`.
std::expected<bool, StoreError> later_observation_exists(StateStore& store, const RootKey& root_key,
                                                         const LocalObjectId& local_object_id, std::int64_t sequence);
std::expected<bool, StoreError> observation_at_or_after_sequence_exists(StateStore& store, const RootKey& root_key,
                                                                        const LocalObjectId& local_object_id,
                                                                        std::int64_t sequence);
// Any local object of the root, whatever its lifecycle, has the key.
std::expected<bool, StoreError> object_with_platform_key_exists(StateStore& store, const RootKey& root_key,
                                                                const PlatformKey& platform_key);
// A present object with the key that is linked to no item.
std::expected<bool, StoreError> unlinked_present_object_at_platform_key(StateStore& store, const RootKey& root_key,
                                                                        const PlatformKey& platform_key);

std::expected<bool, StoreError> reservation_binding_recorded(StateStore& store, const RootKey& root_key,
                                                             const Digest32& reservation_binding_digest);
std::expected<bool, StoreError> operation_reservation_binding_recorded(StateStore& store, const RootKey& root_key,
                                                                       std::string_view operation_id,
                                                                       const Digest32& reservation_binding_digest);
// The root has no scope at all, and the digest is in its history.
std::expected<bool, StoreError> scopeless_root_has_reservation_binding(StateStore& store, const RootKey& root_key,
                                                                       const Digest32& reservation_binding_digest);

// A registration of another generation, of a marker version other than 2,
// or neither pending nor active.
std::expected<bool, StoreError> stale_recovery_registration_exists(StateStore& store, const RootKey& root_key,
                                                                   std::int64_t authority_generation);

// The item waits on a content change of exactly these revisions and
// fingerprints, the live tree row agrees with it, and the active generation
// carries `root_tag`.
struct PendingContentFacts {
  std::string_view scope_id;
  std::int64_t pending_revision = 0;
  std::int64_t pending_content_version = 0;
  std::string_view pending_content_fingerprint;
  std::int64_t applied_revision = 0;
  std::int64_t base_content_version = 0;
  std::string_view base_content_fingerprint;
  std::int64_t size = 0;
  std::int64_t modified_unix_ms = 0;
  RootTag root_tag{};
};
std::expected<bool, StoreError> pending_content_matches_tree(StateStore& store, const RootKey& root_key,
                                                             std::string_view item_id,
                                                             const PendingContentFacts& facts);

// Some live descendant of the folder, at most `depth_bound` levels down (1:
// the children), is linked to an object whose namespace plan was handed to a
// mutation whose move has not echoed yet. Tombstoned subtrees are not walked.
std::expected<bool, StoreError> descendant_move_echo_pending(StateStore& store, const RootKey& root_key,
                                                             std::string_view folder_item_id,
                                                             std::int64_t depth_bound);

// The object is the new object of a replacement lane.
std::expected<bool, StoreError> replacement_lane_into_object_exists(StateStore& store, const RootKey& root_key,
                                                                    const LocalObjectId& local_object_id);

std::expected<bool, StoreError> planned_observed_delete_exists(StateStore& store, const RootKey& root_key,
                                                               const LocalObjectId& local_object_id,
                                                               std::string_view source_operation_id,
                                                               const Digest32& absence_digest,
                                                               const Digest32& membership_digest);

// Where a plan keeps its tasks: a bounded final projection in its own table.
enum class PlanTaskTable : std::uint8_t { tasks, final_plan_tasks };
std::expected<bool, StoreError> non_placeholder_plan_task_exists(StateStore& store, const RootKey& root_key,
                                                                 PlanTaskTable table, std::string_view task_id);

}  // namespace velmora::core
