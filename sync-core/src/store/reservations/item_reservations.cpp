#include "store/reservations/item_reservations.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/item_state/placement.h"
#include "store/reservations/placeholder_reservations.h"
#include "model/operation/identifier.h"
#include "store/remote_tree/item_reserved_path.h"
#include "store/db/sql.h"
#include "store/db/row_columns.h"

namespace velmora::core {
namespace {

// Reservations of items are always built under the Windows name rules: the
// reserved names must stay valid wherever the root is materialised.
constexpr PlacementPlatform reservation_platform = PlacementPlatform::windows;

// parent_item_id is read as required text: a live item without a parent has
// no name slot, and that is a broken row rather than a refusal.
constexpr std::string_view namespace_source_sql =
    "SELECT t.scope_id, t.parent_item_id, t.name, s.virtual_path, EXISTS(SELECT 1 FROM scope_root_identities r "
    "WHERE r.root_key=t.root_key AND r.scope_id=t.scope_id AND r.item_id=t.parent_item_id) FROM sync_tree_items t "
    "JOIN sync_scopes s ON s.root_key=t.root_key AND s.scope_id=t.scope_id WHERE t.root_key=?1 AND t.item_id=?2 "
    "AND t.tombstone=0";

// LIMIT 2: a second row is all it takes to know the item is ambiguous.
constexpr std::string_view item_reservations_sql =
    "SELECT scope_id, parent_identity, collision_key, selected_name FROM namespace_reservations WHERE root_key=?1 "
    "AND reservation_owner_kind='item' AND reservation_owner_id=?2 LIMIT 2";

constexpr std::string_view delete_item_reservations_sql =
    "DELETE FROM namespace_reservations WHERE root_key=?1 AND reservation_owner_kind='item' AND "
    "reservation_owner_id=?2";

struct NamespaceSource {
  std::string scope_id;
  std::string parent_item_id;
  std::string name;
  std::string virtual_path;
  bool parent_is_scope_root = false;
};

struct HeldReservation {
  std::string scope_id;
  std::string parent_identity;
  std::string collision_key;
  std::string selected_name;
};

using Failure = std::unexpected<ReservationFailure>;

Failure refuse(ReservationRefusal r) { return Failure(ReservationFailure::refused(r)); }
Failure db_failure(StoreOperation op, const sql::DatabaseError& e) {
  return Failure(ReservationFailure::store(store_db_failure(op, e)));
}

sql::Result<NamespaceSource> read_source_row(const sql::Row& row) {
  NamespaceSource s;
  sql::RowColumns columns(row);
  columns(s.scope_id)(s.parent_item_id)(s.name)(s.virtual_path)(s.parent_is_scope_root);
  return columns.finish(std::move(s));
}

sql::Result<HeldReservation> read_held_row(const sql::Row& row) {
  HeldReservation h;
  sql::RowColumns columns(row);
  columns(h.scope_id)(h.parent_identity)(h.collision_key)(h.selected_name);
  return columns.finish(std::move(h));
}

// The scope's place under the sync root: "/" is the root itself, "/a/b" two
// folders below it. Anything else does not name a place.
std::optional<SerializedPlacement> scope_base_placement(std::string_view virtual_path) {
  if (virtual_path.empty() || virtual_path.front() != '/') return std::nullopt;
  if (virtual_path == "/") return SerializedPlacement{reservation_platform, {}, {}};
  if (virtual_path.back() == '/') return std::nullopt;
  return placement_from_split_path(reservation_platform, virtual_path.substr(1));
}

// One more name below `placement`, checked again under the Windows rules.
std::optional<SerializedPlacement> append_name(const SerializedPlacement& placement, std::string_view name) {
  if (placement.platform != reservation_platform) return std::nullopt;
  if (placement.is_root()) return placement_from_single_component(reservation_platform, name);
  return placement_join_component(reservation_platform, placement.relative_path, name);
}

}  // namespace

std::expected<void, ReservationFailure> try_reserve_item_namespace(StateStore& store, const RootKey& root_key,
                                                                  std::string_view item_id) {
  if (!is_bounded_identifier(item_id))
    return Failure(ReservationFailure::store(StoreError::invalid_input("invalid item id")));
  sql::Connection& conn = store.connection();
  // The delete and the insert below must land together or not at all.
  if (!conn.in_transaction())
    return Failure(ReservationFailure::store(StoreError::invalid_input("item name reservation needs a transaction")));

  auto source = conn.query_single_row(namespace_source_sql, {root_key.view(), item_id}, read_source_row);
  if (!source) {
    if (source.error().is_no_rows()) return refuse(ReservationRefusal::unresolvable_namespace);
    return db_failure(StoreOperation::load, source.error());
  }

  auto placement = scope_base_placement(source->virtual_path);
  if (!placement) return refuse(ReservationRefusal::unresolvable_namespace);
  if (!source->parent_is_scope_root) {
    // The walk reports every failure, a database one included, as one
    // refusal; an unresolvable name is the fail-closed answer either way.
    auto ancestors = resolve_item_reserved_path(store, root_key.view(), source->scope_id, source->parent_item_id);
    if (!ancestors) return refuse(ReservationRefusal::unresolvable_namespace);
    for (const std::string& name : *ancestors) {
      placement = append_name(*placement, name);
      if (!placement) return refuse(ReservationRefusal::unresolvable_namespace);
    }
  }
  placement = append_name(*placement, source->name);
  if (!placement) return refuse(ReservationRefusal::unresolvable_namespace);

  const ItemReservation wanted{root_key.view(),
                               source->scope_id,
                               source->parent_item_id,
                               placement->collision_key,
                               item_id,
                               source->name};

  auto held = conn.query_rows(item_reservations_sql, {root_key.view(), item_id}, read_held_row);
  if (!held) return db_failure(StoreOperation::load, held.error());
  if (held->size() > 1) return refuse(ReservationRefusal::ambiguous_reservation);
  if (held->size() == 1) {
    const HeldReservation& h = held->front();
    if (h.scope_id == wanted.scope_id && h.parent_identity == wanted.parent_identity &&
        h.collision_key == wanted.collision_key && h.selected_name == wanted.selected_name)
      return {};
    auto deleted = conn.execute(delete_item_reservations_sql, {root_key.view(), item_id});
    if (!deleted) return db_failure(StoreOperation::write, deleted.error());
    if (*deleted != 1) return refuse(ReservationRefusal::ambiguous_reservation);
  }

  auto inserted = reserve_item_name_if_free(conn, wanted);
  if (!inserted) return db_failure(StoreOperation::write, inserted.error());
  // The insert reports nothing when another owner holds the key; only the
  // row read back proves the name is the item's.
  auto exact = reservation_held_exactly(conn, wanted);
  if (!exact) return db_failure(StoreOperation::load, exact.error());
  if (!*exact) return refuse(ReservationRefusal::unresolvable_namespace);
  return {};
}

std::expected<void, StoreError> reserve_item_namespace(StateStore& store, const RootKey& root_key,
                                                      std::string_view item_id) {
  auto done = try_reserve_item_namespace(store, root_key, item_id);
  if (!done) return std::unexpected(std::move(done.error().error));
  return {};
}

}  // namespace velmora::core
