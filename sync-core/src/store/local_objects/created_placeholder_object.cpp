#include "store/local_objects/created_placeholder_object.h"

#include <optional>
#include <utility>
#include <vector>

#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/operation_tasks/statement_wrappers.h"

namespace velmora::core {
namespace {

constexpr std::string_view replaced_identity_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS old"
    " JOIN local_replacement_lanes AS lane ON lane.root_key=old.root_key"
    "  AND lane.old_local_object_id=old.local_object_id"
    " JOIN local_objects AS successor ON successor.root_key=lane.root_key"
    "  AND successor.local_object_id=lane.new_local_object_id"
    " WHERE old.root_key=?1 AND old.platform_key=?2 AND old.kind='file' AND old.lifecycle='replaced'"
    " AND successor.kind='file' AND successor.platform_key<>old.platform_key)";

constexpr std::string_view tree_kind_sql =
    "SELECT tree.kind FROM sync_tree_items AS tree WHERE tree.root_key=?1 AND tree.item_id=?2";

constexpr std::string_view current_objects_sql =
    "SELECT local_object_id, lifecycle, dirty_state FROM local_objects"
    " WHERE root_key=?1 AND linked_item_id=?2 AND lifecycle<>'replaced' LIMIT 2";

constexpr std::string_view replace_missing_sql =
    "UPDATE local_objects SET lifecycle='replaced'"
    " WHERE root_key=?1 AND local_object_id=?2 AND lifecycle='missing' AND dirty_state='clean'";

constexpr std::string_view advance_order_sql =
    "UPDATE sync_roots SET next_local_observation_order=next_local_observation_order+1"
    " WHERE root_key=?1 AND next_local_observation_order=?2";

constexpr std::string_view insert_object_sql =
    "INSERT INTO local_objects(root_key, local_object_id, platform_key, platform_identity_generation,"
    " creation_evidence, journal_id, observed_usn, kind, lifecycle, dirty_state, linked_item_id, linked_scope_id,"
    " current_placement, current_size, current_modified_100ns, local_change_sequence, last_event_id,"
    " last_event_unix_ms, last_order)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'present', 'clean', ?9, ?10, ?11, ?12, ?13, 1, ?14, ?15, ?16)";

struct CurrentObject {
  sql::Bytes id;
  std::string lifecycle;
  std::string dirty_state;
};

std::unexpected<StoreError> write_failure(const sql::DatabaseError& e) {
  return std::unexpected(store_db_failure(StoreOperation::write, e));
}

// Makes room for the placeholder: a missing clean predecessor steps aside.
std::expected<void, StoreError> retire_missing_predecessor(StateStore& store, const RootKey& root_key,
                                                           std::string_view item_id) {
  auto& conn = store.connection();
  auto current = conn.query_rows(current_objects_sql, {root_key.view(), item_id}, [](const sql::Row& row) {
    CurrentObject o;
    return sql::RowColumns(row)(o.id)(o.lifecycle)(o.dirty_state).finish(std::move(o));
  });
  if (!current) return std::unexpected(store_row_failure(StoreOperation::write, current.error(), "local object"));
  if (current->empty()) return {};
  if (current->size() > 1 || (*current)[0].lifecycle != "missing" || (*current)[0].dirty_state != "clean")
    return broken_stored_data("the item already has a current local object");
  auto replaced = conn.execute(replace_missing_sql, {root_key.view(), (*current)[0].id});
  if (!replaced) return write_failure(replaced.error());
  if (*replaced != 1) return broken_stored_data("the missing predecessor changed while read");
  return {};
}

}  // namespace

std::expected<void, StoreError> guard_replaced_platform_identity(StateStore& store, const RootKey& root_key,
                                                                 const PlatformKey& platform_identity) {
  auto replaced = store.connection().query_i64(replaced_identity_sql, {root_key.view(), platform_identity.bytes()});
  if (!replaced) return write_failure(replaced.error());
  if (*replaced != 0) return broken_stored_data("placeholder identity belongs to a replaced file");
  return {};
}

std::expected<void, StoreError> admit_created_placeholder_object(StateStore& store, const RootKey& root_key,
                                                                 const CreatedPlaceholder& placeholder,
                                                                 const CreatedPlaceholderObjectFacts& facts) {
  if (placeholder.identity_generation <= 0 || placeholder.usn < 0 || facts.creation_evidence < 0 ||
      facts.size < 0 || facts.modified_100ns < 0 || facts.event_unix_ms < 0 || !is_bounded_identifier(facts.event_id))
    return refuse_input("created placeholder facts out of range");
  auto& conn = store.connection();
  auto kind = conn.query_single_row(tree_kind_sql, {root_key.view(), placeholder.item_id},
                                    [](const sql::Row& row) { return row.text(0); });
  if (!kind) return std::unexpected(store_row_failure(StoreOperation::write, kind.error(), "tree item"));

  if (auto made_room = retire_missing_predecessor(store, root_key, placeholder.item_id); !made_room)
    return made_room;

  auto order = next_local_observation_order(conn, root_key);
  if (!order) return write_failure(order.error());
  auto advanced = conn.execute(advance_order_sql, {root_key.view(), *order});
  if (!advanced) return write_failure(advanced.error());
  if (*advanced != 1) return broken_stored_data("observation order moved while read");

  std::array<std::uint8_t, 32> id_bytes{};
  if (auto drawn = store.random().fill(id_bytes); !drawn)
    return std::unexpected(StoreError::unavailable("local object id: " + drawn.error().detail));
  const LocalObjectId id(id_bytes);

  auto inserted = conn.execute(
      insert_object_sql,
      {root_key.view(), id.bytes(), placeholder.platform_identity.bytes(), placeholder.identity_generation,
       facts.creation_evidence, facts.journal_id, placeholder.usn, *kind, placeholder.item_id, placeholder.scope_id,
       facts.placement, facts.size, facts.modified_100ns, facts.event_id, facts.event_unix_ms, *order});
  if (!inserted) return write_failure(inserted.error());
  return {};
}

}  // namespace velmora::core
