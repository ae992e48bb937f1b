#include "store/reservations/placeholder_reservations.h"

namespace velmora::core {
namespace {

sql::Result<bool> exists(sql::Connection& conn, std::string_view query, sql::Params params) {
  auto v = conn.query_i64(query, params);
  if (!v) return std::unexpected(std::move(v.error()));
  return *v != 0;
}

}  // namespace

constexpr std::string_view authority_matches_registration_sql =
    "SELECT EXISTS(SELECT 1 FROM root_authority_state s JOIN root_authority_generations g "
    "ON g.root_key=s.root_key AND g.authority_generation=s.active_authority_generation "
    "WHERE s.root_key=?1 AND g.root_tag=?2 AND g.provider_version=1)";

sql::Result<bool> root_authority_matches_registration(sql::Connection& conn, const RootKey& root_key,
                                                      std::span<const std::uint8_t> registration_tag) {
  return exists(conn, authority_matches_registration_sql, {root_key.view(), sql::blob(registration_tag)});
}

constexpr std::string_view item_holds_reservation_sql =
    "SELECT EXISTS(SELECT 1 FROM namespace_reservations WHERE root_key=?1 AND reservation_owner_kind='item' "
    "AND reservation_owner_id=?2 AND collision_key=?3)";

sql::Result<bool> item_holds_reservation(sql::Connection& conn, const RootKey& root_key, std::string_view item_id,
                                         std::string_view collision_key) {
  return exists(conn, item_holds_reservation_sql, {root_key.view(), item_id, collision_key});
}

constexpr std::string_view runtime_state_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM item_runtime_states WHERE root_key=?1 AND item_id=?2)";

sql::Result<bool> runtime_state_exists(sql::Connection& conn, const RootKey& root_key, std::string_view item_id) {
  return exists(conn, runtime_state_exists_sql, {root_key.view(), item_id});
}

constexpr std::string_view reservation_held_exactly_sql =
    "SELECT EXISTS(SELECT 1 FROM namespace_reservations WHERE root_key=?1 AND scope_id=?2 AND parent_identity=?3 "
    "AND collision_key=?4 AND reservation_owner_kind='item' AND reservation_owner_id=?5 AND selected_name=?6)";

sql::Result<bool> reservation_held_exactly(sql::Connection& conn, const ItemReservation& r) {
  return exists(conn, reservation_held_exactly_sql,
                {r.root_key, r.scope_id, r.parent_identity, r.collision_key, r.item_id, r.selected_name});
}

constexpr std::string_view reserve_item_name_sql =
    "INSERT INTO namespace_reservations(root_key,scope_id,parent_identity,collision_key,reservation_owner_kind,"
    "reservation_owner_id,selected_name) VALUES (?1,?2,?3,?4,'item',?5,?6) "
    "ON CONFLICT(root_key,scope_id,parent_identity,collision_key) DO NOTHING";

sql::Result<void> reserve_item_name_if_free(sql::Connection& conn, const ItemReservation& r) {
  auto done = conn.execute(reserve_item_name_sql,
                           {r.root_key, r.scope_id, r.parent_identity, r.collision_key, r.item_id, r.selected_name});
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace velmora::core
