#include "store/operation_tasks/settled_state_probes.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/store_predicate.h"
#include "store/item_runtime/hydration_target.h"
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

}  // namespace velmora::core
