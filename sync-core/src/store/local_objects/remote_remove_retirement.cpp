#include "store/local_objects/remote_remove_retirement.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "store/local_conflict_store/parent_folder_link.h"
#include "store/observations/echo_proof.h"
#include "model/operation/identifier.h"
#include "store/operation_store/remote_apply_lease_preparation.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A removal whose preconditions do not hold (now, or any more) is refused;
// the remote-apply caller reports it as a refused precondition.
StoreError retirement_refused(std::string detail) {
  return StoreError::invalid_input("local object retirement refused: " + std::move(detail));
}

constexpr std::string_view live_object_sql =
    "SELECT local_object_id FROM local_objects WHERE root_key=?1 AND linked_item_id=?2 AND lifecycle<>'replaced'"
    " LIMIT 1";

// The removal certificate: the object the platform removed is exactly the
// clean, present object the attempt leased, under the same link epoch, root
// registration and parent, and nothing local is still in flight on it.
// ?1 root, ?2 object, ?3 operation, ?4 attempt, ?5 expected content presence,
// ?6 identity generation, ?7 link token, ?8 revision, ?9 idempotency key.
// Built once: the echo proof is a condition text of the observation journal.
const std::string& removal_certificate_sql() {
  static const std::string text = [] {
    // A journal entry or echo in flight is harmless only when it is the
    // system's own change still on its way back (echo "pending", event
    // "planned"), hence the in-flight form of the proof.
    const std::string echo_proven = echo_proof_predicate_sql("echo", false, true);
    std::string s =
        "SELECT EXISTS(SELECT 1 FROM local_objects AS object"
        " JOIN item_runtime_states AS state ON state.root_key=object.root_key AND state.item_id=object.linked_item_id"
        " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id"
        " JOIN remote_apply_checkpoints AS checkpoint ON checkpoint.root_key=object.root_key"
        " AND checkpoint.item_id=object.linked_item_id AND checkpoint.operation_id=?3 AND checkpoint.attempt_number=?4"
        " JOIN remote_apply_lease_facts AS lease ON lease.root_key=object.root_key AND lease.operation_id=?3"
        " AND lease.attempt_number=?4"
        " JOIN operation_attempts AS attempt ON attempt.root_key=object.root_key AND attempt.operation_id=?3"
        " AND attempt.attempt_number=?4"
        " JOIN root_authority_state AS authority ON authority.root_key=object.root_key"
        " JOIN root_authority_generations AS generation ON generation.root_key=object.root_key"
        " AND generation.authority_generation=authority.active_authority_generation"
        " JOIN sync_root_platforms AS platform ON platform.root_key=object.root_key"
        " WHERE object.root_key=?1 AND object.local_object_id=?2"
        " AND object.lifecycle='present' AND object.dirty_state='clean' AND object.kind=lease.item_kind"
        " AND object.platform_key=lease.source_local_identity AND object.platform_key=link.platform_local_identity"
        " AND object.observed_usn>0 AND object.observed_usn=lease.expected_usn"
        " AND object.observed_usn=link.last_validated_usn"
        " AND object.platform_identity_generation=lease.prior_identity_generation"
        " AND state.platform_identity_generation=lease.prior_identity_generation"
        " AND state.remote_lifecycle='active' AND state.placeholder_presence='present' AND state.content_presence=?5"
        " AND link.link_state='present'"
        " AND link.identity_generation=lease.target_identity_generation AND link.identity_generation=?6"
        " AND checkpoint.identity_generation=lease.target_identity_generation AND checkpoint.identity_generation=?6"
        " AND checkpoint.link_token=link.link_token AND checkpoint.link_token=?7"
        " AND checkpoint.revision=?8 AND checkpoint.idempotency_key=?9 AND checkpoint.effect='remove_same_link'"
        " AND checkpoint.phase='platform_acknowledged' AND checkpoint.terminal_disposition IS NULL"
        " AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
        " WHERE latest.root_key=?1 AND latest.operation_id=?3)"
        " AND attempt.state IN ('running','waiting_retry')"
        " AND lease.target_root_tag=generation.root_tag AND lease.target_root_tag=platform.registration_tag"
        " AND json_extract(object.current_placement,'$.component')=lease.protected_component"
        " AND ((lease.parent_form='scope_root_relative' AND lease.parent_relative_path IN ('','/')"
        " AND json_extract(object.current_placement,'$.stable_parent.kind')='root_anchor'"
        " AND json_extract(object.current_placement,'$.stable_parent.platform_key')"
        "=lower(hex(generation.root_directory_identity)))"
        " OR (lease.parent_form='platform_local_identity'"
        " AND json_extract(object.current_placement,'$.stable_parent.kind')='platform_directory'"
        " AND json_extract(object.current_placement,'$.stable_parent.platform_key')=lower(hex(lease.parent_local_identity))"
        " AND EXISTS(SELECT 1 FROM local_objects AS parent WHERE parent.root_key=?1"
        " AND parent.platform_key=lease.parent_local_identity AND parent.kind='folder' AND parent.lifecycle='present'"
        " AND parent.dirty_state='clean'"
        " AND parent.creation_evidence=json_extract(object.current_placement,'$.stable_parent.creation_100ns'))))"
        " AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS journal WHERE journal.root_key=?1"
        " AND journal.local_object_id=?2 AND journal.status IN ('pending','coalesced','planned','blocked')"
        " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=?1"
        " AND echo.operation_id=journal.planned_operation_id AND echo.local_object_id=?2"
        " AND echo.sequence=journal.sequence AND " +
        echo_proven +
        "))"
        " AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS proposal WHERE proposal.root_key=?1"
        " AND proposal.local_object_id=?2 AND proposal.completion_state<>'completed')"
        " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=?1"
        " AND echo.local_object_id=?2 AND echo.echo_state<>'echoed' AND NOT " +
        echo_proven +
        ")"
        " AND NOT EXISTS(SELECT 1 FROM native_echo_acknowledgements AS ack JOIN mutation_echo_expectations AS acked"
        " ON acked.root_key=ack.root_key AND acked.operation_id=ack.operation_id"
        " WHERE ack.root_key=?1 AND acked.local_object_id=?2 AND ack.ack_state<>'acknowledged')"
        " AND NOT EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS bind WHERE bind.root_key=?1"
        " AND bind.item_id=object.linked_item_id AND bind.state IN ('pending','blocked'))"
        " AND NOT EXISTS(SELECT 1 FROM local_terminal_absences AS absence WHERE absence.root_key=?1"
        " AND absence.local_object_id=?2))";
    return s;
  }();
  return text;
}

constexpr auto lease_parent_text = "SELECT " + lease_parent_columns +
                                   " FROM remote_apply_lease_facts AS lease"
                                   " WHERE lease.root_key=?1 AND lease.operation_id=?2 AND lease.attempt_number=?3";
constexpr std::string_view lease_parent_sql = lease_parent_text;

// The certificate proved the object present and clean; anything else now
// means another writer moved it inside this transaction.
constexpr std::string_view retire_object_sql =
    "UPDATE local_objects SET lifecycle='replaced' WHERE root_key=?1 AND local_object_id=?2"
    " AND lifecycle='present' AND dirty_state='clean'";

// The item's own name slot in its parent, identified through the retired
// object's placement and the name the lease protected. Nothing to delete is
// fine: the item may never have held a reservation.
constexpr std::string_view release_reservation_sql =
    "DELETE FROM namespace_reservations WHERE root_key=?1 AND reservation_owner_kind='item'"
    " AND reservation_owner_id=?2"
    " AND EXISTS(SELECT 1 FROM local_objects AS object"
    " JOIN sync_tree_items AS tree ON tree.root_key=object.root_key AND tree.item_id=object.linked_item_id"
    " JOIN remote_apply_lease_facts AS lease ON lease.root_key=object.root_key AND lease.operation_id=?4"
    " AND lease.attempt_number=?5"
    " WHERE object.root_key=?1 AND object.local_object_id=?3 AND object.lifecycle='replaced'"
    " AND object.dirty_state='clean' AND tree.name=lease.protected_component"
    " AND json_extract(object.current_placement,'$.component')=lease.protected_component"
    " AND namespace_reservations.scope_id=tree.scope_id"
    " AND namespace_reservations.parent_identity=tree.parent_item_id"
    " AND namespace_reservations.collision_key=json_extract(object.current_placement,'$.collision_key')"
    " AND namespace_reservations.selected_name=lease.protected_component)";

// The parent named by a platform identity must still carry the identity the
// lease expected; a scope-root parent was already proven by the certificate.
std::expected<void, StoreError> prove_lease_parent(StateStore& store, const RootKey& root_key,
                                                   std::string_view operation_id, std::int64_t attempt_number) {
  auto parent = store.connection().query_single_row(lease_parent_sql, {root_key.view(), operation_id, attempt_number},
                                                    [](const sql::Row& r) {
                                                      LeaseParent p;
                                                      sql::RowColumns columns(r);
                                                      read_lease_parent(columns, p);
                                                      return columns.finish(std::move(p));
                                                    });
  if (!parent) return std::unexpected(store_row_failure(StoreOperation::load, parent.error(), "lease parent"));
  if (parent->form != LeaseParentForm::platform_local_identity) return {};

  if (!parent->local_identity || !is_valid_platform_key(*parent->local_identity))
    return std::unexpected(retirement_refused("lease parent is not a platform key"));
  const auto key = PlatformKey::from_bytes(*parent->local_identity);
  auto link = load_parent_folder_link(store, root_key, *key);
  if (!link) {
    if (link.error().is_database()) return std::unexpected(link.error());
    return std::unexpected(retirement_refused("parent folder link unreadable: " + link.error().describe()));
  }
  if (!*link) return std::unexpected(retirement_refused("parent folder has no settled link"));
  if (!parent->expected_identity || !std::ranges::equal(**link, *parent->expected_identity))
    return std::unexpected(retirement_refused("parent folder identity moved"));
  return {};
}

}  // namespace

std::expected<void, StoreError> retire_item_local_object_after_remove(StateStore& store, const RootKey& root_key,
                                                                     const RemoteApplyAttemptContext& attempt) {
  if (!is_bounded_identifier(attempt.item_id))
    return std::unexpected(StoreError::invalid_input("item id"));
  if (attempt.effect != RemoteApplyEffect::remove_same_link)
    return std::unexpected(retirement_refused("effect is not a same-link removal"));

  auto children = folder_link_has_local_children(store, root_key, attempt.item_id);
  if (!children) return std::unexpected(children.error());
  if (*children) return std::unexpected(retirement_refused("removed folder still has local children"));

  auto& conn = store.connection();
  auto object = conn.query_single_row(live_object_sql, {root_key.view(), std::string_view(attempt.item_id)},
                                      [](const sql::Row& r) { return r.blob(0); });
  if (!object) {
    // Nothing local stands for the item any more: the removal has nothing
    // to retire.
    if (object.error().is_no_rows()) return {};
    return std::unexpected(store_db_failure(StoreOperation::load, object.error()));
  }

  if (!attempt.operation_id || !attempt.idempotency_key)
    return std::unexpected(retirement_refused("attempt carries no operation id or idempotency key"));
  if (attempt.attempt_number < 0 || attempt.identity_generation < 0 || attempt.revision < 0)
    return std::unexpected(retirement_refused("attempt number, identity generation or revision is negative"));
  const std::string_view operation_id = *attempt.operation_id;
  const std::string_view idempotency_key = *attempt.idempotency_key;

  auto certified = conn.query_i64(
      removal_certificate_sql(),
      {root_key.view(), sql::blob(*object), operation_id, attempt.attempt_number, word(attempt.expected_prior_presence),
       attempt.identity_generation, sql::blob(attempt.link_token.view()), attempt.revision, idempotency_key});
  if (!certified) return std::unexpected(store_db_failure(StoreOperation::load, certified.error()));
  if (*certified == 0) return std::unexpected(retirement_refused("removed object is not the leased, settled object"));

  auto parent = prove_lease_parent(store, root_key, operation_id, attempt.attempt_number);
  if (!parent) return std::unexpected(parent.error());

  auto retired = conn.execute(retire_object_sql, {root_key.view(), sql::blob(*object)});
  if (!retired) return std::unexpected(store_db_failure(StoreOperation::write, retired.error()));
  if (*retired != 1)
    return std::unexpected(StoreError::invalid_stored_data("retired local object changed " +
                                                           std::to_string(*retired) + " rows"));

  auto released = conn.execute(release_reservation_sql, {root_key.view(), std::string_view(attempt.item_id),
                                                         sql::blob(*object), operation_id, attempt.attempt_number});
  if (!released) return std::unexpected(store_db_failure(StoreOperation::write, released.error()));
  return {};
}

}  // namespace velmora::core
