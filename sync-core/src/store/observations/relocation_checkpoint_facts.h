#pragma once

// The same-link relocation in flight for a clean local object: the apply's
// latest attempt, running or waiting to retry, whose checkpoint moves the
// object's linked item to a new place under the link's token and generation.
// A local observation batch that sees the object at that place commits it as
// the relocation's echo, not as a user's move.

#include <cstdint>
#include <string>
#include <string_view>

#include "store/db/sql.h"

namespace velmora::core {

struct RelocationCheckpointFacts {
  std::string checkpoint_phase;  // "effect_started" or "platform_acknowledged"
  bool attempt_waiting_retry = false;
  std::uint64_t target_identity_generation = 0;
  bool placement_matches = false;      // the object's current placement is the one asked about
  bool lease_parent_matches = false;   // the placement's name and stable parent are the lease's
  std::uint64_t platform_identity_generation = 0;
  // Not read: the caller sets it from the object's link binding check.
  bool binding_checked = false;
};

// ?1 root, ?2 the object's platform key, ?3 a placement (its JSON text; a
// text that is not JSON fails the statement itself). At most two rows, in no
// order: the caller goes on only with exactly one.
inline constexpr std::string_view relocation_checkpoint_facts_sql =
    "SELECT checkpoint.phase,attempt.state='waiting_retry',lease.target_identity_generation,"
    "object.current_placement=?3,"
    "(json_extract(?3,'$.component')=lease.protected_component"
    " AND json_extract(?3,'$.stable_parent.platform_key')=lower(hex(lease.parent_local_identity))),"
    "object.platform_identity_generation"
    " FROM local_objects AS object"
    " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id"
    " AND link.scope_id=object.linked_scope_id"
    " JOIN item_runtime_states AS state ON state.root_key=link.root_key AND state.item_id=link.item_id"
    " CROSS JOIN operation_attempts AS attempt CROSS JOIN remote_apply_checkpoints AS checkpoint"
    " CROSS JOIN remote_apply_lease_facts AS lease"
    " WHERE object.root_key=?1 AND object.platform_key=?2 AND object.lifecycle<>'replaced'"
    " AND object.lifecycle='present' AND object.dirty_state='clean'"
    " AND attempt.root_key=object.root_key AND attempt.state IN ('running','waiting_retry')"
    " AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=attempt.root_key AND latest.operation_id=attempt.operation_id)"
    " AND checkpoint.root_key=attempt.root_key AND checkpoint.operation_id=attempt.operation_id"
    " AND checkpoint.attempt_number=attempt.attempt_number AND checkpoint.item_id=object.linked_item_id"
    " AND checkpoint.revision=state.pending_revision AND checkpoint.effect='relocate_same_link'"
    " AND checkpoint.phase IN ('effect_started','platform_acknowledged') AND checkpoint.terminal_disposition IS NULL"
    " AND checkpoint.link_token=link.link_token AND checkpoint.identity_generation=link.identity_generation"
    " AND lease.root_key=attempt.root_key AND lease.operation_id=attempt.operation_id"
    " AND lease.attempt_number=attempt.attempt_number AND lease.source_local_identity=object.platform_key"
    " AND lease.target_identity_generation=link.identity_generation"
    " LIMIT 2";

// Columns 0 to 5 in order; `binding_checked` starts false.
sql::Result<RelocationCheckpointFacts> read_relocation_checkpoint_facts(const sql::Row& row);

}  // namespace velmora::core
