#include "store/operation_tasks/settled_state_probes.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/store_predicate.h"
#include "store/item_runtime/hydration_target.h"
#include "store/local_objects/remote_apply_claim_reads.h"
#include "store/local_objects/replacement_guard_inputs.h"
#include "store/observations/provable_file_update_echo.h"
#include "store/operation_tasks/recorded_usn_advance.h"

namespace velmora::core {

namespace {

// ?1 root, ?2 operation, ?3 the state asked for, ?4 finish time or NULL, ?5
// authority generation.
constexpr std::string_view hydration_attempt_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts AS attempt JOIN root_authority_state AS authority"
    " USING(root_key) WHERE attempt.root_key=?1 AND attempt.operation_id=?2 AND attempt.state=?3"
    " AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=attempt.root_key AND latest.operation_id=attempt.operation_id)"
    " AND attempt.attempt_number>0 AND attempt.lease_generation>0 AND attempt.started_unix_ms IS NOT NULL"
    " AND attempt.finished_unix_ms>=attempt.started_unix_ms AND (?4 IS NULL OR attempt.finished_unix_ms=?4)"
    " AND authority.active_authority_generation=?5"
    " AND ((?3='succeeded' AND attempt.failure_category IS NULL)"
    " OR (?3='cancelled' AND attempt.failure_category='callback_lost')))";

// ?1 root, ?2 item, ?3 platform identity, ?4 USN.
constexpr std::string_view hydrated_link_sql =
    "SELECT EXISTS(SELECT 1 FROM platform_item_links AS link WHERE link.root_key=?1 AND link.item_id=?2"
    " AND link.platform_local_identity=?3 AND link.last_validated_usn=?4"
    " AND NOT EXISTS(SELECT 1 FROM local_objects AS object WHERE object.root_key=link.root_key"
    " AND object.linked_item_id=link.item_id AND object.lifecycle<>'replaced'"
    " AND (object.lifecycle<>'present' OR object.dirty_state<>'clean' OR object.platform_key<>?3"
    " OR object.observed_usn IS NOT ?4)))";

constexpr std::string_view relocation_pending_sql =
    "SELECT EXISTS(SELECT 1 FROM item_runtime_states AS state"
    " JOIN platform_item_links AS link ON link.root_key=state.root_key AND link.item_id=state.item_id"
    " AND link.scope_id=state.scope_id"
    " JOIN remote_apply_checkpoints AS checkpoint ON checkpoint.root_key=state.root_key"
    " AND checkpoint.item_id=state.item_id"
    " WHERE state.root_key=?1 AND state.item_id=?2 AND state.scope_id=?3"
    " AND state.placeholder_presence='present' AND state.pending_remote_action<>'none'"
    " AND state.pending_revision=checkpoint.revision AND link.link_state='present'"
    " AND checkpoint.effect='relocate_same_link' AND checkpoint.phase<>'writer_committed'"
    " AND (checkpoint.terminal_disposition IS NULL OR checkpoint.terminal_disposition='blocked_mismatch'))";

// ?1 root, ?2 platform key, ?3 creation evidence.
constexpr std::string_view settled_object_sql =
    "SELECT object.local_object_id,object.platform_identity_generation,object.journal_id,object.observed_usn,"
    "object.kind,object.current_placement,object.current_size,object.current_modified_100ns,"
    "object.linked_item_id,object.linked_scope_id,link.last_validated_usn FROM local_objects AS object"
    " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id"
    " AND link.link_state='present' AND link.platform_local_identity=object.platform_key"
    " AND link.identity_generation=object.platform_identity_generation"
    " AND link.last_validated_usn=object.observed_usn"
    " JOIN item_runtime_states AS state ON state.root_key=object.root_key AND state.item_id=object.linked_item_id"
    " AND state.platform_identity_generation=object.platform_identity_generation"
    " AND state.remote_lifecycle='active' AND state.placeholder_presence='present'"
    " AND state.local_mutation_state='clean' AND state.pending_remote_action='none' AND state.conflict_state='none'"
    " JOIN sync_tree_items AS tree ON tree.root_key=state.root_key AND tree.item_id=state.item_id"
    " AND tree.revision=state.applied_revision AND tree.tombstone=0 AND tree.kind=object.kind"
    " JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id"
    " AND scope.role IN ('owner','collaborator')"
    " JOIN root_authority_state AS authority ON authority.root_key=object.root_key"
    " AND authority.active_authority_generation IS NOT NULL"
    " WHERE object.root_key=?1 AND object.platform_key=?2 AND object.creation_evidence=?3"
    " AND object.lifecycle='present' AND object.dirty_state='clean' AND object.linked_item_id IS NOT NULL"
    " AND object.linked_scope_id IS NOT NULL"
    " ORDER BY object.local_object_id LIMIT 2";

// ?1 root, ?2 item. The item's one present, clean file and the committed
// checkpoint that put it where it is. A relocation leaves the content as it
// was (size and base still the tree's); an online-only update or a resident
// refresh re-created the placeholder at the tree's name under the lease's
// parent, so the placement must name that parent.
constexpr std::string_view remote_applied_object_sql =
    "SELECT object.platform_key,object.local_object_id,checkpoint.effect FROM local_objects AS object"
    " JOIN item_runtime_states AS state ON state.root_key=object.root_key AND state.item_id=object.linked_item_id"
    " JOIN sync_tree_items AS tree ON tree.root_key=state.root_key AND tree.item_id=state.item_id"
    " JOIN platform_item_links AS link ON link.root_key=state.root_key AND link.item_id=state.item_id"
    " JOIN remote_apply_checkpoints AS checkpoint ON checkpoint.root_key=state.root_key"
    " AND checkpoint.item_id=state.item_id AND checkpoint.revision=state.applied_revision"
    " JOIN remote_apply_lease_facts AS lease ON lease.root_key=checkpoint.root_key"
    " AND lease.operation_id=checkpoint.operation_id AND lease.attempt_number=checkpoint.attempt_number"
    " JOIN operation_attempts AS attempt ON attempt.root_key=checkpoint.root_key"
    " AND attempt.operation_id=checkpoint.operation_id AND attempt.attempt_number=checkpoint.attempt_number"
    " JOIN root_authority_state AS authority ON authority.root_key=object.root_key"
    " JOIN root_authority_generations AS generation ON generation.root_key=authority.root_key"
    " AND generation.authority_generation=authority.active_authority_generation"
    " JOIN sync_root_platforms AS platform ON platform.root_key=object.root_key"
    " WHERE object.root_key=?1 AND object.linked_item_id=?2 AND object.kind='file'"
    " AND object.lifecycle='present' AND object.dirty_state='clean'"
    " AND state.placeholder_presence='present' AND state.remote_lifecycle='active'"
    " AND state.local_mutation_state='clean' AND state.conflict_state='none'"
    " AND state.pending_remote_action='none' AND state.pending_revision IS NULL"
    " AND tree.tombstone=0 AND tree.kind=object.kind AND tree.revision=state.applied_revision"
    " AND link.link_state='present' AND link.platform_local_identity=object.platform_key"
    " AND checkpoint.phase='writer_committed' AND checkpoint.terminal_disposition IS NULL"
    " AND checkpoint.prepared_context_json IS NULL AND checkpoint.link_token=link.link_token"
    " AND checkpoint.identity_generation=link.identity_generation"
    " AND link.identity_generation=state.platform_identity_generation"
    " AND lease.source_local_identity=object.platform_key"
    " AND lease.prior_identity_generation=object.platform_identity_generation"
    " AND lease.target_identity_generation=link.identity_generation"
    " AND link.identity_generation>object.platform_identity_generation"
    " AND object.observed_usn>0 AND lease.expected_usn=object.observed_usn"
    " AND link.last_validated_usn>0 AND link.last_validated_usn>=object.observed_usn"
    " AND lease.item_kind=tree.kind AND lease.logical_size=tree.size"
    " AND lease.modified_unix_ms=tree.modified_unix_ms AND lease.protected_component=tree.name"
    " AND ((lease.parent_form='platform_local_identity' AND EXISTS(SELECT 1 FROM platform_item_links AS parent"
    " WHERE parent.root_key=object.root_key AND parent.link_state='present'"
    " AND parent.platform_local_identity=lease.parent_local_identity))"
    " OR (lease.parent_form='scope_root_relative' AND lease.parent_relative_path IN ('','/')"
    " AND EXISTS(SELECT 1 FROM scope_root_identities AS scope_root WHERE scope_root.root_key=tree.root_key"
    " AND scope_root.scope_id=tree.scope_id)))"
    " AND lease.target_root_tag=generation.root_tag AND platform.registration_tag=generation.root_tag"
    " AND platform.provider_registration_version=generation.provider_version"
    " AND attempt.state='succeeded' AND attempt.finished_unix_ms IS NOT NULL AND attempt.failure_category IS NULL"
    " AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=attempt.root_key AND latest.operation_id=attempt.operation_id)"
    " AND CASE checkpoint.effect"
    " WHEN 'relocate_same_link' THEN object.current_size=tree.size"
    " AND (object.base_fingerprint IS NULL OR object.base_fingerprint=tree.content_hash)"
    " WHEN 'update_online_only' THEN state.content_presence=checkpoint.expected_prior_presence"
    " WHEN 'refresh_resident' THEN state.content_presence='resident' AND state.content_bound_revision=tree.revision"
    " AND state.content_version=lease.content_version AND state.content_fingerprint=tree.content_hash"
    " ELSE 0 END"
    " AND (checkpoint.effect='relocate_same_link'"
    " OR (json_extract(object.current_placement,'$.component')=tree.name"
    " AND json_extract(object.current_placement,'$.stable_parent.platform_key')=lower(hex(CASE lease.parent_form"
    " WHEN 'platform_local_identity' THEN lease.parent_local_identity ELSE generation.root_directory_identity END))))"
    " AND ((object.base_remote_revision IS NULL AND object.base_content_size IS NULL"
    " AND object.base_fingerprint IS NULL AND object.base_content_version IS NULL AND state.base_revision IS NULL"
    " AND state.base_content_version IS NULL AND state.base_content_fingerprint IS NULL)"
    " OR (object.base_remote_revision=state.base_revision AND object.base_content_version=state.base_content_version"
    " AND object.base_fingerprint=state.base_content_fingerprint AND object.base_remote_revision>=0"
    " AND object.base_remote_revision<tree.revision AND object.base_content_version>0"
    " AND object.base_content_size=object.current_size))"
    " AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS proposal WHERE proposal.root_key=object.root_key"
    " AND proposal.local_object_id=object.local_object_id AND proposal.completion_state='pending')"
    " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=object.root_key"
    " AND echo.local_object_id=object.local_object_id AND echo.echo_state<>'echoed')"
    " AND NOT EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS obligation"
    " WHERE obligation.root_key=state.root_key AND obligation.item_id=state.item_id"
    " AND obligation.state IN ('pending','blocked'))"
    " AND NOT EXISTS(SELECT 1 FROM local_replacement_lanes AS lane WHERE lane.root_key=object.root_key"
    " AND (lane.old_local_object_id=object.local_object_id OR lane.new_local_object_id=object.local_object_id))"
    " AND NOT EXISTS(SELECT 1 FROM local_terminal_absences AS absence WHERE absence.root_key=object.root_key"
    " AND absence.local_object_id=object.local_object_id)"
    " LIMIT 2";

constexpr std::string_view object_snapshot_sql =
    "SELECT EXISTS(SELECT 1 FROM stable_content_snapshots WHERE root_key=?1 AND local_object_id=?2)";

struct RemoteAppliedObject {
  sql::Bytes platform_key;
  sql::Bytes local_object_id;
  std::string effect;
};

sql::Result<RemoteAppliedObject> read_remote_applied_object(const sql::Row& row) {
  RemoteAppliedObject r;
  return sql::RowColumns(row)(r.platform_key)(r.local_object_id)(r.effect).finish(std::move(r));
}

struct SettledObjectRow {
  sql::Bytes local_object_id;
  std::int64_t identity_generation = 0;
  std::optional<sql::Bytes> journal_id;
  std::optional<std::int64_t> observed_usn;
  std::string kind;
  std::string placement;
  std::int64_t size = 0;
  std::int64_t modified_100ns = 0;
  std::string item_id;
  std::string scope_id;
  std::optional<std::int64_t> link_usn;
};

sql::Result<SettledObjectRow> read_settled_object(const sql::Row& row) {
  SettledObjectRow r;
  return sql::RowColumns(row)(r.local_object_id)(r.identity_generation)(r.journal_id)(r.observed_usn)(r.kind)(
             r.placement)(r.size)(r.modified_100ns)(r.item_id)(r.scope_id)(r.link_usn)
      .finish(std::move(r));
}

std::string_view probe_kind_word(ObservedObjectKind kind) { return kind == ObservedObjectKind::file ? "file" : "folder"; }

bool matches(const SettledObjectRow& r, const ScanUsnObservation& o) {
  if (!LocalObjectId::from_bytes(r.local_object_id) || r.identity_generation <= 0) return false;
  if (o.identity_generation != 0 && o.identity_generation != r.identity_generation) return false;
  if (!r.journal_id || r.journal_id->size() != 8 ||
      !std::equal(r.journal_id->begin(), r.journal_id->end(), o.journal_id.begin())) {
    return false;
  }
  if (!r.observed_usn || *r.observed_usn < 1 || *r.observed_usn > o.usn || r.link_usn != r.observed_usn) {
    return false;
  }
  return r.kind == probe_kind_word(o.kind) && r.placement == o.placement && r.size == o.size && r.size >= 0 &&
         r.modified_100ns == o.modified_100ns && r.modified_100ns >= 0;
}

class HydrationSettlement {
 public:
  HydrationSettlement(StateStore& store, const RootKey& root_key, const HydrationRequest& target,
                      std::optional<std::int64_t> finished, const std::optional<HydratedLinkFacts>& link)
      : store_(store), root_(root_key), target_(target), finished_(finished), link_(link) {}

  std::expected<SettledHydrationOutcome, StoreError> run() {
    if (!target_.operation_id) return SettledHydrationOutcome::none;
    if (!sql::fits_integer(target_.authority_generation) || (link_ && !sql::fits_integer(link_->last_validated_usn))) {
      return std::unexpected(StoreError::invalid_input("hydration settlement number out of range"));
    }
    for (const auto& [state, outcome] : {std::pair{AttemptState::succeeded, SettledHydrationOutcome::succeeded},
                                         std::pair{AttemptState::cancelled, SettledHydrationOutcome::cancelled}}) {
      auto fits = load_hydration_target_state(store_, root_, target_, state);
      if (!fits) return std::unexpected(std::move(fits.error()));
      if (!*fits) continue;
      auto ended = ended_as(state);
      if (!ended) return std::unexpected(std::move(ended.error()));
      if (*ended) return outcome;
      // A succeeded hydration whose link no longer holds is looked at as a
      // cancelled one: its latest attempt is not cancelled, so it ends none.
    }
    return SettledHydrationOutcome::none;
  }

 private:
  std::expected<bool, StoreError> ended_as(AttemptState state) {
    auto attempt = ask_store_predicate(store_, hydration_attempt_sql,
                                       {root_.view(), *target_.operation_id, word(state), finished_,
                                        static_cast<std::int64_t>(target_.authority_generation)});
    if (!attempt || !*attempt || !link_) return attempt;
    return ask_store_predicate(store_, hydrated_link_sql,
                               {root_.view(), target_.item_id, sql::blob(link_->platform_identity.view()),
                                static_cast<std::int64_t>(link_->last_validated_usn)});
  }

  StateStore& store_;
  const RootKey& root_;
  const HydrationRequest& target_;
  std::optional<std::int64_t> finished_;
  const std::optional<HydratedLinkFacts>& link_;
};

}  // namespace

std::expected<SettledHydrationOutcome, StoreError> settled_hydration_outcome(
    StateStore& store, const RootKey& root_key, const HydrationRequest& target,
    std::optional<std::int64_t> finished_unix_ms, const std::optional<HydratedLinkFacts>& link) {
  return HydrationSettlement(store, root_key, target, finished_unix_ms, link).run();
}

std::expected<bool, StoreError> relocation_checkpoint_pending(StateStore& store, const RootKey& root_key,
                                                              std::string_view item_id, std::string_view scope_id) {
  auto pending = store.connection().query_i64(relocation_pending_sql, {root_key.view(), item_id, scope_id},
                                              sql::Caching::uncached);
  if (!pending) return std::unexpected(store_db_failure(StoreOperation::write, pending.error()));
  return *pending != 0;
}

std::expected<bool, StoreError> absorb_usn_only_observation(StateStore& store, const RootKey& root_key,
                                                            const ScanUsnObservation& o) {
  if (!o.plain_usn_advance) return false;
  if (o.creation_evidence < 0) {
    return std::unexpected(StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data));
  }
  auto rows = store.connection().query_rows(
      settled_object_sql, {root_key.view(), sql::blob(o.platform_key.view()), o.creation_evidence},
      read_settled_object, sql::Caching::uncached);
  if (!rows) return std::unexpected(store_db_failure(StoreOperation::load, rows.error()));
  if (rows->size() != 1 || !matches(rows->front(), o)) return false;
  const SettledObjectRow& r = rows->front();
  if (*r.observed_usn == o.usn) return true;
  if (o.usn < 0) return std::unexpected(StoreError::db(StoreOperation::write, StoreErrorKind::invalid_stored_data));
  auto advanced = advance_recorded_usn(store, root_key,
                                       {.local_object_id = *LocalObjectId::from_bytes(r.local_object_id),
                                        .platform_key = o.platform_key,
                                        .identity_generation = r.identity_generation,
                                        .journal_id = *r.journal_id,
                                        .kind = r.kind,
                                        .placement = r.placement,
                                        .size = r.size,
                                        .modified_100ns = r.modified_100ns,
                                        .item_id = r.item_id,
                                        .scope_id = r.scope_id,
                                        .recorded_usn = *r.observed_usn,
                                        .new_usn = o.usn});
  if (!advanced) return std::unexpected(std::move(advanced.error()));
  if (!*advanced) return std::unexpected(StoreError::invalid_input("usn advance: a guarded row changed"));
  return true;
}

std::expected<bool, StoreError> item_settled_after_remote_apply(StateStore& store, const RootKey& root_key,
                                                                std::string_view item_id) {
  auto rows = store.connection().query_rows(remote_applied_object_sql, {root_key.view(), item_id},
                                            read_remote_applied_object, sql::Caching::uncached);
  if (!rows) return std::unexpected(store_db_failure(StoreOperation::load, rows.error()));
  if (rows->size() != 1) return false;
  const RemoteAppliedObject& r = rows->front();
  auto platform_key = PlatformKey::from_bytes(r.platform_key);
  if (!platform_key) return false;
  bool resident_echo = false;
  if (r.effect == "relocate_same_link") {
    auto candidates = list_resident_echo_candidates(store, root_key, *platform_key);
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    resident_echo = *candidates;
  }
  // A stable snapshot means an upload may still read the file; only a
  // relocation whose resident echo is proven leaves it behind harmlessly.
  auto snapshot = ask_store_predicate(store, object_snapshot_sql, {root_key.view(), r.local_object_id});
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (*snapshot && !resident_echo) return false;
  auto ack = find_eligible_native_echo_ack_for_item(store, root_key, item_id);
  if (!ack) return std::unexpected(std::move(ack.error()));
  if (*ack) return false;
  auto echo = find_provable_file_update_echo(store, root_key, *platform_key);
  if (!echo) return std::unexpected(std::move(echo.error()));
  return !*echo;
}

}  // namespace velmora::core
