#include "store/remote_apply/phase_advance.h"

#include <limits>

#include "store/local_conflict_store/remote_tombstone_task.h"
#include "model/operation/identifier.h"
#include "store/operation_store/operation_task_match.h"
#include "store/remote_apply/settlement.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

// ?1 new phase, ?2 root, ?3 operation, ?4 required phase, ?5 1 for the
// acknowledgement step, ?6 the tombstone allowance.
//
// Every fence sits in this one statement so nothing can move between the
// check and the write. The claim raised the link one generation above the
// item's own, so a non-dehydrate apply expects the state one below the
// checkpoint's epoch. The acknowledgement step accepts a newer remote
// revision: the effect is already on disk, and the newer revision is applied
// by a later operation. The earlier steps accept one only under this
// operation's metadata-only conflict. A removal may go on with the item gone
// from the tree only when its tombstone task was proven current.
constexpr std::string_view advance_sql =
    "UPDATE remote_apply_checkpoints AS checkpoint SET phase=?1"
    " WHERE checkpoint.root_key=?2 AND checkpoint.operation_id=?3 AND checkpoint.phase=?4"
    " AND checkpoint.terminal_disposition IS NULL"
    " AND EXISTS(SELECT 1 FROM item_runtime_states AS state"
    " JOIN platform_item_links AS link ON link.root_key=state.root_key AND link.item_id=state.item_id"
    " AND link.scope_id=state.scope_id"
    " LEFT JOIN sync_tree_items AS tree ON tree.root_key=state.root_key AND tree.item_id=state.item_id"
    " AND tree.scope_id=state.scope_id"
    " JOIN operation_attempts AS attempt ON attempt.root_key=checkpoint.root_key"
    " AND attempt.operation_id=checkpoint.operation_id AND attempt.attempt_number=checkpoint.attempt_number"
    " WHERE state.root_key=checkpoint.root_key AND state.item_id=checkpoint.item_id"
    // Conflict posture: clean, a detached preserved copy, or this
    // operation's own metadata-only conflict with every linked local object
    // present and clean.
    " AND ((state.local_mutation_state='clean' AND state.conflict_state='none')"
    " OR (state.local_mutation_state<>'clean' AND state.conflict_state='applying_remote_original'"
    " AND EXISTS(SELECT 1 FROM conflict_records AS conflict JOIN conflict_generations AS generation"
    " ON generation.root_key=conflict.root_key AND generation.conflict_id=conflict.conflict_id"
    " AND generation.generation=conflict.active_tail_generation"
    " WHERE conflict.root_key=checkpoint.root_key AND conflict.item_id=checkpoint.item_id"
    " AND conflict.apply_operation_id=checkpoint.operation_id AND conflict.conflict_state='applying_remote_original'"
    " AND conflict.pending_revision=checkpoint.revision AND conflict.frozen_local_sequence=state.local_change_sequence"
    " AND generation.verified_platform_identity IS NOT NULL AND generation.verified_complete_fingerprint IS NOT NULL"
    " AND generation.detached_from_original=1))"
    " OR (state.conflict_state='applying_remote_original'"
    " AND EXISTS(SELECT 1 FROM conflict_records AS conflict"
    " WHERE conflict.root_key=checkpoint.root_key AND conflict.item_id=checkpoint.item_id"
    " AND conflict.apply_operation_id=checkpoint.operation_id AND conflict.conflict_kind='metadata_only'"
    " AND conflict.conflict_state='applying_remote_original' AND conflict.pending_revision>=checkpoint.revision"
    " AND conflict.pending_revision=state.pending_revision"
    // A clean item carries no local change sequence, and neither does its
    // frozen conflict: both NULL is a match.
    " AND conflict.frozen_local_sequence IS state.local_change_sequence"
    " AND conflict.preservation_operation_id IS NULL AND conflict.upload_operation_id IS NULL"
    " AND conflict.selected_conflict_placement_json IS NULL"
    " AND NOT EXISTS(SELECT 1 FROM conflict_generations AS generation WHERE generation.root_key=conflict.root_key"
    " AND generation.conflict_id=conflict.conflict_id))"
    " AND NOT EXISTS(SELECT 1 FROM local_objects AS object WHERE object.root_key=checkpoint.root_key"
    " AND object.linked_item_id=checkpoint.item_id AND object.platform_key=link.platform_local_identity"
    " AND object.lifecycle<>'replaced' AND (object.lifecycle<>'present' OR object.dirty_state<>'clean'))))"
    " AND state.content_presence=checkpoint.expected_prior_presence"
    " AND link.link_token=checkpoint.link_token AND link.identity_generation=checkpoint.identity_generation"
    " AND link.link_state='present'"
    " AND attempt.state='running'"
    " AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS proposal JOIN local_objects AS source"
    " ON source.root_key=proposal.root_key AND source.local_object_id=proposal.local_object_id"
    " WHERE proposal.root_key=checkpoint.root_key AND source.linked_item_id=checkpoint.item_id"
    " AND proposal.decision_state IN ('pending','accepted') AND proposal.completion_state='pending'"
    " AND proposal.proposal_kind='rename')"
    " AND ((checkpoint.effect='dehydrate_residency' AND state.applied_revision=checkpoint.revision"
    " AND state.platform_identity_generation=checkpoint.identity_generation"
    " AND state.content_presence<>'online_only')"
    " OR (checkpoint.effect<>'dehydrate_residency' AND state.pending_remote_action<>'none'"
    " AND state.platform_identity_generation=checkpoint.identity_generation-1"
    " AND ((?5=0 AND ((state.pending_revision=checkpoint.revision AND tree.revision=checkpoint.revision)"
    " OR (state.pending_revision>checkpoint.revision AND tree.revision=state.pending_revision"
    " AND EXISTS(SELECT 1 FROM conflict_records AS conflict WHERE conflict.root_key=checkpoint.root_key"
    " AND conflict.item_id=checkpoint.item_id AND conflict.apply_operation_id=checkpoint.operation_id"
    " AND conflict.conflict_kind='metadata_only' AND conflict.conflict_state='applying_remote_original'"
    " AND conflict.pending_revision=state.pending_revision))))"
    " OR (?5=1 AND state.pending_revision>=checkpoint.revision AND tree.revision=state.pending_revision)"
    " OR (?6=1 AND checkpoint.effect='remove_same_link' AND state.pending_revision=checkpoint.revision"
    " AND tree.item_id IS NULL)))))";

}  // namespace

std::optional<RemoteApplyPhaseTransition> remote_apply_phase_transition(RemoteApplyPhaseStep step) noexcept {
  switch (step) {
    case RemoteApplyPhaseStep::cache_committed:
      return RemoteApplyPhaseTransition{RemoteApplyPhase::running_lease, RemoteApplyPhase::cache_committed};
    case RemoteApplyPhaseStep::handle_inspected:
      return RemoteApplyPhaseTransition{RemoteApplyPhase::cache_committed, RemoteApplyPhase::handle_inspected};
    case RemoteApplyPhaseStep::effect_started:
      return RemoteApplyPhaseTransition{RemoteApplyPhase::handle_inspected, RemoteApplyPhase::effect_started};
    case RemoteApplyPhaseStep::platform_acknowledged:
      return RemoteApplyPhaseTransition{RemoteApplyPhase::effect_started, RemoteApplyPhase::platform_acknowledged};
  }
  return std::nullopt;
}

std::expected<void, StoreError> advance_remote_apply_phase(StateStore& store, const RootKey& root_key,
                                                           const OperationId& operation_id, RemoteApplyPhaseStep step) {
  const auto transition = remote_apply_phase_transition(step);
  if (!transition) return std::unexpected(StoreError::invalid_input("unknown remote-apply phase step"));

  auto checkpoint = load_remote_apply_checkpoint(store, root_key, operation_id);
  if (!checkpoint) return std::unexpected(checkpoint.error());

  // Without a checkpoint the UPDATE below matches nothing and the call is
  // refused there, like every other missed fence.
  bool tombstone_allowed = false;
  if (*checkpoint && (*checkpoint)->effect == RemoteApplyEffect::remove_same_link) {
    const RemoteApplyCheckpointRecord& record = **checkpoint;
    if (record.revision > sql::max_integer)
      return std::unexpected(StoreError::invalid_stored_data("checkpoint revision out of range"));
    const auto revision = static_cast<std::int64_t>(record.revision);
    auto matching = find_matching_operation_task(store, root_key, record.item_id, operation_id, revision);
    if (!matching) return std::unexpected(matching.error());
    if (*matching) {
      auto eligible =
          load_eligible_remote_tombstone_task(store, root_key, record.item_id, operation_id, revision);
      if (!eligible) return std::unexpected(eligible.error());
      // The planned removal is still current but its tombstone no longer
      // is: going on would remove a file the remote side may want back.
      if (!*eligible) return std::unexpected(StoreError::invalid_input("remote tombstone no longer eligible"));
      tombstone_allowed = true;
    }
  }

  const bool acknowledging = step == RemoteApplyPhaseStep::platform_acknowledged;
  auto changed = store.connection().execute(
      advance_sql, {word(transition->to), root_key.view(), operation_id.view(), word(transition->from), acknowledging,
                    tombstone_allowed});
  if (!changed) return std::unexpected(store_db_failure(StoreOperation::write, changed.error()));
  if (*changed != 1) return std::unexpected(StoreError::invalid_input("remote-apply checkpoint fences no longer hold"));
  return {};
}

}  // namespace velmora::core
