#include "store/local_objects/replacement_guard_inputs.h"

#include "store/db/sql.h"
#include "store/db/store_predicate.h"
#include "store/db/row_columns.h"

namespace velmora::core {
namespace {

constexpr std::int64_t max_pending_update_echoes = 16;

constexpr std::string_view replaced_by_successor_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS old JOIN local_replacement_lanes AS lane"
    " ON lane.root_key=old.root_key AND lane.old_local_object_id=old.local_object_id"
    " JOIN local_objects AS successor ON successor.root_key=lane.root_key"
    " AND successor.local_object_id=lane.new_local_object_id"
    " WHERE old.root_key=?1 AND old.platform_key=?2 AND old.creation_evidence=?3 AND old.kind='file'"
    " AND successor.kind='file' AND successor.platform_key<>old.platform_key)";

constexpr std::string_view completed_bind_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS object JOIN local_replacement_lanes AS lane"
    " ON lane.root_key=object.root_key AND lane.new_local_object_id=object.local_object_id"
    " JOIN local_replacement_bind_obligations AS bind ON bind.root_key=object.root_key"
    " AND bind.item_id=object.linked_item_id AND bind.new_local_object_id=object.local_object_id"
    " AND bind.new_platform_key=object.platform_key"
    " AND bind.new_identity_generation=object.platform_identity_generation AND bind.state='completed'"
    " WHERE object.root_key=?1 AND object.platform_key=?2 AND object.lifecycle='present'"
    " AND object.dirty_state='clean'"
    " AND NOT EXISTS(SELECT 1 FROM local_replacement_lanes AS outgoing WHERE outgoing.root_key=?1"
    " AND outgoing.old_local_object_id=object.local_object_id)"
    " AND NOT EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS open_bind WHERE open_bind.root_key=?1"
    " AND open_bind.item_id=object.linked_item_id AND open_bind.state IN ('pending','blocked')))";

// One row past the limit is read so that an overfull list is seen.
constexpr std::string_view pending_update_echo_ids_sql =
    "SELECT COUNT(*), json_group_array(operation_id) FROM (SELECT echo.operation_id AS operation_id"
    " FROM local_objects AS object JOIN mutation_echo_expectations AS echo"
    " ON echo.root_key=object.root_key AND echo.local_object_id=object.local_object_id"
    " WHERE object.root_key=?1 AND object.platform_key=?2 AND object.lifecycle='present'"
    " AND echo.expected_mutation_kind='file_update' AND echo.echo_state='pending'"
    " ORDER BY echo.sequence, echo.operation_id LIMIT 17)";

// The object's placement must name the leased component under the parent
// the acknowledgement reports.
constexpr std::string_view acknowledged_placement_sql =
    "SELECT object.kind, object.current_placement FROM local_objects AS object"
    " JOIN remote_apply_lease_facts AS lease ON lease.root_key=object.root_key AND lease.operation_id=?3"
    " AND lease.attempt_number=?4"
    " JOIN root_authority_state AS authority ON authority.root_key=object.root_key"
    " JOIN root_authority_generations AS generation ON generation.root_key=object.root_key"
    " AND generation.authority_generation=authority.active_authority_generation"
    " WHERE object.root_key=?1 AND object.local_object_id=?2 AND object.kind=lease.item_kind"
    " AND json_valid(object.current_placement) AND lease.protected_component=?5"
    " AND json_extract(object.current_placement,'$.component')=?5"
    " AND ((lease.parent_form='scope_root_relative'"
    " AND json_extract(object.current_placement,'$.stable_parent.kind')='root_anchor'"
    " AND json_extract(object.current_placement,'$.stable_parent.platform_key')"
    "=lower(hex(generation.root_directory_identity)))"
    " OR (lease.parent_form='platform_local_identity' AND lease.parent_local_identity=?6"
    " AND json_extract(object.current_placement,'$.stable_parent.kind')='platform_directory'"
    " AND json_extract(object.current_placement,'$.stable_parent.platform_key')=lower(hex(?6))"
    " AND json_extract(object.current_placement,'$.stable_parent.creation_100ns')=?7))";

struct EchoIds {
  std::int64_t count = 0;
  std::string json;
};

}  // namespace

std::expected<bool, StoreError> file_identity_replaced_by_successor(StateStore& store, const RootKey& root_key,
                                                                    const PlatformKey& platform_key,
                                                                    std::int64_t creation_evidence) {
  return ask_store_predicate(store, replaced_by_successor_sql,
                             {root_key.view(), sql::blob(platform_key.view()), creation_evidence});
}

// STAND-IN (fails closed): see the header.
std::expected<bool, StoreError> list_resident_echo_candidates(StateStore&, const RootKey&, const PlatformKey&) {
  return false;
}

std::expected<bool, StoreError> find_completed_replacement_bind_for_key(StateStore& store, const RootKey& root_key,
                                                                        const PlatformKey& platform_key) {
  return ask_store_predicate(store, completed_bind_sql, {root_key.view(), sql::blob(platform_key.view())});
}

std::expected<std::string, StoreError> pending_file_update_echo_ids(StateStore& store, const RootKey& root_key,
                                                                    const PlatformKey& platform_key) {
  auto ids = store.connection().query_single_row(
      pending_update_echo_ids_sql, {root_key.view(), sql::blob(platform_key.view())},
      [](const sql::Row& r) {
        EchoIds found;
        sql::RowColumns columns(r);
        columns(found.count)(found.json);
        return columns.finish(std::move(found));
      });
  if (!ids) return std::unexpected(store_db_failure(StoreOperation::load, ids.error()));
  if (ids->count > max_pending_update_echoes)
    return std::unexpected(StoreError::invalid_stored_data("more than 16 pending file update echoes"));
  return std::move(ids->json);
}

std::expected<std::optional<AcknowledgedPlacement>, StoreError> resolve_acknowledged_placement(
    StateStore& store, const RootKey& root_key, const LocalObjectId& object, const OperationId& operation_id,
    std::int64_t attempt_number, std::string_view protected_component, const PlatformKey& parent_platform_key,
    std::int64_t parent_creation_evidence) {
  auto rows = store.connection().query_rows(
      acknowledged_placement_sql,
      {root_key.view(), sql::blob(object.view()), operation_id.view(), attempt_number, protected_component,
       sql::blob(parent_platform_key.view()), parent_creation_evidence},
      [](const sql::Row& r) {
        AcknowledgedPlacement p;
        sql::RowColumns columns(r);
        columns.known_word(p.kind, remote_item_kind_from_word)(p.placement);
        return columns.finish(std::move(p));
      });
  if (!rows) return std::unexpected(store_db_failure(StoreOperation::load, rows.error()));
  if (rows->size() != 1) return std::nullopt;
  return std::move(rows->front());
}

}  // namespace velmora::core
