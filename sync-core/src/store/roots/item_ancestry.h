#pragma once

// Whether every folder above a remote item is settled on disk up to its scope
// root, so that something placed under the item has a known place.

#include <cstdint>
#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace item_ancestry_sql {
// ?1 root, ?2 scope, ?3 item; the item must exist.
inline constexpr std::string_view tree_parent_in_scope =
    "SELECT parent_item_id FROM sync_tree_items WHERE root_key=?1 AND scope_id=?2 AND item_id=?3";
// ?1 root, ?2 scope, ?3 live folder: its parent, whether it is the scope's
// root, and whether a present clean local folder holds it with nothing about
// it still in flight.
inline constexpr std::string_view settled_ancestor =
    "SELECT tree.parent_item_id,"
    "EXISTS(SELECT 1 FROM scope_root_identities AS anchor WHERE anchor.root_key=tree.root_key"
    " AND anchor.scope_id=tree.scope_id AND anchor.item_id=tree.item_id),"
    "EXISTS(SELECT 1 FROM item_runtime_states AS runtime"
    " JOIN platform_item_links AS link ON link.root_key=runtime.root_key AND link.item_id=runtime.item_id"
    " AND link.scope_id=runtime.scope_id"
    " JOIN local_objects AS object ON object.root_key=link.root_key AND object.linked_item_id=link.item_id"
    " AND object.linked_scope_id=link.scope_id"
    " WHERE runtime.root_key=tree.root_key AND runtime.item_id=tree.item_id AND runtime.scope_id=tree.scope_id"
    " AND runtime.applied_revision=tree.revision AND runtime.remote_lifecycle='active'"
    " AND runtime.placeholder_presence='present' AND runtime.local_mutation_state='clean'"
    " AND runtime.pending_remote_action='none' AND runtime.conflict_state='none' AND link.link_state='present'"
    " AND object.lifecycle='present' AND object.dirty_state='clean' AND object.kind='folder'"
    " AND object.platform_identity_generation=link.identity_generation"
    " AND object.platform_key=link.platform_local_identity AND length(object.journal_id)=8"
    " AND object.observed_usn>0 AND object.observed_usn=link.last_validated_usn"
    " AND json_extract(object.current_placement,'$.component')=tree.name"
    " AND (EXISTS(SELECT 1 FROM scope_root_identities AS anchor WHERE anchor.root_key=tree.root_key"
    " AND anchor.scope_id=tree.scope_id AND anchor.item_id=tree.item_id)"
    " OR EXISTS(SELECT 1 FROM namespace_reservations AS reservation WHERE reservation.root_key=tree.root_key"
    " AND reservation.scope_id=tree.scope_id AND reservation.parent_identity=tree.parent_item_id"
    " AND reservation.reservation_owner_kind='item' AND reservation.reservation_owner_id=tree.item_id"
    " AND reservation.selected_name=tree.name"
    " AND reservation.collision_key=json_extract(object.current_placement,'$.collision_key')))"
    " AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS proposal WHERE proposal.root_key=object.root_key"
    " AND proposal.local_object_id=object.local_object_id AND proposal.completion_state='pending')"
    " AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS entry WHERE entry.root_key=object.root_key"
    " AND entry.local_object_id=object.local_object_id"
    " AND entry.status IN ('pending','coalesced','planned','blocked'))"
    " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=object.root_key"
    " AND echo.local_object_id=object.local_object_id AND echo.echo_state<>'echoed')"
    " AND NOT EXISTS(SELECT 1 FROM native_echo_acknowledgements AS ack JOIN mutation_echo_expectations AS acked"
    " ON acked.root_key=ack.root_key AND acked.operation_id=ack.operation_id WHERE ack.root_key=object.root_key"
    " AND acked.local_object_id=object.local_object_id AND ack.ack_state<>'acknowledged'))"
    " FROM sync_tree_items AS tree WHERE tree.root_key=?1 AND tree.scope_id=?2 AND tree.item_id=?3"
    " AND tree.kind='folder' AND tree.tombstone=0";
// ?1 root, ?2 scope, ?3 scope root item, ?4 1 to fall back on the highest
// generation when none is active: the root folder identity of the owner
// scope "/" whose root item nothing has linked or touched yet.
inline constexpr std::string_view unlinked_scope_root_identity =
    "SELECT generation.root_directory_identity FROM sync_scopes AS scope"
    " JOIN scope_root_identities AS anchor ON anchor.root_key=scope.root_key AND anchor.scope_id=scope.scope_id"
    " AND anchor.item_id=?3"
    " JOIN sync_tree_items AS tree ON tree.root_key=scope.root_key AND tree.scope_id=scope.scope_id"
    " AND tree.item_id=?3"
    " LEFT JOIN root_authority_state AS authority ON authority.root_key=scope.root_key"
    " JOIN root_authority_generations AS generation ON generation.root_key=scope.root_key"
    " AND generation.authority_generation=COALESCE(authority.active_authority_generation,"
    " CASE WHEN ?4=1 THEN (SELECT MAX(latest.authority_generation) FROM root_authority_generations AS latest"
    " WHERE latest.root_key=?1) END)"
    " JOIN sync_root_platforms AS platform ON platform.root_key=scope.root_key AND platform.platform='windows'"
    " AND platform.registration_tag=generation.root_tag"
    " AND platform.provider_registration_version=generation.provider_version"
    " WHERE scope.root_key=?1 AND scope.scope_id=?2 AND scope.role='owner' AND scope.virtual_path='/'"
    " AND tree.kind='folder' AND tree.tombstone=0 AND tree.revision>=0"
    " AND (authority.active_authority_generation>0 OR (authority.active_authority_generation IS NULL AND ?4=1))"
    " AND NOT EXISTS(SELECT 1 FROM item_runtime_states AS runtime WHERE runtime.root_key=?1 AND runtime.item_id=?3)"
    " AND NOT EXISTS(SELECT 1 FROM platform_item_links AS link WHERE link.root_key=?1 AND link.item_id=?3)"
    " AND NOT EXISTS(SELECT 1 FROM local_objects AS object WHERE object.root_key=?1 AND object.linked_item_id=?3)"
    " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=?1"
    " AND echo.expected_item_id=?3 AND echo.echo_state<>'echoed')";
}  // namespace item_ancestry_sql

// The most ancestors one walk examines; a deeper chain is not taken as settled.
inline constexpr int max_examined_ancestors = 128;

// True when each folder above the item is settled and the walk reaches the
// scope root, itself settled, or still unlinked with a valid folder identity
// of the root's authority generation (the highest one when none is active,
// if `allow_latest_generation`). An item with no parent has no ancestry: false.
// A missing item, or any statement failure, is a load failure.
std::expected<bool, StoreError> check_item_ancestry_to_root(StateStore& store, const RootKey& root_key,
                                                            std::string_view scope_id, std::string_view item_id,
                                                            bool allow_latest_generation);

}  // namespace velmora::core
