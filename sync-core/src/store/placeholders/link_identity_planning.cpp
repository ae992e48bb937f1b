#include "store/placeholders/link_identity_planning.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "store/item_runtime/unbound_link_replan.h"
#include "store/local_conflict_retirement/business_child_link.h"
#include "store/reservations/placeholder_reservations.h"
#include "store/observations/placeholder_epoch_binding.h"
#include "store/observed_delete_store/member_restoration.h"
#include "model/operation/identifier.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_release.h"
#include "store/db/store_transaction.h"
#include "store/remote_tree/tree_item_position.h"
#include "store/roots/placeholder_link_reads.h"

namespace velmora::core {
namespace {

using Plan = std::expected<PlaceholderMaterializationPlan, StoreError>;

template <class T>
using Step = std::expected<T, StoreError>;

const CreatePlaceholderTask* create_placeholder_of(const OperationPayload& payload) noexcept {
  if (const auto* meta = std::get_if<MetadataPayload>(&payload)) return meta->task.create_placeholder();
  if (const auto* bound = std::get_if<PlaceholderMaterializationPayload>(&payload)) {
    return bound->task.create_placeholder();
  }
  return nullptr;
}

std::optional<std::uint64_t> bound_epoch(const OperationPayload& payload) noexcept {
  if (const auto* bound = std::get_if<PlaceholderMaterializationPayload>(&payload)) {
    return bound->binding.identity_generation;
  }
  return std::nullopt;
}

std::string_view last_component(std::string_view path) noexcept {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The name slot a placeholder takes in its parent folder: the last component
// of a plain placement, or the target name of an existing local item.
struct NameSlot {
  std::string_view name;
  std::string_view collision_key;
};

NameSlot name_slot(const CreatePlaceholderTask& task) noexcept {
  if (const auto* plain = std::get_if<SerializedPlacement>(&task.placement)) {
    return {last_component(plain->relative_path), last_component(plain->collision_key)};
  }
  const auto& existing = std::get<ExistingLocalBinding>(task.placement);
  return {existing.component, existing.collision_key};
}

// The item's tree row in the task's scope: live, at the planned revision and
// with a parent.
Step<TreeItemPosition> read_tree_row(sql::Connection& conn, const RootKey& root_key,
                                     const PlannedPlaceholderTask& task) {
  auto position = read_tree_item_position(conn, root_key.view(), task.item_id);
  if (!position) return std::unexpected(store_error_at(StoreOperation::write, position.error()));
  if (!*position || (*position)->scope_id != task.scope_id) {
    return std::unexpected(StoreError::invalid_input("item is not in the remote tree of its scope"));
  }
  if ((*position)->tombstone || (*position)->revision != task.expected_revision || !(*position)->parent_item_id) {
    return std::unexpected(StoreError::invalid_input("item is tombstoned, at another revision or without a parent"));
  }
  return std::move(**position);
}

constexpr std::string_view reactivate_state_sql =
    "UPDATE item_runtime_states SET remote_lifecycle='active',platform_identity_generation=?3 "
    "WHERE root_key=?1 AND item_id=?2 AND placeholder_presence='missing' AND content_presence='online_only' "
    "AND ((local_mutation_state='clean' AND conflict_state='none') OR ?4)";

constexpr std::string_view insert_state_sql =
    "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
    "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
    "platform_identity_generation) VALUES (?1,?2,?3,?4,'active','missing','online_only','clean','none','none',"
    "'unspecified',?5)";

constexpr std::string_view insert_link_sql =
    "INSERT INTO platform_item_links(root_key,item_id,scope_id,link_token,identity_generation,link_state) "
    "VALUES (?1,?2,?3,?4,?5,'planned')";

// Moving a link to its next epoch names everything the decision read, so a
// link that changed since cannot be re-planned by mistake.
constexpr std::string_view replan_link_sql =
    "UPDATE platform_item_links SET identity_generation=?3,link_state='planned',platform_local_identity=NULL,"
    "last_validated_usn=NULL WHERE root_key=?1 AND item_id=?2 AND scope_id=?4 AND identity_generation=?5 "
    "AND link_token=?6 AND link_state=?7";

constexpr std::string_view replan_state_sql =
    "UPDATE item_runtime_states SET remote_lifecycle='active',platform_identity_generation=?3 "
    "WHERE root_key=?1 AND item_id=?2";

constexpr std::string_view advance_link_epoch_sql =
    "UPDATE platform_item_links SET identity_generation=?1 WHERE root_key=?2 AND item_id=?3 AND scope_id=?4";

constexpr std::string_view advance_state_epoch_sql =
    "UPDATE item_runtime_states SET platform_identity_generation=?1 WHERE root_key=?2 AND item_id=?3 AND scope_id=?4";

// What the planning settled on before the common tail: the epoch, the token
// and the operation to store (with the plan id it is stored under).
struct PlannedRecord {
  std::string plan_id;
  OperationDefinition definition;
};

struct Settled {
  std::int64_t epoch = 0;
  LinkToken token;
  PlannedRecord record;
};

Step<OperationDefinition> bind_to(const OperationDefinition& definition, std::int64_t epoch) {
  auto bound = bind_task_payload_epoch(definition, static_cast<std::uint64_t>(epoch));
  if (!bound) return std::unexpected(StoreError::invalid_input("task payload cannot be bound to the link epoch"));
  return std::move(*bound);
}

Step<LinkToken> stored_token(const sql::Bytes& bytes) {
  auto token = LinkToken::from_bytes(bytes);
  if (!token) return std::unexpected(StoreError::invalid_stored_data("link token is not 32 bytes"));
  return *token;
}

class Planner {
 public:
  Planner(StateStore& store, const RootKey& root_key, PlannedPlaceholderTask& task, RandomSource& random)
      : store_(store), conn_(store.connection()), root_key_(root_key), root_(root_key.view()), task_(task),
        random_(random) {}

  Plan run() {
    const auto operation = OperationId::from(task_.definition.operation_id());
    if (!operation) return std::unexpected(StoreError::invalid_input("operation id is blank or too long"));
    auto child = classify_business_child_link(store_, root_key_, *operation);
    if (!child) return std::unexpected(std::move(child.error()));
    child_ = *child;

    auto tree = read_tree_row(conn_, root_key_, task_);
    if (!tree) return std::unexpected(std::move(tree.error()));
    parent_ = *tree->parent_item_id;

    const CreatePlaceholderTask* create = create_placeholder_of(task_.definition.payload());
    if (create == nullptr) {
      return std::unexpected(StoreError::invalid_input("planned task is not a create-placeholder task"));
    }
    slot_ = name_slot(*create);
    if (slot_.name.empty() || slot_.collision_key.empty()) {
      return std::unexpected(StoreError::invalid_input("placeholder name or collision key is empty"));
    }

    auto platform = read_root_platform(conn_, root_);
    if (!platform) return std::unexpected(store_error_at(StoreOperation::write, platform.error()));
    if (!*platform) return std::unexpected(StoreError::invalid_input("root has no platform registration"));
    const RootPlatformRow& reg = **platform;
    if (reg.platform != "windows" || reg.provider_registration_version != 1 ||
        reg.registration_tag.size() != tag_.size()) {
      return std::unexpected(StoreError::invalid_stored_data("root platform registration is malformed"));
    }
    std::copy(reg.registration_tag.begin(), reg.registration_tag.end(), tag_.begin());

    auto authority = root_authority_matches_registration(conn_, root_key_, tag_);
    if (!authority) return std::unexpected(store_error_at(StoreOperation::write, authority.error()));
    if (!*authority) {
      return std::unexpected(StoreError::invalid_input("active authority does not belong to the registration"));
    }

    auto link = read_link_and_runtime_state(conn_, root_, task_.item_id, task_.scope_id);
    if (!link) return std::unexpected(store_error_at(StoreOperation::write, link.error()));
    auto settled = *link ? existing_link(**link, *tree) : new_link();
    if (!settled) return std::unexpected(std::move(settled.error()));
    return tail(std::move(*settled));
  }

 private:
  PlannedRecord record_of(OperationDefinition definition) const {
    return PlannedRecord{task_.plan_id, std::move(definition)};
  }

  Step<Settled> new_link() {
    std::array<std::uint8_t, 32> bytes{};
    if (auto filled = random_.fill(bytes); !filled) {
      return std::unexpected(StoreError::unavailable("random source failed: " + filled.error().detail));
    }
    const LinkToken token(bytes);

    auto restored = validate_directory_delete_seal(store_, root_key_, task_.item_id);
    if (!restored) return std::unexpected(std::move(restored.error()));
    std::int64_t epoch = 1;
    if (*restored) {
      if (**restored < 1) return std::unexpected(StoreError::invalid_stored_data("restored link generation below 1"));
      epoch = **restored;
    }

    auto state_exists = runtime_state_exists(conn_, root_key_, task_.item_id);
    if (!state_exists) return std::unexpected(store_error_at(StoreOperation::load, state_exists.error()));
    // Runtime state without a link belongs to a business child or a restored
    // member; anywhere else it means the item's bookkeeping went astray.
    if (*state_exists && !child_ && !*restored) {
      return std::unexpected(StoreError::invalid_input("item has runtime state but no link"));
    }

    auto bound = bind_to(task_.definition, epoch);
    if (!bound) return std::unexpected(std::move(bound.error()));

    if (*state_exists) {
      auto changed = conn_.execute(reactivate_state_sql, {root_, task_.item_id, epoch, child_});
      if (!changed) return std::unexpected(store_error_at(StoreOperation::write, changed.error()));
      if (*changed != 1) {
        return std::unexpected(StoreError::invalid_input("runtime state does not allow a new placeholder"));
      }
    } else {
      auto inserted =
          conn_.execute(insert_state_sql, {root_, task_.item_id, task_.scope_id, task_.expected_revision, epoch});
      if (!inserted) return std::unexpected(store_error_at(StoreOperation::write, inserted.error()));
    }
    auto linked = conn_.execute(insert_link_sql, {root_, task_.item_id, task_.scope_id, token.bytes(), epoch});
    if (!linked) return std::unexpected(store_error_at(StoreOperation::write, linked.error()));
    return Settled{epoch, token, record_of(std::move(*bound))};
  }

  Step<Settled> existing_link(const LinkAndRuntimeStateRow& row, const TreeItemPosition& tree) {
    const bool untouched_plan = row.link_state == PlatformLinkState::planned &&
                                row.remote_lifecycle == RemoteLifecycle::active &&
                                row.platform_identity_generation == row.identity_generation;
    if (child_ && untouched_plan) {
      // STAND-IN: re-planning a business child's untouched link needs the
      // child checks of the local conflict retirement, which are not built;
      // children are refused before this point.
      return std::unexpected(StoreError::invalid_input("business child link re-planning is not available"));
    }
    if (row.link_state == PlatformLinkState::unbound) {
      if (child_) return replan(row);
      auto may = may_replan_unbound_link(store_, root_key_, task_, row.identity_generation, row.applied_revision);
      if (!may) return std::unexpected(std::move(may.error()));
      if (*may) return replan(row);
    }
    return reuse_planned(row, tree);
  }

  // The link goes back to "planned" under the next epoch; its token stays.
  Step<Settled> replan(const LinkAndRuntimeStateRow& row) {
    auto token = stored_token(row.link_token);
    if (!token) return std::unexpected(std::move(token.error()));
    if (row.identity_generation < 1) return std::unexpected(StoreError::invalid_stored_data("link generation below 1"));
    if (row.identity_generation == std::numeric_limits<std::int64_t>::max()) {
      return std::unexpected(StoreError::invalid_input("link generation cannot advance"));
    }
    const std::int64_t epoch = row.identity_generation + 1;
    auto changed = conn_.execute(replan_link_sql, {root_, task_.item_id, epoch, task_.scope_id, row.identity_generation,
                                                   token->bytes(), word(row.link_state)});
    if (!changed) return std::unexpected(store_error_at(StoreOperation::write, changed.error()));
    if (*changed != 1) return std::unexpected(StoreError::invalid_input("link changed while it was being re-planned"));
    auto state = conn_.execute(replan_state_sql, {root_, task_.item_id, epoch});
    if (!state) return std::unexpected(store_error_at(StoreOperation::write, state.error()));
    auto bound = bind_to(task_.definition, epoch);
    if (!bound) return std::unexpected(std::move(bound.error()));
    return Settled{epoch, *token, record_of(std::move(*bound))};
  }

  Step<Settled> reuse_planned(const LinkAndRuntimeStateRow& row, const TreeItemPosition& tree) {
    if (row.link_state != PlatformLinkState::planned) {
      return std::unexpected(StoreError::invalid_input("link is not in a state that can be planned"));
    }
    const bool revision_matches =
        row.applied_revision == tree.revision || (row.pending_revision && *row.pending_revision == tree.revision);
    if (!revision_matches || row.platform_identity_generation != row.identity_generation ||
        row.remote_lifecycle != RemoteLifecycle::active ||
        (!child_ && (row.placeholder_presence != PlaceholderPresence::missing ||
                     row.local_mutation_state != LocalMutationState::clean))) {
      return std::unexpected(
          StoreError::invalid_input("planned link or runtime state does not match the planned revision"));
    }
    auto token = stored_token(row.link_token);
    if (!token) return std::unexpected(std::move(token.error()));
    if (row.identity_generation < 1) return std::unexpected(StoreError::invalid_stored_data("link generation below 1"));
    const std::int64_t epoch = row.identity_generation;

    auto stored = stored_plan(epoch);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored->definition.expected_revision() == static_cast<std::uint64_t>(task_.expected_revision)) {
      return plan_same_revision(std::move(*stored), epoch, *token);
    }
    return supersede(std::move(*stored), epoch, *token);
  }

  // The link's stored create_placeholder task, bound to the link's epoch.
  Step<PlaceholderTaskView> stored_plan(std::int64_t epoch) {
    auto found = latest_placeholder_materialization_task(store_, root_key_, task_.item_id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(StoreError::invalid_stored_data("planned link has no create_placeholder task"));
    const OperationDefinition& old = (*found)->definition;
    const auto old_epoch = bound_epoch(old.payload());
    if (!old_epoch || *old_epoch == 0) {
      return std::unexpected(StoreError::invalid_input("stored task is not bound to an epoch"));
    }
    if (*old_epoch != static_cast<std::uint64_t>(epoch) || !old.expected_revision()) {
      return std::unexpected(StoreError::invalid_stored_data("stored task disagrees with the link epoch"));
    }
    if (create_placeholder_of(task_.definition.payload()) == nullptr) {
      return std::unexpected(StoreError::invalid_input("planned task is not a create-placeholder task"));
    }
    if (create_placeholder_of(old.payload()) == nullptr) {
      return std::unexpected(StoreError::invalid_stored_data("stored task is not a create-placeholder task"));
    }
    return std::move(**found);
  }

  bool same_operation(const OperationDefinition& stored) const {
    return stored.operation_id() == task_.definition.operation_id() &&
           stored.idempotency_key() == task_.definition.idempotency_key();
  }

  // The stored task is for this revision: kept when it is this operation,
  // replaced when it was cancelled.
  Step<Settled> plan_same_revision(PlaceholderTaskView stored, std::int64_t epoch, const LinkToken& token) {
    if (!(*create_placeholder_of(task_.definition.payload()) == *create_placeholder_of(stored.definition.payload()))) {
      return std::unexpected(StoreError::invalid_input("stored task for this revision carries another placeholder"));
    }
    if (same_operation(stored.definition)) {
      return Settled{epoch, token, record_of(std::move(stored.definition))};
    }
    if (stored.latest_attempt_state != AttemptState::cancelled) {
      return std::unexpected(StoreError::invalid_input("another task for this revision is still live"));
    }
    auto cancelled = cancel_placeholder_hydration_attempts(store_, root_key_, task_.item_id);
    if (!cancelled) return std::unexpected(std::move(cancelled.error()));
    auto bound = bind_to(task_.definition, epoch);
    if (!bound) return std::unexpected(std::move(bound.error()));
    return Settled{epoch, token, record_of(std::move(*bound))};
  }

  // The remote revision moved: everything planned under the old epoch is
  // superseded. A new name may only be taken once the old one is released.
  Step<Settled> supersede(PlaceholderTaskView stored, std::int64_t epoch, const LinkToken& token) {
    const CreatePlaceholderTask& stored_create = *create_placeholder_of(stored.definition.payload());
    if (!(create_placeholder_of(task_.definition.payload())->placement == stored_create.placement)) {
      auto held = item_holds_reservation(conn_, root_key_, task_.item_id, name_slot(stored_create).collision_key);
      if (!held) return std::unexpected(store_error_at(StoreOperation::load, held.error()));
      if (*held) {
        return std::unexpected(StoreError::invalid_input("item still holds the name of its previous placement"));
      }
    }
    if (epoch == std::numeric_limits<std::int64_t>::max()) {
      return std::unexpected(StoreError::invalid_input("link generation cannot advance"));
    }
    const std::int64_t next = epoch + 1;
    auto cancelled = cancel_placeholder_hydration_attempts(store_, root_key_, task_.item_id);
    if (!cancelled) return std::unexpected(std::move(cancelled.error()));
    auto link = conn_.execute(advance_link_epoch_sql, {next, root_, task_.item_id, task_.scope_id});
    if (!link) return std::unexpected(store_error_at(StoreOperation::write, link.error()));
    auto state = conn_.execute(advance_state_epoch_sql, {next, root_, task_.item_id, task_.scope_id});
    if (!state) return std::unexpected(store_error_at(StoreOperation::write, state.error()));
    if (same_operation(stored.definition)) {
      return Settled{next, token, record_of(std::move(stored.definition))};
    }
    auto bound = bind_to(task_.definition, next);
    if (!bound) return std::unexpected(std::move(bound.error()));
    return Settled{next, token, record_of(std::move(*bound))};
  }

  Plan tail(Settled settled) {
    const ItemReservation reservation{root_,         task_.scope_id, parent_, slot_.collision_key,
                                      task_.item_id, slot_.name};
    if (auto reserved = reserve_item_name_if_free(conn_, reservation); !reserved) {
      return std::unexpected(store_error_at(StoreOperation::write, reserved.error()));
    }
    auto held = reservation_held_exactly(conn_, reservation);
    if (!held) return std::unexpected(store_error_at(StoreOperation::write, held.error()));
    if (!*held) return std::unexpected(StoreError::invalid_input("the name is reserved by another owner"));

    auto operation_id = validate_bounded_identifier(settled.record.definition.operation_id());
    if (!operation_id) return std::unexpected(std::move(operation_id.error()));

    if (child_) {
      // STAND-IN: binding a business child to the link is not built; children
      // are refused before this point.
      return std::unexpected(StoreError::invalid_input("business child binding is not available"));
    }

    auto insertion = insert_operation_task(store_, root_key_, settled.record.plan_id,
                                           std::span<const OperationDefinition>(&settled.record.definition, 1));
    if (!insertion) {
      // The insert reports some refusals in other categories; to the caller
      // every refusal of the journal is a journal failure.
      StoreError& e = insertion.error();
      if (e.category == StoreErrorCategory::journal) return std::unexpected(std::move(e));
      return std::unexpected(
          StoreError::journal(e.is_database() ? journal_sqlite : journal_invalid_operation, e.describe()));
    }
    const auto checked_id = OperationId::from(*operation_id);
    if (!checked_id) return std::unexpected(StoreError::journal(journal_invalid_operation, "invalid operation id"));
    if (insertion->inserted == 1) {
      auto released = release_operation_if_ready(store_, root_key_, *checked_id);
      if (!released) return std::unexpected(std::move(released.error()));
    } else if (insertion->replayed == 1) {
      auto live = require_unfinished_latest_attempt(store_, root_key_, *checked_id);
      if (!live) return std::unexpected(std::move(live.error()));
    } else {
      return std::unexpected(StoreError::invalid_stored_data("operation journal answered an unexpected insertion"));
    }
    return PlaceholderMaterializationPlan{std::move(*operation_id), settled.epoch, tag_, settled.token};
  }

  StateStore& store_;
  sql::Connection& conn_;
  const RootKey& root_key_;
  std::string_view root_;  // the same key as the text statements bind
  PlannedPlaceholderTask& task_;
  RandomSource& random_;
  bool child_ = false;
  std::string parent_;
  NameSlot slot_;
  RootTag tag_{};
};

}  // namespace

Plan plan_placeholder_materialization(StateStore& store, const RootKey& root_key, PlannedPlaceholderTask task,
                                      RandomSource& random) {
  if (!is_bounded_identifier(task.item_id) || !is_bounded_identifier(task.scope_id)) {
    return std::unexpected(StoreError::invalid_input("item or scope id is blank or too long"));
  }
  if (task.expected_revision < 0) return std::unexpected(StoreError::invalid_input("expected revision below zero"));

  // Nothing of a partial plan may stay.
  return in_transaction(store, sql::TransactionBehavior::deferred,
                        [&] { return Planner(store, root_key, task, random).run(); });
}

}  // namespace velmora::core
