#include "store/operation_tasks/conflict_family_validation.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>
#include <vector>

#include "model/conflict/reservation_record.h"
#include "model/json/codec.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/operation_store/conflict_local_object_id.h"
#include "store/db/row_columns.h"
#include "store/db/sql_text.h"
#include "store/observations/kind_digest_id.h"
#include "store/roots/operation_reads.h"

namespace velmora::core {

namespace {

// ---- statements ----

// ?1 root, ?2 generation, ?3 preserve, ?4 apply, ?5 upload.
constexpr std::string_view family_count_sql =
    "SELECT COUNT(*) FROM operation_tasks WHERE root_key=?1 AND generation=?2 AND ((operation_id=?3 "
    "AND intent='preserve_conflict') OR (operation_id=?4 AND intent IN ('apply_remote_placement',"
    "'apply_remote_tombstone')) OR (operation_id=?5 AND intent='upload_content'))";

constexpr std::string_view task_expected_revision_sql =
    "SELECT expected_revision FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";

constexpr sql::ConstText without_guards_durable =
    " AND json_array_length(payload,'$.guards')=0"
    " AND COALESCE(json_extract(payload,'$.execution_binding'),'durable')='durable'";

// ?1 root, ?2 preserve, ?3 generation, ?4 apply revision, ?5 conflict, ?6
// item, ?7 planned object, ?8-?10 base, ?11 frozen sequence, ?12 reservation
// token, ?13 preconditions, ?14 source events, ?15 bypass.
constexpr auto preservation_shape_text =
    "SELECT COUNT(*) FROM operation_tasks WHERE root_key=?1 AND operation_id=?2 AND intent='preserve_conflict'"
    " AND executor_family='platform' AND priority='p2_safety' AND generation=?3 AND expected_revision=?4"
    " AND idempotency_key=?2 AND (?15=1 OR source_event_ids=?14) AND affected_identities=json_array(?6,?7)"
    " AND preconditions=?13 AND json_extract(payload,'$.payload.Conflict.root_key')=?1"
    " AND json_extract(payload,'$.payload.Conflict.conflict_id')=?5"
    " AND json_extract(payload,'$.payload.Conflict.original_item_id')=?6"
    " AND json_extract(payload,'$.payload.Conflict.local_object_id')=?7"
    " AND json_extract(payload,'$.payload.Conflict.lifecycle_generation')=?3"
    " AND json_extract(payload,'$.payload.Conflict.base_revision')=?8"
    " AND json_extract(payload,'$.payload.Conflict.base_content_version')=?9"
    " AND json_extract(payload,'$.payload.Conflict.base_fingerprint')=?10"
    " AND json_extract(payload,'$.payload.Conflict.pending_revision')=?4"
    " AND json_extract(payload,'$.payload.Conflict.frozen_local_sequence')=?11"
    " AND json_extract(payload,'$.payload.Conflict.reservation_token')=?12" +
    without_guards_durable;
constexpr std::string_view preservation_shape_sql = preservation_shape_text;

// ?1 root, ?2 apply, ?3 generation, ?4 apply revision, ?5 item, ?6 preserve,
// ?7 preconditions, ?8 source events, ?9 bypass.
constexpr auto apply_shape_text =
    "SELECT COUNT(*) FROM operation_tasks WHERE root_key=?1 AND operation_id=?2"
    " AND intent IN ('apply_remote_placement','apply_remote_tombstone') AND executor_family='platform'"
    " AND priority='p2_safety' AND generation=?3 AND expected_revision=?4 AND idempotency_key=?2"
    " AND (?9=1 OR source_event_ids=?8) AND affected_identities=json_array(?5) AND preconditions=?7"
    " AND json_extract(payload,'$.payload.Metadata.RemoteApply.logical_size')=0"
    " AND json_extract(payload,'$.payload.Metadata.RemoteApply.depends_on_operation_id')=?6"
    " AND json_extract(payload,'$.payload.Metadata.RemoteApply.effect')="
    "CASE intent WHEN 'apply_remote_placement' THEN 'UpdateOnlineOnly' ELSE 'RemoveSameLink' END" +
    without_guards_durable;
constexpr std::string_view apply_shape_sql = apply_shape_text;

// ?1 root, ?2 upload, ?3 generation, ?4 apply revision, ?5 item, ?6 planned
// object, ?7 preconditions, ?8 source events, ?9 bypass.
constexpr auto upload_shape_text =
    "SELECT COUNT(*) FROM operation_tasks WHERE root_key=?1 AND operation_id=?2 AND intent='upload_content'"
    " AND executor_family='transfer' AND priority='p3_user_mutation' AND generation=?3 AND expected_revision=?4"
    " AND idempotency_key=?2 AND (?9=1 OR source_event_ids=?8) AND affected_identities=json_array(?5,?6)"
    " AND preconditions=?7 AND json_extract(payload,'$.payload.TransferProgress')='UnknownTotal'" +
    without_guards_durable;
constexpr std::string_view upload_shape_sql = upload_shape_text;

// ?1 root, ?2 the conflict's scope, ?3 parent, ?4 collision key, ?5
// conflict, ?6 selected name.
constexpr std::string_view recovery_reservation_sql =
    "SELECT COUNT(*) FROM namespace_reservations WHERE root_key=?1 AND scope_id=?2 AND parent_identity=?3"
    " AND collision_key=?4 AND reservation_owner_kind='recovery' AND reservation_owner_id=?5 AND selected_name=?6";


constexpr std::string_view recovery_payload_sql =
    "SELECT COUNT(*) FROM operation_tasks WHERE root_key=?1 AND operation_id=?2"
    " AND json_extract(payload,'$.payload.Conflict.recovery_parent_identity')=?3"
    " AND json_extract(payload,'$.payload.Conflict.recovery_collision_key')=?4"
    " AND json_extract(payload,'$.payload.Conflict.recovery_selected_name')=?5";

// One row more than the largest expected set, so an extra dependency shows.
constexpr std::string_view family_dependencies_sql =
    "SELECT operation_id,depends_on_operation_id FROM operation_dependencies WHERE root_key=?1 "
    "AND operation_id IN (?2,?3,?4) ORDER BY operation_id,depends_on_operation_id LIMIT 4";


constexpr std::string_view latest_failure_category_sql =
    "SELECT failure_category FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 "
    "ORDER BY attempt_number DESC LIMIT 1";

constexpr std::string_view dependencies_settled_sql =
    "SELECT NOT EXISTS(SELECT 1 FROM operation_dependencies AS dependency WHERE dependency.root_key=?1"
    " AND dependency.operation_id=?2 AND COALESCE((SELECT parent.state FROM operation_attempts AS parent"
    " WHERE parent.root_key=dependency.root_key AND parent.operation_id=dependency.depends_on_operation_id"
    " ORDER BY parent.attempt_number DESC LIMIT 1),'')<>'succeeded')";

// The preservation waits at a checkpoint for a reason it may recover from.
constexpr std::string_view blocked_at_checkpoint_sql =
    "SELECT EXISTS(SELECT 1 FROM preservation_checkpoints AS checkpoint JOIN operation_attempts AS attempt"
    " ON attempt.root_key=checkpoint.root_key AND attempt.operation_id=checkpoint.operation_id"
    " AND attempt.attempt_number=checkpoint.attempt_number WHERE checkpoint.root_key=?1"
    " AND checkpoint.operation_id=?2 AND attempt.state='waiting_retry'"
    " AND checkpoint.failure_category=attempt.failure_category AND checkpoint.failure_category IN"
    " ('recovery_area_unavailable','source_changed','destination_collision','access_or_space_unavailable',"
    "'verification_failed','scope_policy_not_fenced','stale_action','platform_unavailable',"
    "'platform_operation_failed','cancelled','source_read_failed','destination_write_failed',"
    "'destination_flush_failed') AND checkpoint.phase IN ('blocked','destination_created','content_copied',"
    "'content_verified','identity_detached','platform_acknowledged'))";

constexpr std::string_view live_attempt_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 "
    "AND state IN ('runnable','running','waiting_retry') ORDER BY attempt_number DESC LIMIT 1)";

constexpr std::string_view apply_checkpoint_sql =
    "SELECT phase,terminal_disposition FROM remote_apply_checkpoints WHERE root_key=?1 AND operation_id=?2";

constexpr std::string_view recovery_leftovers_sql =
    "SELECT (SELECT COUNT(*) FROM namespace_reservations WHERE root_key=?1 AND reservation_owner_kind='recovery'"
    " AND reservation_owner_id=?2)+(SELECT COUNT(*) FROM recovery_records WHERE root_key=?1 AND conflict_id=?2)";

// ---- the generation-state table ----

using States = std::initializer_list<std::string_view>;

bool one_of(const std::optional<std::string>& state, States states) {
  if (!state) return false;
  for (std::string_view s : states)
    if (*state == s) return true;
  return false;
}

struct PreservationProgress {
  std::optional<std::string> latest;
  bool dependencies_settled = false;
  bool blocked_at_checkpoint = false;
};

// The preservation column; none for a state the table does not know.
std::optional<bool> preservation_fits(std::string_view state, const PreservationProgress& p) {
  if (state == "detected") return one_of(p.latest, {"pending"});
  if (state == "preservation_pending")
    return one_of(p.latest, {"pending"}) || (one_of(p.latest, {"runnable"}) && p.dependencies_settled) ||
           p.blocked_at_checkpoint;
  if (state == "preserving_local") return one_of(p.latest, {"running"}) || p.blocked_at_checkpoint;
  if (state == "blocked_preserving_original") return one_of(p.latest, {"waiting_retry"});
  for (std::string_view done : {"local_copy_durable", "applying_remote_original", "copy_upload_pending", "resolved",
                                "recovery_only"})
    if (state == done) return one_of(p.latest, {"succeeded"});
  return std::nullopt;
}

// The apply and upload columns of a known state.
bool apply_and_upload_fit(std::string_view state, const std::optional<std::string>& apply,
                          const std::optional<std::string>& upload) {
  if (state == "local_copy_durable") return one_of(apply, {"pending", "runnable"}) && one_of(upload, {"pending"});
  if (state == "applying_remote_original")
    return one_of(apply, {"running", "waiting_retry"}) && one_of(upload, {"pending"});
  if (state == "copy_upload_pending")
    return one_of(apply, {"succeeded"}) && one_of(upload, {"pending", "runnable", "running"});
  if (state == "resolved" || state == "recovery_only")
    return one_of(apply, {"succeeded"}) && one_of(upload, {"succeeded", "cancelled"});
  return one_of(apply, {"pending"}) && one_of(upload, {"pending"});
}

StoreError refused(std::string detail) { return invalid_stored_data_at_load(std::move(detail)); }

StoreError failed(const sql::DatabaseError& e) { return store_error_at(StoreOperation::load, e); }

struct Dependency {
  std::string operation_id;
  std::string depends_on;
  friend bool operator==(const Dependency&, const Dependency&) = default;
  friend auto operator<=>(const Dependency&, const Dependency&) = default;
};

class GenerationCheck {
 public:
  GenerationCheck(StateStore& store, const RootKey& root_key, const ConflictRecord& conflict,
                  const ConflictGenerationFacts& generation, const ConflictGenerationFacts* previous, bool is_last)
      : conn_(store.connection()), root_(root_key.view()), c_(conflict), g_(generation), previous_(previous),
        is_last_(is_last) {}

  std::expected<void, StoreError> run() {
    if (!g_.preservation_operation_id || !g_.apply_operation_id || !g_.upload_operation_id)
      return std::unexpected(refused("a generation's operation family is incomplete"));
    preserve_ = *g_.preservation_operation_id;
    apply_ = *g_.apply_operation_id;
    upload_ = *g_.upload_operation_id;
    auto family = count(family_count_sql, {root_, g_.generation, preserve_, apply_, upload_});
    if (!family) return std::unexpected(family.error());
    if (auto planned = plan_values(); !planned) return planned;
    auto shapes = exact_shapes();
    if (!shapes) return std::unexpected(shapes.error());
    if (recovery_) {
      if (auto agrees = recovery_payload_agrees(); !agrees) return agrees;
    }
    auto dependencies = dependencies_as_planned();
    if (!dependencies) return std::unexpected(dependencies.error());
    if (*family != 3 || !*shapes || !*dependencies)
      return std::unexpected(refused("the generation's operations are not the planned family"));
    return progress();
  }

 private:
  // What the planner derived for this generation.
  std::expected<void, StoreError> plan_values() {
    if (g_.generation < 1 || g_.frozen_local_sequence < 0)
      return std::unexpected(refused("generation numbers out of range"));
    auto object = derive_conflict_local_object_id(root_, c_.item_id, c_.conflict_id,
                                                  static_cast<std::uint64_t>(g_.generation),
                                                  static_cast<std::uint64_t>(g_.frozen_local_sequence),
                                                  g_.planned_local_object_identity);
    if (!object) return std::unexpected(refused("the planned local object identity does not derive"));
    object_ = std::move(*object);
    if (!c_.base_revision || !c_.base_content_version || !c_.base_fingerprint)
      return std::unexpected(refused("the conflict has no complete base"));
    auto revision = conn_.query_single_row(task_expected_revision_sql, {root_, apply_},
                                           [](const sql::Row& row) { return row.opt_i64(0); }, sql::Caching::uncached);
    if (!revision && !revision.error().is_no_rows()) return std::unexpected(failed(revision.error()));
    if (!revision || !*revision || **revision < 1)
      return std::unexpected(refused("the apply operation has no expected revision"));
    apply_revision_ = **revision;
    bypass_ = c_.pending_revision && apply_revision_ < *c_.pending_revision;
    token_ = derive_kind_digest_id("reservation", {root_, std::string_view(c_.conflict_id)});
    preconditions_ = json::write(
        std::vector<std::string>{"conflict operation revision:" + std::to_string(g_.active_operation_revision)});
    if (c_.conflict_state == "recovery_required" && c_.selected_recovery_placement_json) return recovery_reserved();
    return {};
  }

  // The copy's name under its recovery parent is reserved for this conflict,
  // exactly as the conflict records it.
  std::expected<void, StoreError> recovery_reserved() {
    auto names = decode_conflict_reservation_json(c_.selected_recovery_placement_json);
    if (!names) return std::unexpected(refused("the selected recovery placement does not decode"));
    auto reserved = count(recovery_reservation_sql,
                          {root_, std::string_view(c_.scope_id), std::string_view(names->parent_identity),
                           std::string_view(names->collision_key), std::string_view(c_.conflict_id),
                           std::string_view(names->selected_name)});
    if (!reserved) return std::unexpected(reserved.error());
    if (*reserved != 1) return std::unexpected(refused("the recovery reservation is not the conflict's"));
    recovery_ = std::move(*names);
    return {};
  }

  // The preservation carries the same recovery names the reservation holds.
  std::expected<void, StoreError> recovery_payload_agrees() {
    auto payload = conn_.query_single_row(operation_read_sql::payload, {root_, preserve_}, &read_first_text,
                                          sql::Caching::uncached);
    if (!payload) {
      if (payload.error().is_no_rows()) return std::unexpected(StoreError::not_found("preservation task"));
      return std::unexpected(failed(payload.error()));
    }
    auto envelope = json::read<StoredConflictPayloadEnvelope>(*payload);
    const auto* conflict = envelope ? std::get_if<ConflictOperationPayload>(&envelope->payload) : nullptr;
    if (conflict == nullptr) return std::unexpected(refused("the preservation payload does not decode"));
    const auto within = [](const std::optional<std::string>& t) {
      return t && !t->empty() && t->size() <= 1024;
    };
    if (!within(conflict->recovery_parent_identity) || !within(conflict->recovery_collision_key) ||
        !within(conflict->recovery_selected_name) ||
        ConflictReservationNames{*conflict->recovery_parent_identity, *conflict->recovery_collision_key,
                                 *conflict->recovery_selected_name} != *recovery_) {
      return std::unexpected(refused("the preservation names another recovery reservation"));
    }
    auto stored = count(recovery_payload_sql,
                        {root_, preserve_, std::string_view(recovery_->parent_identity),
                         std::string_view(recovery_->collision_key), std::string_view(recovery_->selected_name)});
    if (!stored) return std::unexpected(stored.error());
    if (*stored != 1) return std::unexpected(refused("the preservation names another recovery reservation"));
    return {};
  }

  // Whether each of the three tasks is exactly as planned.
  std::expected<bool, StoreError> exact_shapes() {
    auto preserved = count(preservation_shape_sql,
                           {root_, preserve_, g_.generation, apply_revision_, std::string_view(c_.conflict_id),
                            std::string_view(c_.item_id), std::string_view(object_), *c_.base_revision,
                            *c_.base_content_version, std::string_view(*c_.base_fingerprint),
                            g_.frozen_local_sequence, std::string_view(token_), std::string_view(preconditions_),
                            std::string_view(c_.source_events_json), bypass_});
    if (!preserved) return std::unexpected(preserved.error());
    auto applied = count(apply_shape_sql, {root_, apply_, g_.generation, apply_revision_,
                                           std::string_view(c_.item_id), preserve_, std::string_view(preconditions_),
                                           std::string_view(c_.source_events_json), bypass_});
    if (!applied) return std::unexpected(applied.error());
    auto uploaded = count(upload_shape_sql, {root_, upload_, g_.generation, apply_revision_,
                                             std::string_view(c_.item_id), std::string_view(object_),
                                             std::string_view(preconditions_),
                                             std::string_view(c_.source_events_json), bypass_});
    if (!uploaded) return std::unexpected(uploaded.error());
    return *preserved == 1 && *applied == 1 && *uploaded == 1;
  }

  // Apply after preserve, upload after apply, and this preserve after the
  // previous generation's; nothing else.
  std::expected<bool, StoreError> dependencies_as_planned() {
    std::vector<Dependency> expected = {{std::string(apply_), std::string(preserve_)},
                                        {std::string(upload_), std::string(apply_)}};
    if (previous_) {
      if (!previous_->preservation_operation_id)
        return std::unexpected(refused("the previous generation has no preservation"));
      expected.push_back({std::string(preserve_), *previous_->preservation_operation_id});
    }
    std::sort(expected.begin(), expected.end());
    auto rows = conn_.query_rows(
        family_dependencies_sql, {root_, preserve_, apply_, upload_},
        [](const sql::Row& row) -> sql::Result<Dependency> {
          Dependency d;
          return sql::RowColumns(row)(d.operation_id)(d.depends_on).finish(std::move(d));
        },
        sql::Caching::uncached);
    if (!rows) return std::unexpected(failed(rows.error()));
    return *rows == expected;
  }

  std::expected<void, StoreError> progress() {
    const bool scope_blocked = c_.conflict_state == "recovery_required" && !c_.selected_recovery_placement_json &&
                               (c_.blocking_reason == "scope_read_only" || c_.blocking_reason == "scope_removed");
    if (scope_blocked) return scope_blocked_family();
    PreservationProgress p;
    auto latest = latest_state(preserve_);
    if (!latest) return std::unexpected(latest.error());
    p.latest = std::move(*latest);
    auto settled = count(dependencies_settled_sql, {root_, preserve_});
    if (!settled) return std::unexpected(settled.error());
    auto blocked = count(blocked_at_checkpoint_sql, {root_, preserve_});
    if (!blocked) return std::unexpected(blocked.error());
    p.dependencies_settled = *settled != 0;
    p.blocked_at_checkpoint = *blocked != 0;
    auto fits = preservation_fits(g_.generation_state, p);
    if (!fits || !*fits) return std::unexpected(refused("the preservation's progress disagrees with the generation"));
    auto apply = latest_state(apply_);
    if (!apply) return std::unexpected(apply.error());
    auto upload = latest_state(upload_);
    if (!upload) return std::unexpected(upload.error());
    if (is_last_) {
      if (apply_and_upload_fit(g_.generation_state, *apply, *upload)) return {};
      return std::unexpected(refused("the family's progress disagrees with the generation"));
    }
    // A superseded generation's apply and upload have ended for good.
    auto live = count(live_attempt_exists_sql, {root_, apply_});
    if (!live) return std::unexpected(live.error());
    if (one_of(*apply, {"cancelled", "succeeded"}) && one_of(*upload, {"cancelled", "succeeded"}) && *live == 0)
      return {};
    return std::unexpected(refused("a superseded generation still has work under way"));
  }

  // A family stopped because its scope went read-only or away: each operation
  // stopped (or already past the point the rule names), and no recovery
  // left behind.
  std::expected<void, StoreError> scope_blocked_family() {
    std::array<std::optional<std::string>, 3> state;
    std::array<std::optional<std::string>, 3> category;
    const std::array<std::string_view, 3> ids = {preserve_, apply_, upload_};
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto s = latest_state(ids[i]);
      if (!s) return std::unexpected(s.error());
      state[i] = std::move(*s);
      auto f = latest_text(latest_failure_category_sql, ids[i]);
      if (!f) return std::unexpected(f.error());
      category[i] = std::move(*f);
    }
    auto checkpoint = conn_.query_single_row(
        apply_checkpoint_sql, {root_, apply_},
        [](const sql::Row& row) -> sql::Result<std::pair<std::string, std::optional<std::string>>> {
          std::pair<std::string, std::optional<std::string>> r;
          return sql::RowColumns(row)(r.first)(r.second).finish(std::move(r));
        },
        sql::Caching::uncached);
    if (!checkpoint && !checkpoint.error().is_no_rows()) return std::unexpected(failed(checkpoint.error()));
    const std::optional<std::string> phase = checkpoint ? std::optional(checkpoint->first) : std::nullopt;
    const std::optional<std::string> disposition = checkpoint ? checkpoint->second : std::nullopt;
    const auto stopped = [&](std::size_t i) {
      return one_of(state[i], {"cancelled"}) && one_of(category[i], {"capability_disabled"});
    };
    const bool verified = g_.verified_platform_identity.has_value();
    const bool preserved = one_of(state[0], {"succeeded"});
    const bool accepted =
        (stopped(0) && stopped(1) && stopped(2) && (!phase || one_of(disposition, {"scope_policy_fenced"}))) ||
        (preserved && stopped(1) && stopped(2) && verified) ||
        (preserved && one_of(state[1], {"running"}) && stopped(2) && verified &&
         one_of(phase, {"platform_acknowledged", "effect_started"}) && !disposition) ||
        (preserved && one_of(state[1], {"cancelled"}) && one_of(category[1], {"remote_metadata_invalidated"}) &&
         stopped(2) && verified && one_of(phase, {"effect_started"}) &&
         one_of(disposition, {"superseded_newer_revision"}));
    auto leftovers = count(recovery_leftovers_sql, {root_, std::string_view(c_.conflict_id)});
    if (!leftovers) return std::unexpected(leftovers.error());
    if (accepted && *leftovers == 0) return {};
    return std::unexpected(refused("a scope-blocked family is not stopped cleanly"));
  }

  std::expected<std::int64_t, StoreError> count(std::string_view statement, sql::Params params) {
    auto v = conn_.query_i64(statement, params, sql::Caching::uncached);
    if (!v) return std::unexpected(failed(v.error()));
    return *v;
  }

  // A missing attempt reads as none, which no column of the table accepts.
  std::expected<std::optional<std::string>, StoreError> latest_text(std::string_view statement,
                                                                    std::string_view operation_id) {
    auto v = conn_.query_single_row(statement, {root_, operation_id},
                                    [](const sql::Row& row) { return row.opt_text(0); }, sql::Caching::uncached);
    if (v) return std::move(*v);
    if (v.error().is_no_rows()) return std::nullopt;
    return std::unexpected(failed(v.error()));
  }

  std::expected<std::optional<std::string>, StoreError> latest_state(std::string_view operation_id) {
    return latest_text(operation_read_sql::latest_attempt_state_by_maximum, operation_id);
  }

  sql::Connection& conn_;
  std::string_view root_;
  const ConflictRecord& c_;
  const ConflictGenerationFacts& g_;
  const ConflictGenerationFacts* previous_;
  bool is_last_;
  std::string_view preserve_, apply_, upload_;
  std::string object_, token_, preconditions_;
  std::int64_t apply_revision_ = 0;
  bool bypass_ = false;
  std::optional<ConflictReservationNames> recovery_;  // when a recovery name is reserved
};

}  // namespace

std::expected<void, StoreError> validate_conflict_generation_operations(StateStore& store, const RootKey& root_key,
                                                                        const ConflictRecord& conflict,
                                                                        const ConflictGenerationFacts& generation,
                                                                        const ConflictGenerationFacts* previous,
                                                                        bool is_last) {
  return GenerationCheck(store, root_key, conflict, generation, previous, is_last).run();
}

}  // namespace velmora::core
