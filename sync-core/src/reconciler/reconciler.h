#pragma once

// The reconciler of one sync run, as far as the store needs it: it owns the
// run's open store and the in-memory state that the store entry points fence
// or remember, and offers those entry points as its methods. The reconciler
// core adds its plan, bootstrap and scan bookkeeping to the same type.
//
// A reconciler is used by one thread at a time; only the store's change
// counter is shared with other threads.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "model/conflict/writer_fence.h"
#include "model/digest.h"
#include "store/observed_delete_store/directory_delete_member_facts.h"
#include "store/observed_delete_store/directory_delete_seal.h"
#include "model/operation/identifier.h"
#include "model/operation/remote_item_record.h"
#include "store/operation_store/activity_store/platform_link_facts.h"
#include "store/operation_store/journal_attempts.h"
#include "store/operation_store/journal_task.h"
#include "store/operation_store/journal_upload_claims.h"
#include "reconciler/inflight_attempts.h"
#include "reconciler/native_echo_claims.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/echo/pending_proposals.h"
#include "store/forms/proposal_reference.h"
#include "store/forms/scan_state.h"
#include "store/hydration/demand.h"
#include "store/local_objects/local_observation_batch.h"
#include "store/local_objects/replaced_file_successor.h"
#include "store/observations/bind_deferral.h"
#include "store/observations/proposal_acceptance.h"
#include "store/observations/proposal_cancellation.h"
#include "store/observations/proposal_completion_record.h"
#include "store/observations/scan_delete_completions.h"
#include "store/placeholders/effect_authorization.h"
#include "store/placeholders/replacement_bind.h"
#include "store/operation_tasks/file_update_preflight.h"
#include "store/remote_apply/interrupted.h"
#include "store/remote_tree/item_placeholder_facts.h"
#include "store/roots/collision_plan.h"
#include "store/roots/collision_scan_activation.h"
#include "store/roots/preoperation_proposal.h"
// The staging, bootstrap, scan, delete and proposal forwarders below.
#include "store/observed_delete_store/observed_delete_capture.h"
#include "store/observed_delete_store/sealed_members.h"
#include "model/scan/scan_entry.h"
#include "store/conflicts/local_scan_batch_commit.h"
#include "store/local_objects/proposal_completion.h"
#include "store/local_objects/replacement_bind_block.h"
#include "store/observations/scan_delete_completions.h"
#include "store/remote_tree/local_only_effects_commit.h"
#include "store/remote_tree/root_state.h"
#include "store/remote_tree/subtree_staging.h"
#include "store/reservations/bootstrap_plan_writes.h"
#include "store/reservations/current_plan_task.h"

namespace velmora::core {

struct NativeEchoAckClaim {
  std::string root_key;
  std::string operation_id;
  std::uint64_t ticket = 0;
  StoreInstanceId store_instance_id{};
};

struct NativeEffectClaim {
  NativeEchoAckCandidate candidate;
  std::string root_key;
  std::uint64_t ticket = 0;
  StoreInstanceId store_instance_id{};
  bool prior_uncertain = false;  // the flag before this claim set it
};

enum class NativeEffectOutcome : std::uint8_t {
  not_applied = 0,   // the flag goes back to what it was
  blocked = 1,       // as not applied, and the acknowledgement is given up
  uncertain = 2,     // the flag stays set
  acknowledged = 3,  // the platform marked the placeholder in sync at the USN
};

// An office editor's rename recorded as a hand-off of a running refresh:
// the callback as asked, the proposal and the hand-off it was tied to.
struct RecordedOfficeHandoffProposal {
  PreoperationProposalRequest request;
  RecordedPreoperationProposal recorded;
  OfficeHandoff handoff;
};

// The root, fence and instance for which local-only work is offered; with a
// scope set only that work passes, and effect turns must name it.
struct PreservationWorkScope {
  RootKey root_key;
  WriterFence fence;
  std::array<std::uint8_t, 32> instance_token{};

  friend bool operator==(const PreservationWorkScope&, const PreservationWorkScope&) = default;
};

// The local-only turn the reconciler handed out for one plan of a root: the
// key it was issued under, so a later step can issue it again and compare.
struct CachedLocalOnlyTurn {
  RootKey root_key;
  Digest32 plan_identity{};
  std::array<std::uint8_t, 32> turn_key{};
};

// Where the reconciler's walk of a subtree manifest stands between staging
// requests: 64 opaque bytes of the manifest reader and its state byte.
struct ManifestStageCursor {
  static constexpr std::uint8_t empty_state = 2;
  std::array<std::uint8_t, 64> bytes{};
  std::uint8_t state = empty_state;

  friend bool operator==(const ManifestStageCursor&, const ManifestStageCursor&) = default;
};

// One staging request of a subtree manifest with the cursor reached by it.
struct SubtreeManifestStageRequest {
  ManifestStageCursor cursor;
  SubtreeStageFence fence;
  SubtreeStageRequest request;
};

// A completed bootstrap: its generation and announced task count, and the
// change-feed cursor it was taken at, to resume from.
struct CompletedBootstrap {
  std::int64_t generation = 0;
  std::int64_t task_count = 0;
  std::string cursor;
  std::int64_t now_unix_ms = 0;
};

class Reconciler {
 public:
  // Draws a fresh store instance id from the store's random source, so
  // claims and hydrate_range names of an earlier opening never match this
  // one. A failing random source is the unavailable failure.
  static std::expected<Reconciler, StoreError> open(StateStore store);

  // An all-zero instance token never gets a local-only effect turn.
  Reconciler(StateStore store, const StoreInstanceId& store_instance_id,
             const std::array<std::uint8_t, 32>& instance_token);
  Reconciler(Reconciler&&) noexcept = default;
  Reconciler& operator=(Reconciler&&) noexcept = default;

  StateStore& store() noexcept { return store_; }
  const StoreInstanceId& store_instance_id() const noexcept { return store_instance_id_; }
  // The local objects whose same-content settlement this run has claimed;
  // the handles it issues share it.
  const std::shared_ptr<SameContentClaimRegistry>& held_objects() const noexcept { return held_objects_; }

  // ---- Scan state and the scan cache ----

  // Remembers the announced scan; any change of it (appearing, vanishing or
  // a different scan) discards the scan cache first.
  void note_scan_state(const std::optional<ScanState>& state);
  const std::optional<ScanState>& scan_state() const noexcept { return scan_state_; }
  // Drops the cached scan keys and entries; the epoch says how often. Also
  // advances the work epoch, so every local-only turn and selection made
  // before stops matching.
  void discard_scan_cache() noexcept;
  std::uint64_t scan_cache_epoch() const noexcept { return scan_cache_epoch_; }

  // ---- Local-only work: epoch, writer fence, scope ----

  // Drawn when the reconciler is opened; every local-only turn names it.
  const std::array<std::uint8_t, 32>& instance_token() const noexcept { return instance_token_; }
  // Local-only work is offered only while this is not 0; once it wraps to 0
  // it stays there.
  std::uint64_t work_epoch() const noexcept { return work_epoch_; }
  // Set by the root configuration once it succeeded; never changes after.
  void set_configured_root(const RootKey& root_key);
  const std::optional<RootKey>& configured_root() const noexcept { return configured_root_; }
  // The exact current writer fence of the configured root, while the
  // reconciler holds one.
  void set_writer_fence(const std::optional<WriterFence>& fence) { writer_fence_ = fence; }
  const std::optional<WriterFence>& writer_fence() const noexcept { return writer_fence_; }
  // A scope that differs from the current one (or appears, or goes)
  // discards the scan and work caches first; an equal one changes nothing.
  void set_preservation_work_scope(const std::optional<PreservationWorkScope>& scope);
  const std::optional<PreservationWorkScope>& preservation_work_scope() const noexcept { return work_scope_; }
  // The identity of the plan the reconciler currently works on, and the
  // local-only turn it cached for a plan.
  void set_current_plan_identity(const std::optional<Digest32>& identity) { current_plan_identity_ = identity; }
  const std::optional<Digest32>& current_plan_identity() const noexcept { return current_plan_identity_; }
  void cache_local_only_turn(const std::optional<CachedLocalOnlyTurn>& turn) { local_only_turn_ = turn; }
  const std::optional<CachedLocalOnlyTurn>& cached_local_only_turn() const noexcept { return local_only_turn_; }

  // ---- Native echo acknowledgement claims ----

  // Each claim carries a ticket and this opening's instance id, so a claim
  // replaced by a newer one, or made before the store was opened again, is
  // refused by its confirmation or settlement.
  std::expected<std::optional<NativeEchoAckClaim>, StoreError> claim_native_echo_ack(
      const RootKey& root_key, const NativeEchoAckCandidate& candidate);
  std::expected<bool, StoreError> confirm_native_echo_ack(const NativeEchoAckClaim& claim);
  // The root's confirmed acknowledgements whose candidate still holds; the
  // root's claims whose candidate no longer holds are dropped.
  std::expected<std::vector<std::string>, StoreError> list_ready_native_echo_acks(const RootKey& root_key);
  // Durably marks the acknowledgement's native effects uncertain before the
  // acknowledger touches the platform.
  std::expected<std::optional<NativeEffectClaim>, StoreError> claim_native_effect(
      const RootKey& root_key, const NativeEchoAckCandidate& candidate);
  // `usn` is read for `acknowledged` only.
  std::expected<bool, StoreError> settle_native_effect(const NativeEffectClaim& claim, NativeEffectOutcome outcome,
                                                       std::int64_t usn);

  NativeEchoAckClaimTable& native_echo_ack_claims() noexcept { return ack_claims_; }
  const NativeEffectClaimTable& native_effect_claims() const noexcept { return effect_claims_; }
  // Drops every acknowledgement claim and, when there were any, announces
  // one state change, so the acknowledger's next pass starts over.
  void notify_state_changed() noexcept;

  // ---- Attempts in flight ----

  ReconcilerInFlightMap& in_flight_attempts() noexcept { return in_flight_attempts_; }
  const ReconcilerInFlightMap& in_flight_attempts() const noexcept { return in_flight_attempts_; }

  // ---- Store entry points ----

  std::expected<void, StoreError> register_root_key(const RootKey& root_key);
  // Drops the root's subtree stages that were never accepted, with their
  // staged rows.
  std::expected<void, StoreError> discard_unaccepted_subtree_stages(const RootKey& root_key);
  std::expected<std::optional<CurrentPlanTask>, StoreError> read_current_plan_task(
      const RootKey& root_key, std::uint64_t generation, const std::optional<PlanTaskCursor>& cursor);
  std::expected<bool, StoreError> root_has_unsettled_attempts(const RootKey& root_key);
  // Rows changed through this connection since it was opened.
  std::expected<std::uint64_t, StoreError> store_change_total(const RootKey& root_key);
  std::expected<void, StoreError> clear_bootstrap_rows(const RootKey& root_key);
  std::expected<void, StoreError> reset_bootstrap_staging(const RootKey& root_key);
  std::expected<void, StoreError> clear_staged_collision_scan(const RootKey& root_key);
  // Runs the root's pending collision plan to its end under the remembered
  // scan, after emptying the targeted conflict witnesses; none when no plan
  // is pending.
  std::expected<std::optional<CollisionPlanSummary>, StoreError> finish_collision_plan(const RootKey& root_key);
  // Resolves an upload's echo request in one immediate transaction; work
  // still pending on the object reaches the pipeline as a failed
  // precondition.
  std::expected<UploadPreflightResolution, StoreCheckFailure> resolve_upload_echo(
      const RootKey& root_key, const UploadPreflightRequest& request, const UploadPreflightEvidence& evidence);
  // True when the token's authorization was still current and is now gone,
  // with its names released and its running attempts interrupted.
  std::expected<bool, StoreError> revoke_placeholder_effect_authorization(const RootKey& root_key,
                                                                          const PlaceholderAuthorizationToken& token);
  // Any failure of the listing is reported as a failed write without a code.
  std::expected<std::vector<OpenRemoteApplyCheckpoint>, StoreError> list_open_remote_apply_checkpoints(
      const RootKey& root_key, std::size_t limit);
  std::expected<ProposalCancellationOutcome, StoreError> cancel_preoperation_proposal(
      const RootKey& root_key, std::uint64_t authority_generation, const std::string& proposal_id,
      const std::array<std::uint8_t, 32>& callback_correlation_hash);
  // Accepts an office editor's rename, handing a running refresh of the file
  // over to the editor when the request carries no origin.
  std::expected<ProposalReference, StoreError> accept_preoperation_proposal(
      const RootKey& root_key, std::uint64_t authority_generation, const ProposalAcceptanceRequest& request,
      const CallbackFileFacts& facts, const std::array<std::uint8_t, 32>& callback_correlation_hash,
      std::int64_t now_unix_ms);
  // The first page of the root's accepted renames and moves awaiting their
  // outcome without an operation.
  std::expected<std::vector<PendingProposalRow>, StoreError> list_pending_proposals(const RootKey& root_key,
                                                                                    std::size_t limit);
  std::expected<std::vector<PendingProposalRow>, StoreError> list_pending_preoperation_proposals(
      const RootKey& root_key, std::int64_t after_rowid, std::size_t limit, PendingProposalKinds kinds);
  // Dispatch leases, each for a root `sync_roots` holds (else the root's
  // failure, before anything else is read). A user upload's next attempt,
  // or none when the operation is no user upload or may not start now.
  std::expected<std::optional<LeasedOperation>, StoreError> lease_upload_dispatch(std::string_view root_key,
                                                                                 const OperationId& operation_id,
                                                                                 std::int64_t now_unix_ms);
  // The same for a rename or move handed off from a local plan whose echo
  // is still untouched.
  std::expected<std::optional<LeasedOperation>, StoreError> lease_handoff_mutation_dispatch(
      std::string_view root_key, const OperationId& operation_id, std::int64_t now_unix_ms);
  // The upload pipeline's claim: a new lease, the lease still running, an
  // upload that waits for its echo, or the ordinary claim for a new file.
  std::expected<UploadClaimOutcome, StoreError> lease_upload_operation(std::string_view root_key,
                                                                       const OperationId& operation_id,
                                                                       std::int64_t now_unix_ms);
  // Restarts the upload whose echo waits on this new snapshot of its file:
  // the next attempt runs under a fresh lease. None when the snapshot
  // restarts no upload or the restart is not due yet.
  std::expected<std::optional<LeasedOperation>, StoreError> start_snapshot_echo_attempt(
      std::string_view root_key, const StableSnapshotFacts& snapshot, std::int64_t now_unix_ms);
  // Whether downloads of the root, or of one item, are parked behind the
  // download traffic block; the root's answer as a byte (1 blocked, 0 not).
  std::expected<std::uint8_t, StoreError> root_has_download_traffic_block(std::string_view root_key);
  std::expected<bool, StoreError> item_has_download_traffic_block(std::string_view root_key,
                                                                  std::string_view item_id);
  // Cancels the queued or running attempt of a hydration whose platform
  // callback was lost; the number of attempts it changed.
  std::expected<std::int64_t, StoreError> cancel_lost_callback_operation(std::string_view root_key,
                                                                         const OperationId& operation_id,
                                                                         std::int64_t finished_unix_ms);
  // Records a platform's rename, move or delete callback as an accepted
  // proposal, refusing a delete at or above an object this run holds.
  std::expected<RecordedPreoperationProposal, ProposalFailure> record_preoperation_proposal(
      const RootKey& root_key, std::int64_t authority_generation, const PreoperationProposalRequest& request);
  // The office editor's form: the proposal recorded together with its
  // hand-off of the file's running refresh, or the refusal (5 when no
  // refresh runs).
  std::expected<std::optional<RecordedOfficeHandoffProposal>, ProposalFailure>
  record_preoperation_proposal_with_request(const RootKey& root_key, std::int64_t authority_generation,
                                            const PreoperationProposalRequest& request);
  std::expected<bool, StoreError> defer_bind_for_file_in_use(const RootKey& root_key, const BindAttempt& attempt);
  // The seal of the referenced delete proposal while it stands.
  std::expected<std::optional<DirectoryDeleteSeal>, StoreError> read_directory_delete_seal(
      const RootKey& root_key, const ProposalReference& reference);
  std::expected<std::optional<ItemPlaceholderFacts>, StoreError> read_item_placeholder_facts(
      const RootKey& root_key, std::string_view item_id);
  // Whether a folder delete of the root's active generation is sealed and
  // accepted, holding back work below it.
  std::expected<bool, StoreError> has_current_directory_delete_seal(const RootKey& root_key);
  // Cancels the root's original-file releases begun without authorization
  // to touch the platform (a batch at a time); the number cancelled.
  std::expected<std::int64_t, StoreError> cancel_unauthorized_retirement_releases(const RootKey& root_key);
  // Whether the remote record echoes one held-back namespace hand-off of
  // this client. A check that cannot answer is reported as invalid stored
  // data met while loading, its cause kept in the detail.
  std::expected<bool, StoreError> check_echo_handoff_for_record(const RootKey& root_key,
                                                                const RemoteItemRecord& record);
  // For a root `sync_roots` holds; otherwise the root's failure.
  std::expected<std::optional<LinkedFileFacts>, StoreError> read_platform_link_facts(const RootKey& root_key,
                                                                                      std::string_view item_id);
  // None when there is nothing to bind now; the attempt is counted.
  std::expected<std::optional<ReplacementBindRequest>, StoreError> prepare_replacement_bind(const RootKey& root_key,
                                                                                           std::string_view item_id);
  // `observed_usn` is the new file's USN after the platform bound it.
  std::expected<bool, StoreError> complete_replacement_bind(const RootKey& root_key,
                                                            const ReplacementBindRequest& request,
                                                            std::int64_t observed_usn);
  // Whether the upload must wait for earlier uploads of its save that this
  // run still holds in flight (`in_flight`) to be echoed and parked.
  std::expected<bool, StoreError> newer_save_predecessors_pending(const RootKey& root_key,
                                                                  const OperationId& upload_operation_id,
                                                                  std::span<const OperationId> in_flight);
  std::expected<void, StoreError> verify_scan_terminal_facts(const RootKey& root_key,
                                                             const std::optional<ScanTerminalFacts>& facts,
                                                             ScanPlatform platform);
  // Under the remembered scan state, which a local conflict's child
  // operations must belong to.
  std::expected<std::optional<PlaceholderEffectBatch>, StoreError> authorize_placeholder_effects(
      const RootKey& root_key, std::span<const OperationId> operation_ids, std::uint64_t plan_generation,
      std::uint64_t provider_generation, std::int64_t now_unix_ms, const PlaceholderAuthorizationToken& token);

  // ---- Store entry points: collision scans, staged subtrees, replaced
  // files, completions, observation batches and the journal's tasks ----

  // Makes a completed bounded scan the root's active collision scan and runs
  // its plan, under the remembered scan state.
  std::expected<CollisionScanOutcome, StoreError> commit_collision_scan(const RootKey& root_key,
                                                                        const CompletedCollisionScan& scan, bool macos,
                                                                        std::int64_t generation);
  // Whether a row of the root's accepted subtree stages could be applied now.
  std::expected<bool, StoreError> walk_accepted_subtree(const RootKey& root_key);
  // The successor of the replaced file's own lane only, or any successor
  // within 16 lanes.
  std::expected<std::vector<ReplacedFileSuccessor>, StoreError> resolve_direct_successor(
      const RootKey& root_key, const ReplacedFileSuccessorQuery& query);
  std::expected<std::vector<ReplacedFileSuccessor>, StoreError> resolve_any_successor(
      const RootKey& root_key, const ReplacedFileSuccessorQuery& query);
  std::expected<ScanDeleteCompletions, StoreError> commit_scan_delete_completions(const RootKey& root_key,
                                                                                 const ScanDeleteFacts& scan);
  std::expected<ProposalCompletionOutcome, StoreError> record_proposal_completion(
      const RootKey& root_key, const ProposalReference& reference, const ProposalCompletionRecord& record);
  // A delete proposal is not applicable here: answered so without touching
  // the store, the record dropped.
  std::expected<ProposalCompletionOutcome, StoreError> record_rename_move_completion(
      const RootKey& root_key, const ProposalReference& reference, ProposalCompletionRecord record);
  std::expected<std::optional<DirectoryDeleteMemberFacts>, StoreError> read_directory_delete_member_facts(
      const RootKey& root_key, std::string_view proposal_id, std::string_view member_facts_json);
  std::expected<LocalObservationBatchSummary, StoreError> commit_local_observation_batch(
      const RootKey& root_key, std::span<const LocalObservation> batch);
  // Each for a root `sync_roots` holds (else the root's failure, before
  // anything else is read).
  std::expected<std::vector<std::string>, StoreError> select_download_activity_candidates(std::string_view root_key,
                                                                                         std::size_t slots);
  // The operation's task as the dispatcher runs it; a local conflict's
  // business child is refused.
  std::expected<JournalTask, StoreError> load_dispatch_context(std::string_view root_key,
                                                               const OperationId& operation_id);
  // Every task of the root in operation id order, rebuilt.
  std::expected<std::vector<JournalTask>, StoreError> list_root_operation_tasks(std::string_view root_key);

  // ---- Store entry points: staging, bootstrap, scans, deletes, proposals ----

  // Remembers the request's cursor first, so a refused request still leaves
  // the walk where the manifest reader got to.
  std::expected<void, StoreError> stage_subtree_manifest(const RootKey& root_key,
                                                         const SubtreeManifestStageRequest& request);
  const ManifestStageCursor& manifest_stage_cursor() const noexcept { return manifest_stage_cursor_; }
  // Takes the effect lists over; they are released once the commit returns.
  std::expected<void, StoreError> commit_local_only_effects(const RootKey& root_key, LocalOnlyEffectsCommit commit);
  std::expected<void, StoreError> commit_completed_bootstrap(const RootKey& root_key,
                                                             const CompletedBootstrap& bootstrap);
  std::expected<std::optional<StoredRootState>, StoreError> load_root_state_snapshot(const RootKey& root_key);
  std::expected<void, StoreError> stage_bootstrap_scope(const RootKey& root_key, const BootstrapScope& scope);
  std::expected<void, StoreError> stage_bootstrap_batch(const RootKey& root_key,
                                                        std::span<const BootstrapTreeItem> items,
                                                        std::span<const PlanTaskRecord> tasks);
  std::expected<LocalScanBatchOutcome, StoreError> commit_local_scan_batch(const RootKey& root_key,
                                                                          const LocalScanBatch& batch, bool macos);
  // In one deferred transaction of its own; a rejected report is rolled
  // back, a deferred retirement observation is kept.
  std::expected<ObservedDeleteCapture, StoreError> record_observed_local_delete(const RootKey& root_key,
                                                                               std::int64_t authority_generation,
                                                                               const PlatformDeleteReport& report);
  std::expected<bool, StoreError> probe_directory_delete_seal(const RootKey& root_key,
                                                              const ProposalReference& proposal,
                                                              const DirectoryDeleteSeal& seal);
  std::expected<std::optional<std::vector<DirectoryDeleteMemberRow>>, StoreError> read_sealed_member_facts(
      const RootKey& root_key, const ProposalReference& proposal, const std::optional<std::string>& after_member_key);
  std::expected<std::vector<ResolvedDirectoryDeleteMember>, StoreError> resolve_directory_delete_members(
      const RootKey& root_key, const ProposalReference& proposal, std::span<const DirectoryDeleteMemberRow> members);
  std::expected<ScanDeleteCompletions, StoreError> complete_scan_deletes(const RootKey& root_key,
                                                                        const ScanDeleteFacts& scan);
  std::expected<bool, StoreError> block_replacement_bind(const RootKey& root_key, const BindAttempt& attempt,
                                                         BindObligationFailureCategory category);
  std::expected<ObservedProposalCompletion, StoreError> complete_object_preoperation_proposals(
      const RootKey& root_key, std::uint64_t authority_generation, const ProposalReference& proposal,
      const ObservedObjectFacts& observation);

 private:
  StateStore store_;
  StoreInstanceId store_instance_id_{};
  std::shared_ptr<SameContentClaimRegistry> held_objects_;
  std::optional<ScanState> scan_state_;
  std::uint64_t scan_cache_epoch_ = 0;
  std::array<std::uint8_t, 32> instance_token_{};
  std::uint64_t work_epoch_ = 1;
  std::optional<RootKey> configured_root_;
  std::optional<WriterFence> writer_fence_;
  std::optional<PreservationWorkScope> work_scope_;
  std::optional<Digest32> current_plan_identity_;
  std::optional<CachedLocalOnlyTurn> local_only_turn_;
  NativeEchoAckClaimTable ack_claims_;
  std::uint64_t ack_tickets_ = 0;
  NativeEffectClaimTable effect_claims_;
  std::uint64_t effect_tickets_ = 0;
  ReconcilerInFlightMap in_flight_attempts_;
  // ---- Subtree manifest staging ----
  ManifestStageCursor manifest_stage_cursor_;
};

}  // namespace velmora::core
