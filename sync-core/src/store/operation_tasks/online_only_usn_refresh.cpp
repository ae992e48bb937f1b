#include "store/operation_tasks/online_only_usn_refresh.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/observations/placement_comparison.h"
#include "store/operation_tasks/recorded_usn_advance.h"
#include "store/reservations/unfinished_object_work.h"

namespace velmora::core {

namespace {

// ?1 root, ?2 platform key, ?3 creation evidence, ?4 authority generation.
constexpr std::string_view usn_refresh_candidates_sql =
    "SELECT object.local_object_id,object.platform_identity_generation,object.journal_id,object.observed_usn,"
    "object.current_placement,object.current_size,object.current_modified_100ns,object.linked_item_id,"
    "object.linked_scope_id FROM local_objects AS object"
    " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id"
    " AND link.scope_id=object.linked_scope_id AND link.link_state='present'"
    " AND link.identity_generation=object.platform_identity_generation"
    " AND link.platform_local_identity=object.platform_key AND link.last_validated_usn=object.observed_usn"
    " JOIN sync_tree_items AS tree ON tree.root_key=object.root_key AND tree.item_id=object.linked_item_id"
    " AND tree.kind='file' AND tree.tombstone=0 AND tree.revision>=0 AND tree.size=object.current_size"
    " JOIN item_runtime_states AS state ON state.root_key=tree.root_key AND state.item_id=tree.item_id"
    " AND state.applied_revision=tree.revision AND state.content_presence='online_only'"
    " AND state.content_version IS NULL AND state.content_bound_revision IS NULL"
    " AND state.content_fingerprint IS NULL AND state.platform_identity_generation=object.platform_identity_generation"
    " AND state.remote_lifecycle='active' AND state.placeholder_presence='present'"
    " AND state.local_mutation_state='clean' AND state.pending_remote_action='none' AND state.conflict_state='none'"
    " AND state.base_revision IS NULL AND state.base_content_version IS NULL"
    " AND state.base_content_fingerprint IS NULL AND state.pending_revision IS NULL"
    " AND state.pending_content_version IS NULL AND state.pending_content_fingerprint IS NULL"
    " JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id"
    " AND scope.role IN ('owner','collaborator')"
    " JOIN root_authority_state AS authority ON authority.root_key=object.root_key"
    " AND authority.active_authority_generation=?4"
    " WHERE object.root_key=?1 AND object.platform_key=?2 AND object.creation_evidence=?3 AND object.kind='file'"
    " AND object.lifecycle='present' AND object.dirty_state='clean' AND object.linked_item_id IS NOT NULL"
    " AND object.linked_scope_id IS NOT NULL AND object.base_remote_revision IS NULL"
    " AND object.base_content_size IS NULL AND object.base_fingerprint IS NULL"
    " AND object.base_content_version IS NULL"
    " ORDER BY object.local_object_id LIMIT 2";

struct OnlineOnlyPlaceholderRow {
  sql::Bytes local_object_id;
  std::int64_t platform_identity_generation = 0;
  std::optional<sql::Bytes> journal_id;
  std::optional<std::int64_t> observed_usn;
  std::string current_placement;
  std::int64_t current_size = 0;
  std::int64_t current_modified_100ns = 0;
  std::string linked_item_id;
  std::string linked_scope_id;
};

sql::Result<OnlineOnlyPlaceholderRow> read_candidate(const sql::Row& row) {
  OnlineOnlyPlaceholderRow r;
  return sql::RowColumns(row)(r.local_object_id)(r.platform_identity_generation)(r.journal_id)(r.observed_usn)(
             r.current_placement)(r.current_size)(r.current_modified_100ns)(r.linked_item_id)(r.linked_scope_id)
      .finish(std::move(r));
}

using Outcome = std::expected<bool, UsnRefreshFailure>;

Outcome fail(StoreError e) { return std::unexpected(UsnRefreshFailure(std::move(e))); }
Outcome refuse(StoreCheckFailure f) { return std::unexpected(UsnRefreshFailure(f)); }

class UsnRefresh {
 public:
  UsnRefresh(StateStore& store, const RootKey& root_key, const PlaceholderReobservation& observation,
             const LocalObjectAdmissionContext& admission)
      : store_(store), root_(root_key), seen_(observation), admission_(admission) {}

  Outcome run() {
    const auto& o = seen_;
    if (!o.plain_online_only_file || !o.journal_id || !o.usn || !o.placement || !o.authority_generation) {
      return false;
    }
    if (o.creation_evidence < 0 || *o.authority_generation < 0) {
      return fail(StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data));
    }
    auto rows = store_.connection().query_rows(
        usn_refresh_candidates_sql,
        {root_.view(), sql::blob(o.platform_key.view()), o.creation_evidence, *o.authority_generation},
        read_candidate, sql::Caching::uncached);
    if (!rows) return fail(store_db_failure(StoreOperation::load, rows.error()));
    if (rows->size() != 1) return false;
    row_ = std::move(rows->front());
    if (!agrees()) return false;
    return decide();
  }

 private:
  // The single candidate is the observed placeholder, unchanged but for a
  // USN that did not go back and perhaps its collision key.
  bool agrees() {
    const auto& o = seen_;
    const auto& r = row_;
    if (r.platform_identity_generation <= 0 || !r.observed_usn || *r.observed_usn < 0) return false;
    auto object = LocalObjectId::from_bytes(r.local_object_id);
    if (!object || *r.observed_usn == 0 || !r.journal_id || r.journal_id->size() != 8) return false;
    if (!std::equal(r.journal_id->begin(), r.journal_id->end(), o.journal_id->begin())) return false;
    if (*o.usn < *r.observed_usn) return false;
    if (o.identity_generation != 0 && o.identity_generation != r.platform_identity_generation) return false;
    placement_moved_ = *o.placement != r.current_placement;
    if (placement_moved_ && !placements_differ_only_in_collision_key(r.current_placement, *o.placement)) {
      return false;
    }
    if (r.current_size != o.size || r.current_modified_100ns != o.modified_100ns) return false;
    object_ = *object;
    return true;
  }

  Outcome decide() {
    const std::int64_t recorded = *row_.observed_usn;
    const std::int64_t observed = *seen_.usn;
    auto busy = object_has_unfinished_work(store_, root_, *object_, row_.linked_item_id);
    if (!busy) return fail(std::move(busy.error()));
    if (*busy) return refuse(StoreCheckFailure::busy);
    if (observed > recorded) {
      auto above = ancestors_have_unfinished_work(store_, root_, row_.linked_scope_id, row_.linked_item_id);
      if (!above) return fail(std::move(above.error()));
      if (*above) return refuse(StoreCheckFailure::busy);
      if (auto advanced = advance(recorded, observed); !advanced) return advanced;
    }
    if (!placement_moved_) return true;
    auto admitted = admit_local_object(store_, root_, *object_, *seen_.placement, admission_);
    if (!admitted) return fail(std::move(admitted.error()));
    return *admitted;
  }

  // A guard that misses after the first update is `raced`, and the caller
  // discards the transaction with the first write.
  Outcome advance(std::int64_t recorded, std::int64_t observed) {
    auto advanced = advance_recorded_usn(
        store_, root_,
        {.local_object_id = *object_,
         .platform_key = seen_.platform_key,
         .identity_generation = row_.platform_identity_generation,
         .journal_id = *row_.journal_id,
         .kind = "file",
         .placement = row_.current_placement,
         .size = row_.current_size,
         .modified_100ns = row_.current_modified_100ns,
         .item_id = row_.linked_item_id,
         .scope_id = row_.linked_scope_id,
         .recorded_usn = recorded,
         .new_usn = observed});
    if (!advanced) return fail(std::move(advanced.error()));
    if (!*advanced) return refuse(StoreCheckFailure::raced);
    return true;
  }

  StateStore& store_;
  const RootKey& root_;
  const PlaceholderReobservation& seen_;
  const LocalObjectAdmissionContext& admission_;
  OnlineOnlyPlaceholderRow row_;
  std::optional<LocalObjectId> object_;
  bool placement_moved_ = false;
};

}  // namespace

std::expected<bool, UsnRefreshFailure> refresh_online_only_placeholder_usn(
    StateStore& store, const RootKey& root_key, const PlaceholderReobservation& observation,
    const LocalObjectAdmissionContext& admission) {
  return UsnRefresh(store, root_key, observation, admission).run();
}

}  // namespace velmora::core
