#include "store/reservations/namespace_reservation_checks.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/digest.h"
#include "model/operation/identifier.h"
#include "model/operation/local_mutation_plan_digest.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/item_runtime/reservation_parent.h"

namespace velmora::core {

namespace {

constexpr std::string_view reservations_page_sql =
    "SELECT rowid,root_key,scope_id,parent_identity,collision_key,reservation_owner_kind,reservation_owner_id,"
    "reservation_local_object_id,selected_name FROM namespace_reservations WHERE ?1 IS NULL OR rowid>?1 "
    "ORDER BY rowid LIMIT 256";

constexpr std::string_view reserving_object_sql =
    "SELECT lifecycle,linked_item_id,linked_scope_id,current_placement FROM local_objects"
    " WHERE root_key=?1 AND local_object_id=?2";

constexpr std::string_view object_reservation_count_sql =
    "SELECT COUNT(*) FROM namespace_reservations WHERE root_key=?1 AND reservation_owner_kind='local_object'"
    " AND reservation_local_object_id=?2";

// A root planned before it had any scope keeps the binding its plan made.
constexpr std::string_view plan_history_without_scopes_sql =
    "SELECT NOT EXISTS(SELECT 1 FROM sync_scopes WHERE root_key=?1)"
    " AND EXISTS(SELECT 1 FROM local_mutation_plan_reservation_history WHERE root_key=?1"
    " AND reservation_binding_digest=?2)";

// A cancelled directory delete hands its children their names back through
// an attempt 0 that never ran.
constexpr std::string_view directory_delete_cancellation_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks AS task"
    " JOIN json_each(task.payload,'$.payload.DirectoryDeleteCancellationV1.children') AS child"
    " JOIN operation_attempts AS attempt ON attempt.root_key=task.root_key"
    " AND attempt.operation_id=task.operation_id AND attempt.attempt_number=0"
    " WHERE task.root_key=?1 AND json_valid(task.payload)"
    " AND json_type(task.payload,'$.payload.DirectoryDeleteCancellationV1')='object'"
    " AND json(json_extract(child.value,'$.local_object_id'))=json(?2) AND attempt.state='succeeded'"
    " AND attempt.lease_generation IS NULL AND attempt.started_unix_ms IS NULL AND attempt.finished_unix_ms=0"
    " AND attempt.retry_count=0 AND attempt.checkpoint_revision=0)";

struct ReservationRow {
  std::int64_t rowid = 0;
  std::string root_key;
  std::string scope_id;
  std::string parent_identity;
  std::string collision_key;
  std::string owner_kind;
  std::string owner_id;
  std::optional<sql::Bytes> local_object_id;
  std::string selected_name;
};

sql::Result<ReservationRow> read_reservation_row(const sql::Row& row) {
  ReservationRow r;
  return sql::RowColumns(row)(r.rowid)(r.root_key)(r.scope_id)(r.parent_identity)(r.collision_key)(r.owner_kind)(
             r.owner_id)(r.local_object_id)(r.selected_name)
      .finish(std::move(r));
}

struct ReservingObject {
  std::string lifecycle;
  std::optional<std::string> linked_item_id;
  std::optional<std::string> linked_scope_id;
  std::string current_placement;
};

sql::Result<ReservingObject> read_reserving_object(const sql::Row& row) {
  ReservingObject r;
  return sql::RowColumns(row)(r.lifecycle)(r.linked_item_id)(r.linked_scope_id)(r.current_placement)
      .finish(std::move(r));
}

StoreError unbacked() {
  return StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema, std::nullopt, std::nullopt);
}

// The text SQLite's json() gives a byte array stored as JSON numbers.
std::string json_byte_array(std::span<const std::uint8_t> bytes) {
  std::string text = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) text += ',';
    text += std::to_string(bytes[i]);
  }
  return text + "]";
}

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool holds(sql::Connection& conn, std::string_view query, sql::Params params) {
  auto found = conn.query_i64(query, params, sql::Caching::uncached);
  return found && *found != 0;
}

// The object's current placement names exactly the reserved slot.
bool placement_names_reservation(sql::Connection& conn, const RootKey& root, const ReservationRow& r,
                                 const ReservingObject& object) {
  auto parent = resolve_reservation_parent(conn, root, object.current_placement, std::nullopt, std::nullopt,
                                           ParentAdmission::unmaterialised_scope_root);
  if (!parent || !*parent) return false;
  const ReservationParent& p = **parent;
  return p.scope_id == r.scope_id && p.parent_item_id == r.parent_identity && p.collision_key == r.collision_key &&
         p.component == r.selected_name;
}

// A placement that moved away from the reserved slot is still backed while
// an in-flight step explains it. The freshly created parent folder and the
// pending unlinked create are not provable here yet, so they explain nothing.
bool move_explained(sql::Connection& conn, const ReservationRow& r, const sql::Bytes& object_id) {
  const Digest32 digest = local_mutation_plan_reservation_digest(
      {text_bytes(r.scope_id), text_bytes(r.parent_identity), text_bytes(r.collision_key),
       text_bytes(r.selected_name), std::span<const std::uint8_t>(object_id)});
  return holds(conn, plan_history_without_scopes_sql, {r.root_key, sql::blob(digest)}) ||
         holds(conn, directory_delete_cancellation_sql, {r.root_key, json_byte_array(object_id)});
}

// A local object owns one name, and only while it is not linked to an item.
bool object_reservation_backed(sql::Connection& conn, const ReservationRow& r) {
  if (!r.local_object_id || r.local_object_id->size() != 32 || r.owner_id != hex_lower(*r.local_object_id))
    return false;
  auto root = RootKey::from(r.root_key);
  if (!root) return false;
  const auto id = sql::blob(*r.local_object_id);
  auto object = sql::optional_row(
      conn.query_single_row(reserving_object_sql, {r.root_key, id}, &read_reserving_object, sql::Caching::uncached));
  if (!object || !*object) return false;
  const ReservingObject& o = **object;
  if (o.lifecycle == "replaced" || o.linked_item_id || o.linked_scope_id) return false;
  if (!placement_names_reservation(conn, *root, r, o) && !move_explained(conn, r, *r.local_object_id)) return false;
  auto owned = conn.query_i64(object_reservation_count_sql, {r.root_key, id}, sql::Caching::uncached);
  return owned && *owned == 1;
}

bool reservation_backed(sql::Connection& conn, const ReservationRow& r) {
  if (r.owner_kind == "item" || r.owner_kind == "conflict" || r.owner_kind == "recovery") return !r.local_object_id;
  if (r.owner_kind == "local_object") return object_reservation_backed(conn, r);
  return false;
}

}  // namespace

std::expected<void, StoreError> validate_namespace_reservations(sql::Connection& conn) {
  std::optional<std::int64_t> cursor;
  for (;;) {
    auto page = conn.query_rows(reservations_page_sql, {cursor}, &read_reservation_row);
    if (!page) {
      if (page.error().sqlite_code()) return std::unexpected(store_error_at(StoreOperation::migration, page.error()));
      return std::unexpected(unbacked());
    }
    if (page->empty()) return {};
    for (const ReservationRow& r : *page) {
      if (!reservation_backed(conn, r)) return std::unexpected(unbacked());
      cursor = r.rowid;
    }
  }
}

}  // namespace velmora::core
