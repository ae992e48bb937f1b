#include "store/reservations/creation_planning_checks.h"

#include "store/db/store_predicate.h"

namespace velmora::core {
namespace {

constexpr std::string_view newer_unplanned_change_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS object "
    "JOIN local_observation_journal AS entry ON entry.root_key=object.root_key "
    "AND entry.local_object_id=object.local_object_id AND entry.sequence=object.local_change_sequence "
    "JOIN root_authority_state AS authority ON authority.root_key=object.root_key "
    "WHERE object.root_key=?1 AND object.local_object_id=?2 AND object.platform_key=?3 "
    "AND object.platform_identity_generation=?4 AND object.lifecycle='present' AND object.local_change_sequence>?5 "
    "AND entry.event_id=object.last_event_id AND entry.status IN ('pending','coalesced') "
    "AND entry.planned_operation_id IS NULL AND entry.observed_platform_key=object.platform_key "
    "AND entry.observed_generation=object.platform_identity_generation "
    "AND entry.observed_creation_evidence=object.creation_evidence AND entry.observed_size=object.current_size "
    "AND entry.observed_modified_100ns=object.current_modified_100ns AND entry.observed_usn IS object.observed_usn "
    "AND entry.observed_journal_id IS object.journal_id AND entry.after_placement=object.current_placement "
    "AND authority.active_authority_generation=?6)";

constexpr std::string_view any_item_reservation_sql =
    "SELECT EXISTS(SELECT 1 FROM namespace_reservations WHERE root_key=?1 AND scope_id=?2 AND parent_identity=?3 "
    "AND collision_key=?4 AND selected_name=?5 AND reservation_owner_kind='item')";

}  // namespace

std::expected<bool, StoreError> newer_unplanned_change_exists(StateStore& store, const RootKey& root_key,
                                                              const LocalObjectId& local_object_id,
                                                              const PlatformKey& platform_key,
                                                              std::int64_t platform_identity_generation,
                                                              std::int64_t sequence,
                                                              std::int64_t authority_generation) {
  return ask_store_predicate(store, newer_unplanned_change_sql,
                             {root_key.view(), local_object_id.bytes(), platform_key.bytes(),
                              platform_identity_generation, sequence, authority_generation});
}

std::expected<bool, StoreError> item_reservation_exists(StateStore& store, const RootKey& root_key,
                                                        const NameSlot& slot) {
  return ask_store_predicate(store, any_item_reservation_sql,
                             {root_key.view(), slot.scope_id, slot.parent_identity, slot.collision_key,
                              slot.selected_name});
}

}  // namespace velmora::core
