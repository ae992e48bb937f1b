#include "store/operation_tasks/post_create_resident_binding.h"

#include <array>
#include <span>
#include <utility>

#include "model/digest.h"
#include "model/item_state/platform_key_hex.h"
#include "model/operation/bounded_records.h"
#include "model/operation/definition.h"
#include "model/operation/echo_placement_text.h"
#include "model/operation/resident_bind_task.h"
#include "store/operation_store/journal_insert.h"
#include "store/attempts/echo_proof_rows.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/echo/exact_create_bind.h"
#include "store/observations/placeholder_epoch_binding.h"
#include "store/operation_tasks/local_mutation_plan_read.h"
#include "store/operation_tasks/namespace_after_create.h"

namespace velmora::core {

namespace {

constexpr std::string_view runtime_gate_note = "exact post-create resident binding remains pending runtime gates";

// ?1 root, ?2 object, ?3 the echoed revision of the item the object is linked to.
constexpr std::string_view bound_object_sql =
    "SELECT object.platform_key,object.platform_identity_generation,object.current_placement,object.current_size,"
    "object.kind,object.lifecycle,object.linked_item_id,object.linked_scope_id,object.dirty_state,"
    "object.local_change_sequence,tree.scope_id,tree.name,link.link_token,link.identity_generation,link.link_state,"
    "runtime.placeholder_presence,runtime.applied_revision,runtime.local_mutation_state,runtime.conflict_state"
    " FROM local_objects AS object"
    " JOIN sync_tree_items AS tree ON tree.root_key=object.root_key AND tree.item_id=object.linked_item_id"
    " AND tree.tombstone=0 AND tree.revision=?3"
    " JOIN platform_item_links AS link ON link.root_key=tree.root_key AND link.item_id=tree.item_id"
    " AND link.scope_id=tree.scope_id"
    " JOIN item_runtime_states AS runtime ON runtime.root_key=tree.root_key AND runtime.item_id=tree.item_id"
    " AND runtime.scope_id=tree.scope_id"
    " WHERE object.root_key=?1 AND object.local_object_id=?2";

// ?1 root, ?2 scope, ?3 created item, ?4 collision key, ?5 name.
constexpr std::string_view own_reservation_sql =
    "SELECT EXISTS(SELECT 1 FROM namespace_reservations WHERE root_key=?1 AND scope_id=?2"
    " AND parent_identity=(SELECT parent_item_id FROM sync_tree_items WHERE root_key=?1 AND item_id=?3)"
    " AND collision_key=?4 AND selected_name=?5 AND reservation_owner_kind='item' AND reservation_owner_id=?3)";

struct BoundObjectRow {
  sql::Bytes platform_key;
  std::int64_t identity_generation = 0;
  std::string placement;
  std::int64_t size = 0;
  std::string kind;
  std::string lifecycle;
  std::optional<std::string> linked_item_id;
  std::optional<std::string> linked_scope_id;
  std::string dirty_state;
  std::int64_t local_change_sequence = 0;
  std::string tree_scope_id;
  std::string tree_name;
  sql::Bytes link_token;
  std::int64_t link_generation = 0;
  std::string link_state;
  std::string placeholder_presence;
  std::int64_t applied_revision = 0;
  std::string local_mutation_state;
  std::string conflict_state;
};

sql::Result<BoundObjectRow> read_bound_object(const sql::Row& row) {
  BoundObjectRow r;
  return sql::RowColumns(row)(r.platform_key)(r.identity_generation)(r.placement)(r.size)(r.kind)(r.lifecycle)(
             r.linked_item_id)(r.linked_scope_id)(r.dirty_state)(r.local_change_sequence)(r.tree_scope_id)(
             r.tree_name)(r.link_token)(r.link_generation)(r.link_state)(r.placeholder_presence)(r.applied_revision)(
             r.local_mutation_state)(r.conflict_state)
      .finish(std::move(r));
}

StoreError write_failure() { return StoreError::db(StoreOperation::write, StoreErrorKind::sqlite); }

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

class ResidentBindingPlanner {
 public:
  ResidentBindingPlanner(StateStore& store, const RootKey& root_key, const NamespaceEchoForBinding& echo)
      : store_(store), conn_(store.connection()), root_(root_key), echo_(echo) {}

  std::expected<PostCreateBindingOutcome, StoreError> run() {
    if ((echo_.mutation_kind != "move" && echo_.mutation_kind != "rename") || echo_.sequence < 1) return NothingToBind{};
    auto plan = echoed_plan();
    if (!plan) return std::unexpected(std::move(plan.error()));
    if (!*plan) return NothingToBind{};
    const NamespaceAfterCreateV1& created = *(*plan)->namespace_after_create;
    auto proven = namespace_after_create_chain_proven(store_, root_, **plan);
    if (!proven) return std::unexpected(std::move(proven.error()));
    if (!*proven) return NothingToBind{};
    if (!sql::fits_integer(echo_.change_revision)) return std::unexpected(write_failure());
    auto row = sql::optional_row(conn_.query_single_row(
        bound_object_sql,
        {root_.view(), sql::blob(echo_.local_object_id.view()), static_cast<std::int64_t>(echo_.change_revision)},
        read_bound_object, sql::Caching::uncached));
    if (!row) return std::unexpected(store_db_failure(StoreOperation::write, row.error()));
    if (!*row) return NothingToBind{};
    const BoundObjectRow& object = **row;
    const auto placement = read_echo_placement_texts(object.placement);
    if (!placement) return std::unexpected(write_failure());
    if (!waits_unbound(object, *placement, created.created_item_id)) return NothingToBind{};
    if (object.kind == "file") {
      auto matched = create_echoed_snapshot(created.create_source_operation_id, object.size);
      if (!matched) return std::unexpected(std::move(matched.error()));
      if (!*matched) return BindingNotProvable{created.created_item_id};
    }
    auto reserved = conn_.query_i64(own_reservation_sql,
                                    {root_.view(), std::string_view(object.tree_scope_id),
                                     std::string_view(created.created_item_id),
                                     std::string_view(placement->collision_key), std::string_view(placement->component)},
                                    sql::Caching::uncached);
    if (!reserved) return std::unexpected(store_db_failure(StoreOperation::write, reserved.error()));
    if (*reserved == 0) return NothingToBind{};
    return plan_binding(object, *placement, created.created_item_id);
  }

 private:
  // The namespace plan this echo answers, when it follows a create of this
  // object and item.
  std::expected<std::optional<EncodedPayload>, StoreError> echoed_plan() {
    auto stored = read_local_mutation_plan(conn_, root_, echo_.source_plan_operation_id, StoreOperation::write);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (stored->kind == StoredPlanKind::undecodable) return std::unexpected(write_failure());
    if (stored->kind != StoredPlanKind::plan) return std::nullopt;
    const EncodedPayload& plan = *stored->plan;
    if (!plan.namespace_after_create || plan.source_authority_generation != echo_.authority_generation ||
        plan.local_object_id != echo_.local_object_id ||
        plan.terminal_sequence != static_cast<std::uint64_t>(echo_.sequence)) {
      return std::nullopt;
    }
    const std::string& created = plan.namespace_after_create->created_item_id;
    if (created != echo_.expected_item_id || created != echo_.change_item_id) return std::nullopt;
    return std::move(*stored->plan);
  }

  // The object sits, unchanged since the echoed change, at the echoed place
  // under the created item's name, linked to it by a link still planned,
  // with no placeholder yet.
  bool waits_unbound(const BoundObjectRow& r, const EchoPlacementTexts& placement, std::string_view created) const {
    if (r.platform_key.size() != 32 || r.identity_generation <= 0 || r.size < 0) return false;
    if (r.linked_item_id != created || r.linked_scope_id != r.tree_scope_id) return false;
    if (r.lifecycle != "present" || (r.dirty_state != "awaiting_remote_echo" && r.dirty_state != "dirty")) return false;
    if (r.local_change_sequence != echo_.sequence || r.placement != echo_.expected_placement ||
        placement.component != r.tree_name) {
      return false;
    }
    if (r.link_state != "planned" || r.link_generation <= 0) return false;
    return r.placeholder_presence == "missing" && r.local_mutation_state == "clean" && r.conflict_state == "none" &&
           r.applied_revision >= 0 && (r.kind == "file" || r.kind == "folder");
  }

  // The create echoed exactly the bytes the object's stable snapshot holds.
  std::expected<bool, StoreError> create_echoed_snapshot(std::string_view create_operation_id, std::int64_t size) {
    auto row = sql::optional_row(read_create_echo_snapshot_row(conn_, root_.view(), create_operation_id,
                                                               echo_.local_object_id.view(), echo_.sequence));
    if (!row) return std::unexpected(store_db_failure(StoreOperation::write, row.error()));
    if (!*row) return false;
    const CreateEchoSnapshotRow& r = **row;
    if (r.expected_size != size || r.checksum.size() != 16 ||
        !same_text_ignoring_case(hex_lower(r.checksum), r.expected_fingerprint)) {
      return false;
    }
    return r.platform_identity_generation > 0 && r.platform_key.size() == 32 && r.size == size && r.journal_id &&
           r.journal_id->size() == 8 && r.observed_usn && r.snapshot_state == "stable";
  }

  std::expected<PostCreateBindingOutcome, StoreError> plan_binding(const BoundObjectRow& object,
                                                                    const EchoPlacementTexts& placement,
                                                                    const std::string& created) {
    const auto parent_key = parse_platform_key_hex(placement.parent_platform_key);
    if (!parent_key || !echo_.authority_generation || !sql::fits_integer(*echo_.authority_generation)) {
      return std::unexpected(write_failure());
    }
    NamedBindingRecord record;
    record.name = placement.component;
    record.second_id = placement.collision_key;
    record.third_id = created;
    record.values = {echo_.local_object_id.bytes(), parent_key->bytes()};
    record.numbers = {static_cast<std::uint64_t>(echo_.sequence), static_cast<std::uint64_t>(object.size),
                      *echo_.authority_generation, static_cast<std::uint64_t>(object.identity_generation)};
    auto checked = build_named_binding_record(std::move(record));
    if (!checked) return std::unexpected(write_failure());
    auto task = bind_task(*checked, object, *parent_key);
    if (!task) return std::unexpected(write_failure());
    auto definition = operation_definition_from_plan_item(*task, echo_.plan_generation);
    if (!definition) return std::unexpected(write_failure());
    auto bound = bind_task_payload_epoch(*definition, static_cast<std::uint64_t>(object.link_generation));
    if (!bound) return std::unexpected(write_failure());
    auto inserted = insert_operation_task(store_, root_, echo_.plan_id, std::span<const OperationDefinition>(&*bound, 1));
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return BindingPlanned{task->task_id};
  }

  std::optional<PlanTaskRecord> bind_task(const NamedBindingRecord& record, const BoundObjectRow& object,
                                          const PlatformKey& parent_key) const {
    ExistingLocalBinding binding;
    binding.local_object_id = echo_.local_object_id;
    binding.parent_platform_key = parent_key;
    binding.component = record.name;
    binding.collision_key = record.second_id;
    binding.local_sequence = record.numbers[0];
    binding.logical_size = record.numbers[1];
    binding.authority_generation = record.numbers[2];
    binding.platform_identity_generation = record.numbers[3];
    CreatePlaceholderTask create;
    create.item_kind = object.kind == "folder" ? PlaceholderItemKind::folder : PlaceholderItemKind::file;
    create.materialization_mode = PlaceholderMaterializationMode::bind_existing_resident;
    create.placement = std::move(binding);
    create.logical_size = record.numbers[1];
    create.modified_unix_ms = echo_.change_modified_unix_ms.value_or(0);
    create.parent_operation_id = std::string(echo_.source_plan_operation_id.view());
    return build_resident_bind_task(
        {exact_create_bind_digest(root_.view(), echo_.source_plan_operation_id.view(), echo_.change_item_id,
                                  echo_.change_revision),
         "remote-change:" + std::to_string(echo_.change_number), std::string(echo_.change_item_id),
         std::string(runtime_gate_note), echo_.change_revision, std::move(create)});
  }

  StateStore& store_;
  sql::Connection& conn_;
  const RootKey& root_;
  const NamespaceEchoForBinding& echo_;
};

}  // namespace

std::expected<PostCreateBindingOutcome, StoreError> plan_post_create_resident_binding(
    StateStore& store, const RootKey& root_key, const NamespaceEchoForBinding& echo) {
  return ResidentBindingPlanner(store, root_key, echo).run();
}

}  // namespace velmora::core
