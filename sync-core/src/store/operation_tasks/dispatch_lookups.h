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

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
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


// Lookups over work still open on a root. Answered elsewhere: unsettled work
// of a root (`root_has_unsettled_attempts`), an open remote-apply checkpoint
// and an irregular remote-apply retry (the dehydration claim and the retry
// wake-up ask them), a mutation receipt and untouched failed attempts (the
// journal's failure recording), a committed range checkpoint
// (`committed_range_checkpoint_exists`) and resident content
// (`runtime_content_matches`).

// An "apply_remote_tombstone" task whose first affected item waits on a
// tombstone at the task's expected revision.
std::expected<bool, StoreError> tombstone_apply_task_pending(StateStore& store, const RootKey& root_key);

// The apply operation of the conflict the preservation's checkpoint names
// still has its attempt 0 pending.
std::expected<bool, StoreError> conflict_apply_attempt_pending(StateStore& store, const RootKey& root_key,
                                                               std::string_view preservation_operation_id);

// A live item of a scope that is not a reader's, under a live folder of its
// scope, without a runtime state.
std::expected<bool, StoreError> live_item_without_runtime_state_exists(StateStore& store, const RootKey& root_key);

// The item's replacement bind obligation for the update is blocked, its link
// still carries the old key and the dirty new object the new one.
std::expected<bool, StoreError> blocked_bind_obligation_ready(StateStore& store, const RootKey& root_key,
                                                              std::string_view item_id,
                                                              std::string_view file_update_operation_id);

std::expected<bool, StoreError> callback_proposal_exists(StateStore& store, const RootKey& root_key,
                                                         const Digest32& callback_correlation_hash);

// Another present object of the scope sits under this stable parent with
// this collision key.
struct PlacementSlot {
  std::string_view linked_scope_id;
  std::string_view stable_parent_kind;
  std::string_view stable_parent_platform_key;  // lower-case hex, as placements store it
  std::string_view collision_key;
};
std::expected<bool, StoreError> placement_sibling_exists(StateStore& store, const RootKey& root_key,
                                                         const PlacementSlot& slot,
                                                         const LocalObjectId& other_than);

// The present object with this key and generation has moved past `sequence`,
// its head entry is its last event, still open and unplanned, observed with
// exactly its current facts, and `authority_generation` is the active one.
std::expected<bool, StoreError> current_unplanned_observation_after_sequence(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id,
    const PlatformKey& platform_key, std::int64_t platform_identity_generation, std::int64_t sequence,
    std::int64_t authority_generation);

// The entry is planned to a content update drafted under the active
// generation whose attempt 0 nobody has touched.
std::expected<bool, StoreError> planned_update_content_untouched(StateStore& store, const RootKey& root_key,
                                                                 std::string_view event_id,
                                                                 const LocalObjectId& local_object_id,
                                                                 std::int64_t sequence);

// The facts of a stable content snapshot and the bind-existing placeholder
// task that must carry them.
struct ResidentBindFacts {
  std::string_view operation_id;  // also the task's idempotency key
  LocalObjectId local_object_id{};
  std::int64_t sequence = 0;
  PlatformKey platform_key{};
  std::int64_t platform_identity_generation = 0;
  std::int64_t size = 0;
  std::span<const std::uint8_t> md5;
  std::int64_t creation_evidence = 0;
  std::int64_t modified_100ns = 0;
  std::span<const std::uint8_t> journal_id;
  std::int64_t observed_usn = 0;
  std::int64_t expected_revision = 0;
  std::string_view parent_operation_id;
};
std::expected<bool, StoreError> bind_existing_resident_snapshot_matches(StateStore& store, const RootKey& root_key,
                                                                        const ResidentBindFacts& facts);

// The operation's echo expectation is at `sequence` and expects a revision
// below its item's in the tree. No expectation, or its item not in the tree,
// is a failure; so is a matching sequence without an expected revision.
std::expected<bool, StoreError> echo_sequence_matches_before_tree_revision(StateStore& store,
                                                                           const RootKey& root_key,
                                                                           std::string_view operation_id,
                                                                           std::int64_t sequence);

// The recovery's attention row asks for review; no row is a failure.
std::expected<bool, StoreError> recovery_needs_review(StateStore& store, std::string_view recovery_id);
std::expected<bool, StoreError> visible_durable_recovery_exists(StateStore& store, const RootKey& root_key);
std::expected<bool, StoreError> local_conflict_source_exists(StateStore& store, const RootKey& root_key);
// A local conflict source of the generation this operation preserves.
std::expected<bool, StoreError> preservation_source_recorded(StateStore& store, const RootKey& root_key,
                                                             std::string_view preservation_operation_id);

// Over every root: a seal without a delete proposal of a folder, or a
// folder's delete proposal without a seal.
std::expected<bool, StoreError> directory_delete_seals_inconsistent(StateStore& store);
// An accepted seal of the root's active generation.
std::expected<bool, StoreError> accepted_directory_delete_seal_exists(StateStore& store, const RootKey& root_key);

}  // namespace velmora::core
