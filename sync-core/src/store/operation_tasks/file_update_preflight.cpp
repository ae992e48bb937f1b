#include "store/operation_tasks/file_update_preflight.h"

#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "model/item_state/placement.h"
#include "model/json/codec.h"
#include "model/operation/payload.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/item_runtime/text_list_bounds.h"
#include "store/local_objects/replacement_echo_sources.h"
#include "store/operation_tasks/echo_source_rows.h"
#include "store/operation_tasks/replacement_lineage.h"
#include "store/operation_tasks/upload_source_plan.h"
#include "store/reservations/namespace_followup_source.h"
#include "store/roots/root_reads.h"
#include "store/roots/remote_item_statements.h"

namespace velmora::core {

namespace {

using Check = StoreCheckFailure;
template <class T>
using Checked = std::expected<T, Check>;

std::unexpected<Check> refuse(Check c) { return std::unexpected(c); }

constexpr std::size_t max_ancestors = 256;

constexpr std::string_view task_sql = "SELECT intent,payload FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";
constexpr std::string_view tree_step_sql = remote_item_sql::tree_item_row;

struct TreeStep {
  std::string scope_id;
  std::optional<std::string> parent_item_id;
  std::string name;
  std::string kind;
  std::int64_t revision = 0;
  std::int64_t tombstone = 0;
};

sql::Result<TreeStep> read_tree_step(const sql::Row& row) {
  TreeStep s;
  return sql::RowColumns(row)(s.scope_id)(s.parent_item_id)(s.name)(s.kind)(s.revision)(s.tombstone).finish(
      std::move(s));
}

bool sized(const std::optional<std::string>& t) { return t && is_sized_text(*t); }

class Preflight {
 public:
  Preflight(StateStore& store, const RootKey& root_key, const UploadPreflightRequest& request,
            const UploadPreflightEvidence& evidence)
      : store_(store), conn_(store.connection()), root_(root_key), request_(request), evidence_(evidence) {}

  Checked<UploadPreflightResolution> run() {
    for (auto step : {&Preflight::echo_row, &Preflight::task, &Preflight::newer_save_predecessor,
                      &Preflight::basic_facts, &Preflight::current_facts, &Preflight::base_evidence,
                      &Preflight::scope_root, &Preflight::walk_up_tree, &Preflight::path_bounds,
                      &Preflight::no_newer_change}) {
      if (auto r = (this->*step)(); !r) return std::unexpected(r.error());
    }
    return resolution();
  }

 private:
  Checked<void> echo_row() {
    auto row = load_file_update_echo_request_row(conn_, root_, request_.operation_id.view());
    if (!row) return refuse(Check::refused);
    echo_ = std::move(*row);
    return {};
  }

  // A local mutation plan or an upload, nothing else.
  Checked<void> task() {
    auto row = conn_.query_single_row(
        task_sql, {root_.view(), request_.operation_id.view()},
        [](const sql::Row& r) -> sql::Result<std::pair<std::string, std::string>> {
          auto intent = r.text(0);
          if (!intent) return std::unexpected(intent.error());
          auto payload = r.text(1);
          if (!payload) return std::unexpected(payload.error());
          return std::pair{std::move(*intent), std::move(*payload)};
        },
        sql::Caching::uncached);
    if (!row) return refuse(Check::refused);
    auto envelope = json::read<PayloadEnvelope>(row->second);
    if (!envelope) return refuse(Check::refused);
    if (auto* upload = std::get_if<UploadContentPayloadV1>(&envelope->payload)) {
      if (row->first != "upload_content") return refuse(Check::refused);
      upload_ = std::move(*upload);
      return {};
    }
    if (std::holds_alternative<EncodedPayload>(envelope->payload) && row->first == "reconcile_local_observation") {
      return {};
    }
    return refuse(Check::refused);
  }

  bool names_newer_save() const { return upload_ && upload_->newer_save_predecessor.has_value(); }
  const std::optional<NamespaceContentFollowupV1>& followup() const {
    static const std::optional<NamespaceContentFollowupV1> none;
    return upload_ ? upload_->namespace_content_followup : none;
  }

  Checked<void> newer_save_predecessor() {
    if (!names_newer_save()) return {};
    if (echo_.sequence < 0) return refuse(Check::refused);
    auto object = LocalObjectId::from_bytes(echo_.local_object_id);
    if (!object) return refuse(Check::invalid);
    auto found = find_newer_save_predecessor_upload(store_, root_, *object, request_.operation_id, echo_.sequence);
    if (!found) return refuse(Check::store_failure);
    if (!*found || **found != *upload_->newer_save_predecessor) return refuse(Check::invalid);
    return {};
  }

  Checked<void> basic_facts() {
    const auto& e = echo_;
    object_ = LocalObjectId::from_bytes(e.local_object_id);
    if (e.client_mutation_id.size() != 32 || !object_ || e.sequence < 1 || e.expected_size < 0 ||
        e.expected_revision < 0 || e.revision < 0 || e.tombstone != 0 || e.kind != "file" ||
        e.applied_revision != e.revision || !is_sized_text(e.expected_item_id) ||
        !is_sized_text(e.expected_fingerprint) || !sized(e.base_content_fingerprint)) {
      return refuse(Check::invalid);
    }
    platform_key_ = PlatformKey::from_bytes(e.platform_key);
    if (e.local_mutation_state == "clean") return {};
    if (e.local_mutation_state != "dirty") return refuse(Check::invalid);
    if (names_newer_save()) return {};
    if (!platform_key_) return refuse(Check::invalid);
    auto superseded = superseded_bind_for_platform_key(store_, root_, *platform_key_);
    if (!superseded) return refuse(Check::store_failure);
    if (!*superseded) return refuse(Check::invalid);
    return {};
  }

  Checked<void> current_facts() {
    const auto& e = echo_;
    const bool agrees =
        e.pending_remote_action == "none" && e.conflict_state == "none" && platform_key_ &&
        e.platform_identity_generation > 0 && e.current_placement == e.expected_placement &&
        e.lifecycle == "present" && e.dirty_state == "dirty" && e.linked_item_id == e.expected_item_id &&
        e.linked_scope_id == e.scope_id && e.expected_parent_item_id == e.parent_item_id &&
        (e.role == "collaborator" || e.role == "owner") && e.latest_attempt_number > 0 &&
        e.latest_attempt_number == request_.attempt_number && e.latest_attempt_state == "running" &&
        e.latest_lease_generation && *e.latest_lease_generation >= 0 &&
        *e.latest_lease_generation == request_.lease_generation;
    if (!agrees) return refuse(Check::invalid);
    return {};
  }

  Checked<void> base_evidence() {
    if (followup()) return followup_base();
    const auto& e = echo_;
    if (e.base_revision) {
      const std::int64_t base = *e.base_revision;
      if (base == e.expected_revision || names_newer_save()) {
        if (!e.base_content_version) return refuse(Check::invalid);
      } else if (base >= 0 && base < e.expected_revision) {
        auto member = check_local_plan_membership(store_, root_, *object_, request_.operation_id);
        if (!member) return refuse(Check::store_failure);
        if (!*member || !e.base_content_version) return refuse(Check::invalid);
      } else {
        return refuse(Check::invalid);
      }
    } else if (!e.base_content_version || !names_newer_save()) {
      return refuse(Check::invalid);
    }
    if (*e.base_content_version <= 0 || !e.base_content_size || *e.base_content_size < 0) {
      return refuse(Check::invalid);
    }
    return {};
  }

  // A content upload that follows a rename or move rests on the base the
  // rename recorded, which the runtime must still hold.
  Checked<void> followup_base() {
    const NamespaceContentFollowupV1& f = *followup();
    const UploadSnapshotProvenance& provenance = upload_->snapshot_provenance;
    if (!sql::fits_integer(f.echoed_revision) || !sql::fits_integer(provenance.sequence)) {
      return refuse(Check::invalid);
    }
    const auto echoed = static_cast<std::int64_t>(f.echoed_revision);
    auto source = namespace_followup_source_echoed(
        store_, root_,
        {f.namespace_source_operation_id, f.namespace_target_operation_id, echoed, provenance.local_object_id,
         upload_->expected_item_id, static_cast<std::int64_t>(provenance.sequence)});
    if (!source) return refuse(Check::store_failure);
    const auto& e = echo_;
    const bool agrees =
        *source && provenance.local_object_id == *object_ &&
        provenance.sequence == static_cast<std::uint64_t>(e.sequence) && upload_->expected_item_id == e.expected_item_id &&
        e.expected_parent_item_id == upload_->expected_parent_item_id && echoed == e.expected_revision &&
        upload_->expected_revision == f.echoed_revision && e.applied_revision == echoed &&
        same_number(e.base_revision, f.base_revision) && same_number(e.base_content_version, f.base_content_version) &&
        e.base_content_fingerprint == f.base_fingerprint && same_number(e.base_content_size, f.base_size);
    if (!agrees) return refuse(Check::invalid);
    return {};
  }

  static bool same_number(const std::optional<std::int64_t>& stored, std::uint64_t recorded) {
    return stored && *stored >= 0 && static_cast<std::uint64_t>(*stored) == recorded;
  }

  Checked<void> scope_root() {
    auto row = load_scope_root_item(conn_, root_.view(), echo_.scope_id);
    if (!row) return refuse(Check::refused);
    scope_root_item_ = std::move(*row);
    auto scope_path = parse_rooted_placement(PlacementPlatform::windows, echo_.virtual_path);
    if (!scope_path) return refuse(Check::refused);
    if (!scope_path->is_root()) {
      std::string_view rest = scope_path->relative_path;
      for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1)) {
        path_.emplace_back(rest.substr(0, slash));
      }
      path_.emplace_back(rest);
    }
    return {};
  }

  // From the file up to the scope's root item: every step live in the echo's
  // scope with a sound name, folders above the file, no item twice.
  Checked<void> walk_up_tree() {
    std::set<std::string> visited;
    std::vector<std::string> names;
    std::string item = echo_.expected_item_id;
    for (bool first = true;; first = false) {
      if (!visited.insert(item).second || visited.size() > max_ancestors) return refuse(Check::precondition_failed);
      auto step = conn_.query_single_row(tree_step_sql, {root_.view(), item}, read_tree_step, sql::Caching::uncached);
      if (!step) return refuse(Check::precondition_failed);
      if (step->scope_id != echo_.scope_id || step->tombstone != 0 || step->revision < 0 ||
          !is_sized_text(step->name) || validate_name_component(PlacementPlatform::windows, step->name)) {
        return refuse(Check::precondition_failed);
      }
      if (item == scope_root_item_) {
        if (step->kind != "folder") return refuse(Check::precondition_failed);
        break;
      }
      if (step->kind != (first ? "file" : "folder") || !step->parent_item_id) {
        return refuse(Check::precondition_failed);
      }
      names.push_back(std::move(step->name));
      item = std::move(*step->parent_item_id);
    }
    path_.insert(path_.end(), names.rbegin(), names.rend());
    return {};
  }

  Checked<void> path_bounds() {
    if (!validate_text_list_bounds(path_)) return refuse(Check::refused);
    return {};
  }

  Checked<void> no_newer_change() {
    if (echo_.local_change_sequence != echo_.sequence) return refuse(Check::busy);
    return {};
  }

  UploadPreflightResolution resolution() const {
    const auto& e = echo_;
    Sha256Writer w;
    w.tag("sync-client/l3/update-preflight/v2").zero();
    w.text(root_.view()).zero().text(request_.operation_id.view()).zero();
    w.bytes(e.client_mutation_id).bytes(e.local_object_id).bytes(e.platform_key);
    for (std::int64_t n : {e.sequence, e.expected_size, e.expected_revision, e.revision,
                           e.local_change_sequence.value_or(0), e.applied_revision, e.base_content_version.value_or(0),
                           e.platform_identity_generation, e.latest_attempt_number,
                           e.latest_lease_generation.value_or(0), e.base_content_size.value_or(0)}) {
      w.i64_be(n);
    }
    // Absent texts hash as empty. The views must point into the row itself:
    // a view of a temporary string dies before the loop reads it.
    const auto text_or_empty = [](const std::optional<std::string>& v) {
      return v ? std::string_view(*v) : std::string_view();
    };
    for (std::string_view t :
         {std::string_view(e.expected_item_id), std::string_view(e.expected_fingerprint),
          std::string_view(e.expected_placement), std::string_view(e.scope_id), std::string_view(e.virtual_path),
          std::string_view(scope_root_item_), std::string_view(e.parent_item_id), text_or_empty(e.linked_item_id),
          text_or_empty(e.linked_scope_id), text_or_empty(e.expected_parent_item_id), std::string_view(e.role)}) {
      w.text(t).zero();
    }
    for (const std::string& component : path_) w.text(component).zero();
    w.u64_be(evidence_.number).bytes(evidence_.bytes);
    return UploadPreflightResolution{.operation_id = request_.operation_id,
                                     .attempt_number = request_.attempt_number,
                                     .lease_generation = request_.lease_generation,
                                     .request_key = request_.request_key,
                                     .remote_path = path_,
                                     .preflight_digest = w.finish(),
                                     .evidence = evidence_};
  }

  StateStore& store_;
  sql::Connection& conn_;
  const RootKey& root_;
  const UploadPreflightRequest& request_;
  const UploadPreflightEvidence& evidence_;

  FileUpdateEchoRequestRow echo_;
  std::optional<UploadContentPayloadV1> upload_;
  std::optional<LocalObjectId> object_;
  std::optional<PlatformKey> platform_key_;
  std::string scope_root_item_;
  std::vector<std::string> path_;
};

}  // namespace

std::expected<UploadPreflightResolution, StoreCheckFailure> resolve_upload_echo_request(
    StateStore& store, const RootKey& root_key, const UploadPreflightRequest& request,
    const UploadPreflightEvidence& evidence) {
  return Preflight(store, root_key, request, evidence).run();
}

std::expected<UploadPreflightResolution, StoreCheckFailure> preflight_upload_echo_request(
    StateStore& store, const RootKey& root_key, const UploadPreflightRequest& request,
    const UploadPreflightEvidence& evidence) {
  // Immediate, so that the checked facts cannot change before the commit.
  auto tx = store.connection().begin(sql::TransactionBehavior::immediate);
  if (!tx) return refuse(Check::store_failure);
  auto result = resolve_upload_echo_request(store, root_key, request, evidence);
  if (!result) {
    tx->abandon();
    return refuse(result.error() == Check::busy ? Check::precondition_failed : result.error());
  }
  if (!tx->commit()) return refuse(Check::store_failure);
  return result;
}

}  // namespace velmora::core
