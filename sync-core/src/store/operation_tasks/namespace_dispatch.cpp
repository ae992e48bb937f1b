#include "store/operation_tasks/namespace_dispatch.h"

#include <algorithm>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "model/json/codec.h"
#include "model/json/parse.h"
#include "model/json/shape.h"
#include "store/observed_delete_store/observed_delete_guard.h"
#include "model/operation/local_mutation_plan.h"
#include "model/operation/namespace_request_digest.h"
#include "model/operation/payload.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/echo/handoff_dependencies.h"
#include "store/item_runtime/reservation_parent.h"
#include "store/operation_tasks/dispatch_lookups.h"
#include "store/operation_tasks/dispatch_rows.h"
#include "store/roots/root_reads.h"
#include "store/roots/item_link_settled.h"
#include "store/roots/target_placement.h"
#include "store/roots/operation_reads.h"

namespace velmora::core {

namespace {

using Check = StoreCheckFailure;
template <class T>
using Checked = std::expected<T, Check>;

constexpr std::size_t max_listed = 512;
constexpr std::size_t max_dependencies = 128;

std::unexpected<Check> refuse(Check c = Check::refused) { return std::unexpected(c); }

// The remote task's stored document: its payload and its execution binding,
// which must be present; other members are not looked at.
struct HandoffDocument {
  OperationPayload payload;
  OperationDurability execution_binding = OperationDurability::durable;
};

constexpr auto json_shape(std::type_identity<HandoffDocument>) {
  using T = HandoffDocument;
  return json::record<T>("StoredOperationPayloadEnvelope", json::field<&T::payload>("payload"),
                         json::field<&T::execution_binding>("execution_binding"));
}

struct KindRule {
  std::string_view echo_kind;
  NamespaceMutationKind kind;
  std::string_view intent;
  LocalMutationKind draft_intent;
  std::string_view proving_event;
};

constexpr KindRule kind_rules[] = {
    {"folder_create", NamespaceMutationKind::folder_create, "create_remote_folder", LocalMutationKind::create_folder,
     "created"},
    {"rename", NamespaceMutationKind::rename, "rename_remote_item", LocalMutationKind::namespace_change, "renamed"},
    {"move", NamespaceMutationKind::move, "move_remote_item", LocalMutationKind::namespace_change, "moved"},
    {"delete", NamespaceMutationKind::delete_item, "delete_remote_item", LocalMutationKind::deletion, "deleted"},
};

std::optional<std::vector<std::string>> bounded_texts(std::string_view text) {
  auto list = json::read<std::vector<std::string>>(text);
  if (!list) return std::nullopt;
  for (const std::string& t : *list) {
    if (!is_sized_text(t)) return std::nullopt;
  }
  return std::move(*list);
}

template <class T>
Checked<std::optional<T>> or_store_failure(sql::Result<std::optional<T>> r) {
  if (!r) return refuse(Check::store_failure);
  return std::move(*r);
}

std::string_view word_of(ItemKind kind) { return json::variant_name(kind); }

Check placement_failure(PlacementResolutionError e) {
  switch (e) {
    case PlacementResolutionError::invalid: return Check::refused;
    case PlacementResolutionError::database: return Check::store_failure;
    case PlacementResolutionError::ancestry_limit: return Check::precondition_failed;
  }
  return Check::refused;
}

// The facts one dispatch check gathers, step by step.
class DispatchCheck {
 public:
  DispatchCheck(StateStore& store, const RootKey& root_key, const NamespaceDispatchRequest& request,
                std::int64_t now_unix_ms)
      : store_(store), conn_(store.connection()), root_(root_key), request_(request), now_(now_unix_ms) {}

  Checked<NamespaceDispatchAuthorization> run() {
    for (auto step : {&DispatchCheck::observed_delete_guard, &DispatchCheck::authority, &DispatchCheck::handoff,
                      &DispatchCheck::echo_expectation, &DispatchCheck::remote_task, &DispatchCheck::source_task,
                      &DispatchCheck::dependencies, &DispatchCheck::source_attempt, &DispatchCheck::remote_attempt,
                      &DispatchCheck::mutation_shape, &DispatchCheck::local_object, &DispatchCheck::reservation_parent,
                      &DispatchCheck::expected_placement, &DispatchCheck::journal_events, &DispatchCheck::parent_item,
                      &DispatchCheck::target_item, &DispatchCheck::placements, &DispatchCheck::folder_delete_proof}) {
      if (auto r = (this->*step)(); !r) return std::unexpected(r.error());
    }
    return authorization();
  }

 private:
  bool is(NamespaceMutationKind k) const { return rule_->kind == k; }

  Checked<void> observed_delete_guard() {
    auto under = affected_identity_under_observed_delete(store_, root_, request_.operation_id);
    if (!under) return refuse(Check::store_failure);
    if (*under) return refuse();
    return {};
  }

  Checked<void> authority() {
    auto row = sql::optional_row(read_active_authority_generation(conn_, root_.view()));
    if (!row) return refuse(Check::store_failure);
    if (!*row || !**row || ***row < 1) return refuse();
    authority_ = ***row;
    return {};
  }

  Checked<void> handoff() {
    auto row = conn_.query_rows(
        "SELECT authority_generation,source_operation_id FROM mutation_echo_handoffs WHERE root_key=?1 AND "
        "mutation_operation_id=?2",
        {root_.view(), request_.operation_id.view()},
        [](const sql::Row& r) -> sql::Result<std::pair<std::int64_t, std::string>> {
          auto generation = r.i64(0);
          if (!generation) return std::unexpected(generation.error());
          auto source = r.text(1);
          if (!source) return std::unexpected(source.error());
          return std::pair{*generation, std::move(*source)};
        },
        sql::Caching::uncached);
    if (!row) return refuse(Check::store_failure);
    if (row->empty()) return refuse();
    auto& [generation, source] = row->front();
    if (generation < 1 || !is_sized_text(source)) return refuse();
    handoff_generation_ = generation;
    source_id_ = std::move(source);
    return {};
  }

  Checked<void> echo_expectation() {
    auto row = or_store_failure(read_echo_expectation_row(conn_, root_, source_id_));
    if (!row) return refuse(row.error());
    if (!*row) return refuse();
    echo_ = std::move(**row);
    if (echo_.authority_generation != authority_ || echo_.authority_generation != handoff_generation_ ||
        echo_.response_state != "pending") {
      return refuse(Check::precondition_failed);
    }
    if (echo_.scan_state != "pending" || echo_.echo_state != "pending" || echo_.authoritative_echo_revision) {
      return refuse(Check::precondition_failed);
    }
    auto object = LocalObjectId::from_bytes(echo_.local_object_id);
    if (echo_.client_mutation_id.size() != client_mutation_id_.size() || !object || echo_.sequence < 1) {
      return refuse();
    }
    std::copy(echo_.client_mutation_id.begin(), echo_.client_mutation_id.end(), client_mutation_id_.begin());
    object_id_ = *object;
    return {};
  }

  Checked<void> remote_task() {
    auto row = or_store_failure(read_task_definition_row(conn_, root_, request_.operation_id.view()));
    if (!row) return refuse(row.error());
    if (!*row) return refuse();
    remote_ = std::move(**row);
    if (remote_.executor_family != "mutation" || remote_.generation < 1 || !is_sized_text(remote_.preconditions) ||
        !json::parse(remote_.preconditions)) {
      return refuse();
    }
    auto events = bounded_texts(remote_.source_event_ids);
    auto affected = bounded_texts(remote_.affected_identities);
    if (!events || events->empty() || events->size() > max_listed || !affected || affected->size() > max_listed) {
      return refuse();
    }
    remote_events_ = std::move(*events);
    remote_affected_ = std::move(*affected);
    auto document = json::read<HandoffDocument>(remote_.payload);
    if (!document || document->execution_binding != OperationDurability::durable) return refuse();
    const auto* handoff = std::get_if<MutationEchoHandoffV1>(&document->payload);
    if (handoff == nullptr || handoff->source_operation_id != source_id_) return refuse();
    return {};
  }

  Checked<void> source_task() {
    auto row = or_store_failure(read_task_summary_row(conn_, root_, source_id_));
    if (!row) return refuse(row.error());
    if (!*row) return refuse();
    const TaskSummaryRow& source = **row;
    if (source.intent != "reconcile_local_observation" || source.executor_family != "metadata") return refuse();
    auto events = bounded_texts(source.source_event_ids);
    if (!events || *events != remote_events_) return refuse();
    // The plan reader validates the plan as it reads it.
    auto envelope = json::read<PayloadEnvelope>(source.payload);
    if (!envelope) return refuse();
    auto* plan = std::get_if<EncodedPayload>(&envelope->payload);
    if (plan == nullptr || plan->local_object_id != object_id_) return refuse();
    if (echo_.sequence < 0 || static_cast<std::uint64_t>(echo_.sequence) != plan->terminal_sequence) return refuse();
    plan_ = std::move(*plan);
    if (plan_.namespace_after_create) {
      if (plan_.source_authority_generation != static_cast<std::uint64_t>(authority_)) return refuse();
      auto settled = check_item_link_settled(store_, root_, plan_);
      if (!settled) return refuse(Check::store_failure);
      if (!*settled) return refuse();
    }
    return {};
  }

  Checked<void> dependencies() {
    auto rows = list_operation_dependencies(conn_, root_, request_.operation_id.view(),
                                            static_cast<std::int64_t>(max_dependencies + 1));
    if (!rows) return refuse(Check::store_failure);
    if (rows->size() > max_dependencies) return refuse();
    if (!std::all_of(rows->begin(), rows->end(), [](const std::string& id) { return is_sized_text(id); })) {
      return refuse();
    }
    std::sort(rows->begin(), rows->end());
    if (std::adjacent_find(rows->begin(), rows->end()) != rows->end()) return refuse();
    auto source = OperationId::from(source_id_);
    if (!source) return refuse();
    auto required = required_handoff_dependencies(store_, root_, *source);
    if (!required) return refuse(required.error());
    if (*required != *rows) return refuse();
    return {};
  }

  Checked<void> source_attempt() {
    auto row = or_store_failure(read_newest_attempt_row(conn_, root_, source_id_));
    if (!row) return refuse(row.error());
    if (!*row || (*row)->attempt_number < 0 || (*row)->state != "succeeded") return refuse();
    return {};
  }

  Checked<void> remote_attempt() {
    auto row = or_store_failure(read_newest_attempt_row(conn_, root_, request_.operation_id.view()));
    if (!row) return refuse(row.error());
    if (!*row) return refuse();
    const LeasedAttemptRow& attempt = **row;
    if (attempt.attempt_number < 1 || attempt.attempt_number != request_.attempt_number ||
        attempt.state != "running" || !attempt.lease_generation || *attempt.lease_generation < 0 ||
        *attempt.lease_generation != request_.lease_generation) {
      return refuse();
    }
    if (attempt.started_unix_ms && (*attempt.started_unix_ms < 0 || *attempt.started_unix_ms > now_)) {
      return refuse();
    }
    return {};
  }

  Checked<void> mutation_shape() {
    const auto found = std::find_if(std::begin(kind_rules), std::end(kind_rules),
                                    [&](const KindRule& r) { return r.echo_kind == echo_.expected_mutation_kind; });
    if (found == std::end(kind_rules)) return refuse();
    rule_ = &*found;
    if (remote_.intent != rule_->intent) return refuse();
    if (echo_.expected_item_kind != "file" && echo_.expected_item_kind != "folder") return refuse();
    if (plan_.draft_intent != rule_->draft_intent) return refuse();
    const std::vector<std::string> only_item = {echo_.expected_item_id.value_or("")};
    if (is(NamespaceMutationKind::folder_create)) {
      if (echo_.expected_item_id || echo_.expected_revision || remote_.expected_revision ||
          !echo_.expected_parent_item_id || plan_.object_kind != ItemKind::folder) {
        return refuse();
      }
      if (remote_affected_ != std::vector<std::string>{*echo_.expected_parent_item_id}) return refuse();
      return {};
    }
    if (!echo_.expected_item_id || !echo_.expected_revision || remote_.expected_revision != echo_.expected_revision ||
        remote_affected_ != only_item) {
      return refuse();
    }
    const bool has_parent = echo_.expected_parent_item_id.has_value();
    if (is(NamespaceMutationKind::delete_item) ? has_parent : !has_parent) return refuse();
    return {};
  }

  Checked<void> local_object() {
    auto row = or_store_failure(read_local_object_row(conn_, root_, echo_.local_object_id));
    if (!row) return refuse(row.error());
    if (!*row) return refuse();
    object_ = std::move(**row);
    if (!object_facts_sound() || !object_lane_fits() || !object_state_fits() || !object_base_fits()) return refuse();
    return {};
  }

  bool object_facts_sound() const {
    const auto& o = object_;
    return o.platform_key.size() == 32 && o.platform_identity_generation >= 1 &&
           static_cast<std::uint64_t>(o.platform_identity_generation) == plan_.identity_generation &&
           o.creation_evidence >= 0 && o.current_size >= 0 && o.current_modified_100ns >= 0 &&
           o.last_event_unix_ms >= 0 && o.local_change_sequence >= 1 &&
           static_cast<std::uint64_t>(o.local_change_sequence) == plan_.terminal_sequence && o.last_order >= 1 &&
           o.journal_id.has_value() == o.observed_usn.has_value() && (!o.journal_id || o.journal_id->size() == 8) &&
           (!o.observed_usn || *o.observed_usn >= 0) && (o.kind == "file" || o.kind == "folder") &&
           word_of(plan_.object_kind) == o.kind && echo_.expected_item_kind == o.kind;
  }

  bool object_lane_fits() const {
    if (const auto* unlinked = std::get_if<UnlinkedLane>(&plan_.lane)) {
      return is(NamespaceMutationKind::folder_create) && unlinked->local_object_id == object_id_ &&
             !object_.linked_item_id && !object_.linked_scope_id;
    }
    const auto& linked = std::get<LinkedLane>(plan_.lane);
    return !is(NamespaceMutationKind::folder_create) && object_.linked_item_id == linked.stable_item_id;
  }

  bool object_state_fits() const {
    if (is(NamespaceMutationKind::delete_item)) {
      return object_.lifecycle == "missing" && object_.dirty_state == "delete_pending";
    }
    return object_.lifecycle == "present" && object_.dirty_state == "dirty";
  }

  bool object_base_fits() const {
    const auto& o = object_;
    if (!plan_.base) {
      return !o.base_remote_revision && !o.base_content_size && !o.base_content_version && !o.base_fingerprint;
    }
    const auto& base = *plan_.base;
    return o.base_remote_revision == static_cast<std::int64_t>(base.revision) && o.base_content_size &&
           *o.base_content_size >= 0 && o.base_content_version == static_cast<std::int64_t>(base.content_version) &&
           o.base_fingerprint == base.fingerprint;
  }

  Checked<void> reservation_parent() {
    std::optional<std::string_view> scope;
    std::optional<std::string_view> item;
    ParentAdmission mode =
        is(NamespaceMutationKind::folder_create) ? ParentAdmission::sync_root_folder_only : ParentAdmission::strict;
    if (object_.linked_scope_id && echo_.expected_item_id && echo_.expected_revision) {
      scope = *object_.linked_scope_id;
      item = *echo_.expected_item_id;
      mode = *echo_.expected_revision == 0 ? ParentAdmission::sync_root_folder_only
                                           : ParentAdmission::unmaterialised_scope_root;
    }
    auto parent = resolve_reservation_parent(store_, root_, object_.current_placement, scope, item, mode);
    if (!parent || !*parent) return refuse();
    parent_ = std::move(**parent);
    return {};
  }

  Checked<void> expected_placement() {
    if (is(NamespaceMutationKind::delete_item)) {
      if (echo_.expected_placement) return refuse();
    } else if (echo_.expected_placement != object_.current_placement) {
      return refuse();
    }
    return {};
  }

  // The placement rule of one event: it carries the echo's placement when the
  // echo expects one and none otherwise, except that a delete takes any.
  bool placement_fits(const ObservationEventRow& event) const {
    if (echo_.expected_placement) return event.after_placement == echo_.expected_placement;
    return !event.after_placement || is(NamespaceMutationKind::delete_item);
  }

  bool terminal_kind_fits(const ObservationEventRow& event) const {
    if (event.kind == rule_->proving_event) return true;
    if (is(NamespaceMutationKind::folder_create) &&
        (event.kind == "content_modified" || event.kind == "metadata_modified")) {
      return true;
    }
    return plan_.content_followup && event.kind == "content_modified";
  }

  Checked<void> journal_events() {
    bool proven = false;
    for (const std::string& event_id : remote_events_) {
      auto row = or_store_failure(read_observation_event_row(conn_, root_, event_id));
      if (!row) return refuse(row.error());
      if (!*row) return refuse();
      const ObservationEventRow& event = **row;
      if (!event_belongs(event) || !event_observed_object(event)) return refuse();
      if (event.kind == rule_->proving_event) {
        if (!placement_fits(event)) return refuse();
        proven = true;
      }
      if (static_cast<std::uint64_t>(event.sequence) == plan_.terminal_sequence &&
          (!terminal_kind_fits(event) || !placement_fits(event) || object_.last_event_id != event_id)) {
        return refuse();
      }
    }
    if (!proven) return refuse();
    return {};
  }

  bool event_belongs(const ObservationEventRow& event) const {
    return event.local_object_id == echo_.local_object_id && event.sequence >= 1 &&
           static_cast<std::uint64_t>(event.sequence) <= plan_.terminal_sequence &&
           event.planned_operation_id == source_id_ && event.status == "planned";
  }

  bool event_observed_object(const ObservationEventRow& event) const {
    if (event.observed_platform_key != object_.platform_key ||
        event.observed_generation != object_.platform_identity_generation ||
        event.observed_creation_evidence != object_.creation_evidence) {
      return false;
    }
    const bool terminal = static_cast<std::uint64_t>(event.sequence) == plan_.terminal_sequence;
    const bool linked_folder_namespace = object_.kind == "folder" && std::holds_alternative<LinkedLane>(plan_.lane) &&
                                         (is(NamespaceMutationKind::rename) || is(NamespaceMutationKind::move));
    if (!terminal || linked_folder_namespace) return true;
    return event.observed_size == object_.current_size &&
           event.observed_modified_100ns == object_.current_modified_100ns;
  }

  static bool settled_folder_in(const ItemStateRow& item, std::string_view scope) {
    return item.scope_id == scope && item.kind == "folder" && item.revision_settled() && item.tombstone == 0 &&
           (item.role == "owner" || item.role == "collaborator") && item.local_mutation_state == "clean" &&
           item.pending_remote_action == "none" && item.conflict_state == "none";
  }

  Checked<void> parent_item() {
    if (!echo_.expected_parent_item_id) return {};
    if (*echo_.expected_parent_item_id != parent_.parent_item_id) return refuse();
    auto row = or_store_failure(read_item_state_row(conn_, root_, parent_.parent_item_id));
    if (!row) return refuse(row.error());
    if (*row) {
      if (!settled_folder_in(**row, parent_.scope_id)) return refuse();
      return {};
    }
    auto orphan = orphan_owner_folder_unmaterialised(store_, root_, parent_.scope_id, parent_.parent_item_id);
    if (!orphan) return refuse(Check::store_failure);
    if (!*orphan) return refuse();
    return {};
  }

  NameSlot slot() const {
    return {parent_.scope_id, parent_.parent_item_id, parent_.collision_key, parent_.component};
  }

  Checked<void> target_item() {
    if (!echo_.expected_item_id) {
      auto reserved = local_object_reservation_exists(store_, root_, slot(), object_id_);
      if (!reserved) return refuse(Check::store_failure);
      if (!*reserved) return refuse();
      return {};
    }
    auto row = or_store_failure(read_item_state_row(conn_, root_, *echo_.expected_item_id));
    if (!row) return refuse(row.error());
    if (!*row) return refuse();
    const ItemStateRow& item = **row;
    if (item.scope_id != object_.linked_scope_id.value_or("") ||
        (item.role != "owner" && item.role != "collaborator") || item.kind != echo_.expected_item_kind ||
        !item.revision_settled() || item.tombstone != 0 || item.revision != echo_.expected_revision ||
        item.local_mutation_state != "clean" || item.pending_remote_action != "none" || item.conflict_state != "none") {
      return refuse();
    }
    if (!runtime_base_fits(item)) return refuse(Check::invalid);
    if (is(NamespaceMutationKind::delete_item)) {
      if (object_.current_placement.empty()) return refuse();
      return {};
    }
    auto reserved = item_reservation_exists(store_, root_, slot(), *echo_.expected_item_id);
    if (!reserved) return refuse(Check::store_failure);
    if (!*reserved) return refuse();
    return {};
  }

  bool runtime_base_fits(const ItemStateRow& item) const {
    if (!plan_.base) return !item.base_revision && !item.base_content_version && !item.base_content_fingerprint;
    const auto& base = *plan_.base;
    return item.base_revision == static_cast<std::int64_t>(base.revision) &&
           item.base_content_version == static_cast<std::int64_t>(base.content_version) &&
           item.base_content_fingerprint == base.fingerprint;
  }

  Checked<void> placements() {
    if (!is(NamespaceMutationKind::folder_create)) {
      auto source = resolve_remote_item_target_placement(store_, root_, object_.linked_scope_id.value_or(""),
                                                         std::nullopt, *echo_.expected_item_id, std::nullopt,
                                                         std::nullopt);
      if (!source) return refuse(placement_failure(source.error()));
      source_placement_ = std::move(*source);
    }
    if (!is(NamespaceMutationKind::delete_item)) {
      auto target = resolve_remote_item_target_placement(store_, root_, parent_.scope_id,
                                                         std::string_view(*echo_.expected_parent_item_id),
                                                         std::nullopt, parent_.component, std::nullopt);
      if (!target) return refuse(placement_failure(target.error()));
      target_placement_ = std::move(*target);
    }
    return {};
  }

  bool is_folder() const { return object_.kind == "folder"; }
  bool is_folder_delete() const { return is_folder() && is(NamespaceMutationKind::delete_item); }

  Checked<void> folder_delete_proof() {
    if (!is_folder_delete()) return {};
    auto sealed = sealed_absent_folder_delete_exists(store_, root_, source_id_, object_id_, echo_.sequence, authority_);
    if (!sealed) return refuse(Check::store_failure);
    directory_delete_proven_ = *sealed;
    if (directory_delete_proven_) return {};
    auto observed = observed_folder_delete_proven(store_, root_, plan_);
    if (!observed) return refuse(Check::store_failure);
    directory_delete_proven_ = *observed;
    return {};
  }

  // The request the remote service is sent, and the dispatch binding it to
  // this attempt, lease and ticket: a plain concatenation, every variable
  // part of fixed width or bounded by the ones around it.
  NamespaceDispatchAuthorization authorization() const {
    const bool has_name = !is(NamespaceMutationKind::delete_item);
    NamespaceRequest r;
    r.operation_id = request_.operation_id.text();
    r.kind = static_cast<NamespaceRequestKind>(rule_->kind);
    r.client_mutation_id = client_mutation_id_;
    r.sequence = echo_.sequence;
    r.expected_item_id = echo_.expected_item_id;
    r.expected_parent_item_id = echo_.expected_parent_item_id;
    if (echo_.expected_revision) r.expected_revision = static_cast<std::uint64_t>(*echo_.expected_revision);
    if (has_name) {
      r.selected_name = parent_.component;
      r.collision_key = parent_.collision_key;
    }
    r.is_folder = is_folder() ? 1 : 0;
    r.is_folder_delete = is_folder_delete() ? 1 : 0;
    r.source_placement = source_placement_;
    r.target_placement = target_placement_;
    const Digest32 request_digest = namespace_request_digest(r);

    Sha256Writer w;
    w.tag("namespace-dispatch-v1").text(root_.view()).i64_be(authority_).text(request_.operation_id.view());
    w.text(source_id_).i64_be(request_.attempt_number).i64_be(request_.lease_generation).i64_be(echo_.sequence);
    w.bytes(client_mutation_id_).bytes(request_digest).bytes(request_.dispatch_ticket);

    NamespaceDispatchAuthorization a{.expected_revision = echo_.expected_revision,
                                     .request = request_,
                                     .root_key = root_,
                                     .source_placement = source_placement_,
                                     .target_placement = target_placement_,
                                     .expected_item_id = echo_.expected_item_id,
                                     .expected_parent_item_id = echo_.expected_parent_item_id,
                                     .selected_name = r.selected_name,
                                     .collision_key = r.collision_key,
                                     .dispatch_digest = w.finish(),
                                     .authority_generation = authority_,
                                     .client_mutation_id = client_mutation_id_,
                                     .sequence = echo_.sequence,
                                     .is_folder = is_folder(),
                                     .is_folder_delete = is_folder_delete(),
                                     .directory_delete_proven = directory_delete_proven_,
                                     .mutation_kind = rule_->kind};
    return a;
  }

  StateStore& store_;
  sql::Connection& conn_;
  const RootKey& root_;
  const NamespaceDispatchRequest& request_;
  std::int64_t now_;

  std::int64_t authority_ = 0;
  std::int64_t handoff_generation_ = 0;
  std::string source_id_;
  EchoExpectationRow echo_;
  Digest32 client_mutation_id_{};
  LocalObjectId object_id_;
  TaskDefinitionRow remote_;
  std::vector<std::string> remote_events_;
  std::vector<std::string> remote_affected_;
  EncodedPayload plan_;
  const KindRule* rule_ = nullptr;
  LocalObjectRow object_;
  ReservationParent parent_;
  std::optional<std::vector<std::string>> source_placement_;
  std::optional<std::vector<std::string>> target_placement_;
  bool directory_delete_proven_ = false;
};

}  // namespace

std::expected<NamespaceDispatchAuthorization, StoreCheckFailure> check_namespace_dispatch(
    StateStore& store, const RootKey& root_key, const NamespaceDispatchRequest& request, std::int64_t now_unix_ms) {
  if (now_unix_ms < 0 || request.attempt_number == 0) return refuse(Check::invalid);
  return DispatchCheck(store, root_key, request, now_unix_ms).run();
}

std::expected<NamespaceDispatchAuthorization, StoreCheckFailure> authorize_namespace_dispatch(
    StateStore& store, const RootKey& root_key, const NamespaceDispatchRequest& request, std::int64_t now_unix_ms) {
  if (now_unix_ms < 0 || request.attempt_number == 0) return refuse(Check::invalid);
  // Immediate, so that no other writer changes the facts while they are read.
  auto tx = store.connection().begin(sql::TransactionBehavior::immediate);
  if (!tx) return refuse(Check::store_failure);
  auto result = check_namespace_dispatch(store, root_key, request, now_unix_ms);
  if (!result) {
    tx->abandon();
    return result;
  }
  if (!tx->commit()) return refuse(Check::store_failure);
  return result;
}

}  // namespace velmora::core
