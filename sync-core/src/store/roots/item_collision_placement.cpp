#include "store/roots/item_collision_placement.h"

#include <utility>
#include <vector>

#include "model/change/stored_item_state.h"
#include "store/local_conflict_store/local_conflict_family_open.h"
#include "model/remote_apply/remote_apply_tasks.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/item_runtime/open_bind_obligation.h"
#include "store/observations/content_presence.h"
#include "store/observations/kind_digest_id.h"
#include "store/remote_tree/item_local_dirty_state.h"
#include "store/remote_tree/item_local_placement.h"
#include "store/reservations/collision_placement_checks.h"
#include "store/reservations/scope_path_for_parent.h"
#include "store/roots/final_plan_child_placement.h"
#include "store/roots/remote_item_reads.h"

namespace velmora::core {

std::string_view word(CollisionPlanFailureClass c) noexcept {
  switch (c) {
    case CollisionPlanFailureClass::missing_change_sequence: return "missing_change_sequence";
    case CollisionPlanFailureClass::missing_base_revision: return "missing_base_revision";
    case CollisionPlanFailureClass::invalid_stored_data: return "invalid_stored_data";
    case CollisionPlanFailureClass::invalid_placement: return "invalid_placement";
    case CollisionPlanFailureClass::ambiguous_collision: return "ambiguous_collision";
    case CollisionPlanFailureClass::store_failure: return "store_failure";
  }
  return "store_failure";
}

namespace {

using Class = CollisionPlanFailureClass;
using Plan = std::optional<ItemCollisionPlacementPlan>;

struct CollisionFacts {
  std::string name;
  std::string kind;
  std::optional<std::string> parent_item_id;
  std::string scope_id;
  std::string role;
  std::string local_mutation_state;
  std::string content_presence;
  std::int64_t applied_revision = 0;
  std::optional<std::int64_t> base_revision;
  std::optional<std::int64_t> base_content_version;
  std::optional<std::string> base_content_fingerprint;
  std::optional<std::int64_t> local_change_sequence;
  std::optional<std::int64_t> content_version;
  std::optional<std::int64_t> content_bound_revision;
  std::optional<std::string> content_fingerprint;
};

sql::Result<CollisionFacts> read_collision_facts(const sql::Row& row) {
  CollisionFacts f;
  return sql::RowColumns(row)(f.name)(f.kind)(f.parent_item_id)(f.scope_id)(f.role)(f.local_mutation_state)(
             f.content_presence)(f.applied_revision)(f.base_revision)(f.base_content_version)(
             f.base_content_fingerprint)(f.local_change_sequence)(f.content_version)(f.content_bound_revision)(
             f.content_fingerprint)
      .finish(std::move(f));
}

struct CollisionEntry {
  std::string kind;
  std::string local_identity;
};

sql::Result<CollisionEntry> read_collision_entry(const sql::Row& row) {
  CollisionEntry e;
  return sql::RowColumns(row)(e.kind)(e.local_identity).finish(std::move(e));
}

std::unexpected<CollisionPlanFailure> fail(Class c, StoreError e) {
  return std::unexpected(CollisionPlanFailure{c, std::move(e)});
}

// A check's own failure: a database failure is a store failure, anything
// else belongs to `otherwise`.
std::unexpected<CollisionPlanFailure> fail_check(StoreError e, Class otherwise) {
  const bool database = e.is_database() && e.database.kind == StoreErrorKind::sqlite;
  return fail(database ? Class::store_failure : otherwise, std::move(e));
}

StoreError invalid_at_load() { return StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data); }

StoreError failed_statement(const sql::DatabaseError& e) {
  if (is_malformed_column(e)) return store_row_failure(StoreOperation::load, e, "item collision facts");
  return store_db_failure(StoreOperation::load, e);
}

bool is_owner_or_collaborator(std::string_view role) { return role == "owner" || role == "collaborator"; }

// The planning steps in order; each step either goes on, ends with no plan,
// or fails.
class CollisionPlanner {
 public:
  CollisionPlanner(StateStore& store, const RootKey& root_key, const RemoteChangeRecord& record,
                   PlacementPlatform platform)
      : store_(store), root_key_(root_key), record_(record), platform_(platform) {}

  std::expected<Plan, CollisionPlanFailure> run(std::int64_t conflict_timestamp, std::uint64_t generation);

 private:
  std::expected<bool, CollisionPlanFailure> held_elsewhere();
  std::expected<bool, CollisionPlanFailure> load_facts();
  std::expected<void, CollisionPlanFailure> classify_local_change();
  bool compare_record();
  std::expected<void, CollisionPlanFailure> read_deferral();
  std::expected<bool, CollisionPlanFailure> look_up_collision();
  bool nothing_to_do() const;
  std::expected<bool, CollisionPlanFailure> adoption_blocked();
  std::expected<BaseContentState, CollisionPlanFailure> base_content_state(ContentPresence presence);
  std::expected<ItemCollisionPlacementPlan, CollisionPlanFailure> assemble(std::int64_t conflict_timestamp,
                                                                          std::uint64_t generation);

  bool has_body() const { return record_.item.has_value(); }
  bool record_is_folder() const { return has_body() && record_.item->item_type == RemoteItemKind::folder; }

  StateStore& store_;
  const RootKey& root_key_;
  const RemoteChangeRecord& record_;
  PlacementPlatform platform_;

  CollisionFacts facts_;
  LocalChangeClass local_change_ = LocalChangeClass::none;
  bool object_change_ = false;  // a linked local object carries the change
  bool bare_folder_ = false;
  std::optional<std::int64_t> change_sequence_;
  RemoteContentChange content_change_ = RemoteContentChange::same;
  bool namespace_differs_ = false;
  bool deferred_ = false;
  bool link_in_local_tree_ = false;
  bool link_settled_ = false;
  bool links_elsewhere_ = false;
  bool lookup_ran_ = false;
  CollisionKind collision_kind_ = CollisionKind::none;
  std::optional<std::string> collision_identity_;
};

std::expected<bool, CollisionPlanFailure> CollisionPlanner::held_elsewhere() {
  auto bound = item_has_open_bind_obligation(store_, root_key_, record_);
  if (!bound) return fail_check(std::move(bound.error()), Class::invalid_stored_data);
  if (*bound) return true;
  const std::string conflict_id = derive_kind_digest_id("conflict", {root_key_.view(), record_.item_id});
  auto open = local_conflict_family_is_open(store_, root_key_, conflict_id);
  if (!open) return fail(Class::store_failure, std::move(open.error()));
  return *open;
}

std::expected<bool, CollisionPlanFailure> CollisionPlanner::load_facts() {
  auto row = sql::optional_row(store_.connection().query_single_row(item_collision_sql::load_item_collision_facts,
                                                                    {root_key_.view(), record_.item_id},
                                                                    &read_collision_facts, sql::Caching::uncached));
  if (!row) {
    StoreError e = failed_statement(row.error());
    return fail(e.is_database() && e.database.kind == StoreErrorKind::sqlite ? Class::store_failure
                                                                              : Class::invalid_stored_data,
                std::move(e));
  }
  if (!*row) return false;
  facts_ = std::move(**row);
  change_sequence_ = facts_.local_change_sequence;
  return true;
}

std::expected<void, CollisionPlanFailure> CollisionPlanner::classify_local_change() {
  auto state = local_mutation_state_from_word(facts_.local_mutation_state);
  if (!state) return fail(Class::invalid_stored_data, invalid_at_load());
  if (*state == LocalMutationState::dirty) {
    local_change_ = LocalChangeClass::content;
    return {};
  }
  if (*state == LocalMutationState::delete_pending) {
    local_change_ = LocalChangeClass::deletion;
    return {};
  }
  auto dirty = item_local_dirty_state(store_, root_key_, record_.item_id);
  if (!dirty) return fail_check(std::move(dirty.error()), Class::invalid_stored_data);
  if (!*dirty) return {};
  local_change_ = static_cast<LocalChangeClass>((*dirty)->change);
  object_change_ = true;
  if ((*dirty)->sequence < 0) return fail(Class::store_failure, invalid_at_load());
  change_sequence_ = (*dirty)->sequence;
  bare_folder_ = local_change_ == LocalChangeClass::none && facts_.kind == "folder" && !facts_.base_revision &&
                 !facts_.base_content_version && !facts_.base_content_fingerprint;
  return {};
}

// False: a record kind that is not planned here.
bool CollisionPlanner::compare_record() {
  switch (record_kind(record_)) {
    case RemoteRecordKind::other: return false;
    case RemoteRecordKind::tombstone: content_change_ = RemoteContentChange::tombstone; break;
    case RemoteRecordKind::item: {
      const bool differs = has_body() ? record_.item->content_hash != facts_.base_content_fingerprint
                                      : facts_.base_content_fingerprint.has_value();
      content_change_ = differs ? RemoteContentChange::different : RemoteContentChange::same;
      break;
    }
  }
  if (has_body()) {
    namespace_differs_ =
        record_.item->name != facts_.name || record_.item->parent_item_id != facts_.parent_item_id;
  }
  return true;
}

std::expected<void, CollisionPlanFailure> CollisionPlanner::read_deferral() {
  const bool has_change = local_change_ != LocalChangeClass::none || object_change_ || namespace_differs_;
  bool scan_active = true;
  if (has_change) {
    auto active = root_has_active_collision_scan(store_, root_key_);
    if (!active) return fail(Class::store_failure, std::move(active.error()));
    scan_active = *active;
  }
  if (!scan_active) {
    deferred_ = true;
  } else {
    auto deferred = item_has_deferred_collision_conflict(store_, root_key_, record_.item_id);
    if (!deferred) return fail(Class::store_failure, std::move(deferred.error()));
    deferred_ = *deferred;
  }
  auto present = item_link_present_in_local_tree(store_, root_key_, record_.item_id);
  if (!present) return fail(Class::store_failure, std::move(present.error()));
  link_in_local_tree_ = *present;
  auto settled = item_platform_link_settled(store_, root_key_, record_.item_id);
  if (!settled) return fail(Class::store_failure, std::move(settled.error()));
  link_settled_ = *settled;
  return {};
}

// False: the item is in step at its final-plan placement (no plan).
std::expected<bool, CollisionPlanFailure> CollisionPlanner::look_up_collision() {
  if (!has_body()) return true;
  std::optional<std::string_view> parent;
  if (record_.item->parent_item_id) parent = *record_.item->parent_item_id;
  auto placed = resolve_final_plan_child_placement(store_.connection(), root_key_, facts_.scope_id, platform_, parent,
                                                   record_.item->name);
  if (!placed) return fail_check(std::move(placed.error()), Class::invalid_placement);
  if (!*placed || !(*placed)->parent_descendants_resolvable) return true;
  const SerializedPlacement& placement = (*placed)->placement;

  auto match = item_local_placement_matches(store_, root_key_, record_.item_id, record_is_folder(), platform_,
                                            placement);
  if (!match) return fail_check(std::move(match.error()), Class::invalid_stored_data);
  links_elsewhere_ = *match == LocalPlacementMatch::elsewhere;
  if (!object_change_ && !namespace_differs_ && link_settled_ && !links_elsewhere_ && !deferred_) return false;

  auto rows = store_.connection().query_rows(item_collision_sql::find_item_collisions,
                                             {root_key_.view(), record_.item_id, placement.collision_key},
                                             &read_collision_entry, sql::Caching::uncached);
  if (!rows) return fail(Class::store_failure, store_db_failure(StoreOperation::load, rows.error()));
  lookup_ran_ = true;
  if (rows->size() > 1) {
    return fail(Class::ambiguous_collision, StoreError::db(StoreOperation::write, StoreErrorKind::ambiguous_collision));
  }
  if (rows->size() == 1) {
    collision_kind_ = rows->front().kind == "folder" ? CollisionKind::folder : CollisionKind::file;
    collision_identity_ = std::move(rows->front().local_identity);
  }
  return true;
}

bool CollisionPlanner::nothing_to_do() const {
  if (links_elsewhere_ || collision_kind_ != CollisionKind::none || local_change_ != LocalChangeClass::none ||
      object_change_) {
    return false;
  }
  if (!namespace_differs_) return !deferred_;
  return !link_in_local_tree_ && !deferred_;
}

// A new local file the initial scan already matched to this remote file waits
// for that match, not for a plan.
std::expected<bool, CollisionPlanFailure> CollisionPlanner::adoption_blocked() {
  const bool candidate = record_kind(record_) == RemoteRecordKind::item && record_body_is_file(record_) &&
                         facts_.kind == "file" && facts_.applied_revision == 0 && !facts_.base_revision &&
                         !facts_.base_content_version && is_owner_or_collaborator(facts_.role) &&
                         !facts_.base_content_fingerprint && local_change_ == LocalChangeClass::none &&
                         object_change_ && namespace_differs_ && collision_kind_ == CollisionKind::none &&
                         link_settled_ && !deferred_;
  if (!candidate) return false;
  if (!lookup_ran_) {
    auto scoped = load_scope_path_for_parent(store_, root_key_, facts_.scope_id, platform_, record_);
    if (!scoped) return fail_check(std::move(scoped.error()), Class::invalid_placement);
    if (!*scoped || !(*scoped)->parent_descendants_resolvable) return false;
    auto taken = active_collision_scan_has_key(store_, root_key_, (*scoped)->placement.collision_key);
    if (!taken) return fail(Class::store_failure, std::move(taken.error()));
    if (*taken) return false;
  }
  auto blocked = find_blocked_initial_scan_match(store_, root_key_, record_.item_id, record_);
  if (!blocked) return fail(Class::store_failure, std::move(blocked.error()));
  return *blocked;
}

std::expected<BaseContentState, CollisionPlanFailure> CollisionPlanner::base_content_state(ContentPresence presence) {
  if (!facts_.base_revision || !facts_.base_content_version || !facts_.base_content_fingerprint) {
    return BaseContentState::incomplete_base;
  }
  if (presence != ContentPresence::partially_resident) return BaseContentState::consistent;
  auto ranges = probe_resident_ranges_match(store_.connection(), root_key_, record_.item_id,
                                            *facts_.base_content_version, *facts_.base_revision);
  if (!ranges) return fail(Class::store_failure, store_db_failure(StoreOperation::load, ranges.error()));
  const bool consistent = facts_.content_version == facts_.base_content_version &&
                          facts_.content_bound_revision == facts_.base_revision &&
                          facts_.content_fingerprint == facts_.base_content_fingerprint && ranges->any_range &&
                          ranges->all_match;
  return consistent ? BaseContentState::consistent : BaseContentState::diverged;
}

std::expected<ItemCollisionPlacementPlan, CollisionPlanFailure> CollisionPlanner::assemble(
    std::int64_t conflict_timestamp, std::uint64_t generation) {
  auto presence = parse_content_presence(facts_.content_presence);
  if (!presence) return fail(Class::invalid_stored_data, invalid_at_load());
  auto base_state = base_content_state(*presence);
  if (!base_state) return std::unexpected(std::move(base_state.error()));

  if (!change_sequence_) {
    const bool unchanged = local_change_ == LocalChangeClass::none && !object_change_;
    return fail(unchanged ? Class::missing_change_sequence : Class::store_failure, invalid_at_load());
  }
  if (*change_sequence_ < 0) return fail(Class::invalid_stored_data, invalid_at_load());

  ItemCollisionPlacementPlan plan;
  if (collision_kind_ == CollisionKind::none && local_change_ != LocalChangeClass::content) {
    auto apply = build_item_remote_apply_operation(store_, root_key_, record_, *change_sequence_, generation);
    if (!apply) return fail_check(std::move(apply.error()), Class::invalid_stored_data);
    plan.apply_operation = std::move(*apply);
  }
  if (facts_.parent_item_id) {
    auto live = parent_folder_is_live(store_, root_key_, *facts_.parent_item_id, facts_.scope_id);
    if (!live) return fail(Class::store_failure, std::move(live.error()));
    plan.parent_folder_live = *live;
  }
  plan.role_class = is_owner_or_collaborator(facts_.role) ? RoleClass::owner_or_collaborator
                    : facts_.role == "reader"             ? RoleClass::reader
                                                          : RoleClass::other;
  const std::optional<std::int64_t> base_revision =
      bare_folder_ ? std::optional(facts_.applied_revision) : facts_.base_revision;
  if (!base_revision) return fail(Class::missing_base_revision, invalid_at_load());
  if (*base_revision < 0) return fail(Class::invalid_stored_data, invalid_at_load());

  plan.item_id = record_.item_id;
  plan.scope_id = facts_.scope_id;
  plan.name = facts_.name;
  plan.parent_item_id = facts_.parent_item_id;
  if (facts_.base_content_version && *facts_.base_content_version >= 0) {
    plan.base_content_version = facts_.base_content_version;
  }
  plan.base_content_fingerprint = facts_.base_content_fingerprint;
  plan.base_revision = *base_revision;
  plan.local_change_sequence = *change_sequence_;
  plan.change_revision = record_.revision;
  plan.change_position = record_.position;
  plan.conflict_timestamp = conflict_timestamp;
  plan.collision_local_identity = collision_identity_;
  plan.collision_deferred = deferred_;
  plan.local_change = local_change_;
  plan.content_presence = *presence;
  plan.content_change = content_change_;
  plan.collision_kind = collision_kind_;
  plan.base_content_state = *base_state;
  return plan;
}

std::expected<Plan, CollisionPlanFailure> CollisionPlanner::run(std::int64_t conflict_timestamp,
                                                                std::uint64_t generation) {
  auto held = held_elsewhere();
  if (!held) return std::unexpected(std::move(held.error()));
  if (*held) return Plan{};
  auto loaded = load_facts();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return Plan{};
  if (auto classified = classify_local_change(); !classified) return std::unexpected(std::move(classified.error()));
  if (!compare_record()) return Plan{};
  if (auto read = read_deferral(); !read) return std::unexpected(std::move(read.error()));
  auto looked = look_up_collision();
  if (!looked) return std::unexpected(std::move(looked.error()));
  if (!*looked || nothing_to_do()) return Plan{};
  auto blocked = adoption_blocked();
  if (!blocked) return std::unexpected(std::move(blocked.error()));
  if (*blocked) return Plan{};
  auto plan = assemble(conflict_timestamp, generation);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return Plan{std::move(*plan)};
}

// ---- the remote-apply operation ----

struct ApplyFacts {
  std::string kind;
  std::string placeholder_presence;
  std::int64_t applied_revision = 0;
  std::string content_presence;
  std::string scope_id;
  std::optional<std::string> parent_item_id;
  std::string name;
  std::optional<sql::Bytes> link_token;
  std::optional<std::int64_t> identity_generation;
  std::optional<std::string> content_hash;
  std::optional<std::int64_t> size;
  std::int64_t modified_unix_ms = 0;
};

sql::Result<ApplyFacts> read_apply_facts(const sql::Row& row) {
  ApplyFacts f;
  return sql::RowColumns(row)(f.kind)(f.placeholder_presence)(f.applied_revision)(f.content_presence)(f.scope_id)(
             f.parent_item_id)(f.name)(f.link_token)(f.identity_generation)(f.content_hash)(f.size)(f.modified_unix_ms)
      .finish(std::move(f));
}

// The row as the item state takes it; none for a row that breaks its rules.
std::optional<StoredItemFacts> stored_item_facts(ApplyFacts& row, std::string_view item_id,
                                                 std::int64_t local_change_sequence) {
  StoredItemFacts facts;
  facts.item_id = item_id;
  if (row.kind != "file" && row.kind != "folder") return std::nullopt;
  facts.folder = row.kind == "folder";
  auto placeholder = placeholder_presence_from_word(row.placeholder_presence);
  auto presence = content_presence_from_word(row.content_presence);
  if (!placeholder || !presence || row.applied_revision < 0 || local_change_sequence < 0) return std::nullopt;
  if (row.link_token) {
    if (!row.identity_generation || *row.identity_generation <= 0 || row.link_token->size() != 32) return std::nullopt;
    PlatformLinkFacts link;
    link.identity_generation = static_cast<std::uint64_t>(*row.identity_generation);
    std::copy(row.link_token->begin(), row.link_token->end(), link.link_token.begin());
    facts.link = link;
  } else if (row.identity_generation) {
    return std::nullopt;
  }
  if ((row.size && *row.size < 0) || row.modified_unix_ms < 0) return std::nullopt;
  facts.placeholder_present = *placeholder == PlaceholderPresence::present;
  facts.content_presence = *presence;
  facts.applied_revision = static_cast<std::uint64_t>(row.applied_revision);
  facts.local_change_sequence = static_cast<std::uint64_t>(local_change_sequence);
  facts.scope_id = std::move(row.scope_id);
  facts.stored.name = std::move(row.name);
  facts.stored.parent_item_id = std::move(row.parent_item_id);
  facts.stored.content_hash = std::move(row.content_hash);
  if (row.size) facts.stored.size = static_cast<std::uint64_t>(*row.size);
  facts.stored.modified_unix_ms = static_cast<std::uint64_t>(row.modified_unix_ms);
  return facts;
}

}  // namespace

std::expected<std::optional<ItemCollisionPlacementPlan>, CollisionPlanFailure> plan_item_collision_placement(
    StateStore& store, const RootKey& root_key, const RemoteChangeRecord& record, std::int64_t conflict_timestamp,
    PlacementPlatform platform, std::uint64_t generation) {
  return CollisionPlanner(store, root_key, record, platform).run(conflict_timestamp, generation);
}

std::expected<OperationDefinition, StoreError> build_item_remote_apply_operation(StateStore& store,
                                                                                const RootKey& root_key,
                                                                                const RemoteChangeRecord& record,
                                                                                std::int64_t local_change_sequence,
                                                                                std::uint64_t generation) {
  auto row = store.connection().query_single_row(item_collision_sql::load_item_apply_facts,
                                                 {root_key.view(), record.item_id}, &read_apply_facts,
                                                 sql::Caching::uncached);
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  const std::uint64_t fallback_size = row->size && *row->size > 0 ? static_cast<std::uint64_t>(*row->size) : 0;
  auto facts = stored_item_facts(*row, record.item_id, local_change_sequence);
  if (!facts) return std::unexpected(invalid_at_load());
  auto state = item_state_from_stored_facts(std::move(*facts));
  if (!state) return std::unexpected(invalid_at_load());

  const StoreError invalid_plan = StoreError::db(StoreOperation::write, StoreErrorKind::invalid_stored_data);
  auto tasks = plan_remote_apply_for_change(record, remote_record_item_update(*state, record), fallback_size);
  if (!tasks || tasks->size() != 1) return std::unexpected(invalid_plan);
  auto definition = operation_definition_from_plan_item(std::move(tasks->front()), generation);
  if (!definition) return std::unexpected(invalid_plan);
  return std::move(*definition);
}

}  // namespace velmora::core
