#include "store/reservations/local_object_name_reservation.h"

#include <array>

#include "model/item_state/identity.h"
#include "model/operation/local_mutation_plan_digest.h"
#include "store/db/store_step_label.h"
#include "store/item_runtime/reservation_parent.h"
#include "store/operation_tasks/dispatch_lookups.h"

namespace velmora::core {
namespace {

// ?1 root, ?2 scope, ?3 parent, ?4 collision key, ?5 the object's raw id.
constexpr std::string_view held_by_another_owner_sql =
    "SELECT EXISTS(SELECT 1 FROM namespace_reservations WHERE root_key=?1 AND scope_id=?2 AND parent_identity=?3 "
    "AND collision_key=?4 AND (reservation_owner_kind<>'local_object' OR reservation_local_object_id IS NOT ?5))";
constexpr std::string_view owned_count_sql =
    "SELECT COUNT(*) FROM namespace_reservations WHERE root_key=?1 AND reservation_owner_kind='local_object' "
    "AND reservation_local_object_id=?2";
// No conflict clause: a key taken since the check fails the write.
constexpr std::string_view insert_sql =
    "INSERT INTO namespace_reservations(root_key,scope_id,parent_identity,collision_key,reservation_owner_kind,"
    "reservation_owner_id,reservation_local_object_id,selected_name) VALUES (?1,?2,?3,?4,'local_object',?5,?6,?7)";
constexpr std::string_view update_sql =
    "UPDATE namespace_reservations SET scope_id=?2,parent_identity=?3,collision_key=?4,reservation_owner_id=?5,"
    "selected_name=?7 WHERE root_key=?1 AND reservation_owner_kind='local_object' AND reservation_local_object_id=?6";

std::unexpected<ReservationFailure> refused(std::string_view label) {
  set_store_step_label(label);
  return std::unexpected(ReservationFailure::refused(ReservationRefusal::reservation_refused));
}
std::unexpected<ReservationFailure> failed(StoreOperation op, const sql::DatabaseError& e) {
  return std::unexpected(ReservationFailure::store(store_db_failure(op, e)));
}

}  // namespace

std::expected<Digest32, ReservationFailure> reserve_local_object_name(StateStore& store, const RootKey& root_key,
                                                                     std::span<const std::uint8_t> local_object_id,
                                                                     std::string_view placement) {
  const auto object = LocalObjectId::from_bytes(local_object_id);
  if (!object) return refused("reserve-id");

  set_store_step_label("reserve-parent-resolution");
  auto parent = resolve_reservation_parent(store, root_key, placement, std::nullopt, std::nullopt,
                                           ParentAdmission::with_sync_root_folder);
  if (!parent) return std::unexpected(ReservationFailure::store(std::move(parent.error())));
  if (!*parent) return std::unexpected(ReservationFailure::refused(ReservationRefusal::reservation_refused));
  const ReservationParent& target = **parent;
  const std::string owner_id = object->hex();
  sql::Connection& conn = store.connection();

  set_store_step_label("reserve-check-occupied");
  auto occupied = conn.query_i64(held_by_another_owner_sql, {root_key.view(), target.scope_id,
                                                            target.parent_item_id, target.collision_key,
                                                            object->bytes()});
  if (!occupied) return failed(StoreOperation::load, occupied.error());
  if (*occupied != 0) return refused("reserve-occupied");

  set_store_step_label("reserve-check-owned-count");
  auto owned = conn.query_i64(owned_count_sql, {root_key.view(), object->bytes()});
  if (!owned) return failed(StoreOperation::load, owned.error());
  if (*owned > 1) return std::unexpected(ReservationFailure::refused(ReservationRefusal::reservation_refused));
  const std::array<sql::Param, 7> row{root_key.view(), target.scope_id, target.parent_item_id,
                                      target.collision_key, owner_id,     object->bytes(),
                                      target.component};
  if (*owned == 0) {
    set_store_step_label("reserve-insert");
    if (auto inserted = conn.execute(insert_sql, sql::Params(row)); !inserted) return failed(StoreOperation::write, inserted.error());
  } else {
    set_store_step_label("reserve-update");
    auto updated = conn.execute(update_sql, sql::Params(row));
    if (!updated) return failed(StoreOperation::write, updated.error());
    if (*updated != 1) return std::unexpected(ReservationFailure::refused(ReservationRefusal::reservation_refused));
  }

  set_store_step_label("reserve-exact-check");
  const NameSlot slot{target.scope_id, target.parent_item_id, target.collision_key, target.component};
  auto exact = local_object_reservation_exists(store, root_key, slot, *object);
  if (!exact) return std::unexpected(ReservationFailure::store(std::move(exact.error())));
  if (!*exact) return std::unexpected(ReservationFailure::refused(ReservationRefusal::reservation_refused));

  set_store_step_label("reserve-complete");
  const auto text = [](std::string_view s) {
    return DigestPart(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  return local_mutation_plan_reservation_digest({text(target.scope_id), text(target.parent_item_id),
                                                 text(target.collision_key), text(target.component),
                                                 DigestPart(object->bytes())});
}

}  // namespace velmora::core
