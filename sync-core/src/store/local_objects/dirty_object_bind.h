#pragma once

// Whether a dirty file's change since its last echo is only the follow-up of
// a carried-out replacement bind: the bind moved the item's link onto this
// file, the item still holds the echoed state, and the bind's upload is a
// clean start of that follow-up. Read-only, inside the caller's transaction.

#include <expected>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace dirty_object_bind_sql {
// ?1 root, ?2 object: the file-update operations of the completed binds that
// carry the present, dirty, linked file, newest local sequence first; a
// second row makes the answer ambiguous.
inline constexpr std::string_view carrying_binds =
    "SELECT bind.file_update_operation_id FROM local_objects AS object"
    " JOIN local_replacement_bind_obligations AS bind ON bind.root_key=object.root_key"
    " AND bind.new_local_object_id=object.local_object_id AND bind.item_id=object.linked_item_id"
    " AND bind.scope_id=object.linked_scope_id"
    " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id"
    " AND link.scope_id=object.linked_scope_id"
    " JOIN item_runtime_states AS runtime ON runtime.root_key=object.root_key"
    " AND runtime.item_id=object.linked_item_id AND runtime.scope_id=object.linked_scope_id"
    " JOIN sync_tree_items AS item ON item.root_key=object.root_key AND item.item_id=object.linked_item_id"
    " AND item.scope_id=object.linked_scope_id"
    " WHERE object.root_key=?1 AND object.local_object_id=?2 AND object.lifecycle='present'"
    " AND object.dirty_state='dirty' AND object.kind='file'"
    " AND bind.state='completed' AND bind.echo_revision=runtime.applied_revision"
    " AND bind.echo_revision=runtime.base_revision"
    " AND bind.completed_usn>0 AND bind.completed_usn=link.last_validated_usn"
    " AND bind.local_sequence>0 AND bind.local_sequence<object.local_change_sequence"
    " AND link.link_state='present' AND link.platform_local_identity=object.platform_key"
    " AND link.identity_generation=object.platform_identity_generation"
    " AND runtime.platform_identity_generation=object.platform_identity_generation"
    " AND runtime.local_mutation_state='clean' AND runtime.pending_remote_action='none'"
    " AND runtime.conflict_state='none'"
    " AND object.base_remote_revision=runtime.base_revision"
    " AND object.base_content_version=runtime.base_content_version"
    " AND object.base_fingerprint=runtime.base_content_fingerprint"
    " AND item.tombstone=0 AND item.revision=runtime.base_revision AND item.size=object.base_content_size"
    " AND lower(item.content_hash)=lower(runtime.base_content_fingerprint)"
    " ORDER BY bind.local_sequence DESC LIMIT 2";
}  // namespace dirty_object_bind_sql

// True when exactly one completed bind carries the object and its upload
// starts a clean follow-up (`check_echo_replacement_bind`); no bind or two
// binds answer false. A failed read is {load, sqlite}; a stored operation id
// that is not one is {load, invalid_stored_data}; the follow-up check's
// failure passes through.
std::expected<bool, StoreError> dirty_object_bind_settled(StateStore& store, const RootKey& root_key,
                                                          const LocalObjectId& local_object_id);

}  // namespace velmora::core
