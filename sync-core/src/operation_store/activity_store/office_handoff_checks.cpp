#include "operation_store/activity_store/office_handoff_checks.h"

#include <utility>

#include "store/local_objects/remote_apply_claim_reads.h"

namespace velmora::core {
namespace {

constexpr std::string_view lease_parent_sql =
    "SELECT EXISTS(SELECT 1 FROM remote_apply_lease_facts AS lease"
    " JOIN sync_tree_items AS tree ON tree.root_key=lease.root_key AND tree.item_id=?4"
    " JOIN scope_root_identities AS anchor ON anchor.root_key=tree.root_key AND anchor.scope_id=tree.scope_id"
    "  AND anchor.item_id=tree.parent_item_id"
    " JOIN root_authority_state AS auth ON auth.root_key=lease.root_key"
    " JOIN root_authority_generations AS generation ON generation.root_key=auth.root_key"
    "  AND generation.authority_generation=auth.active_authority_generation"
    " WHERE lease.root_key=?1 AND lease.operation_id=?2 AND lease.attempt_number=?3 AND tree.scope_id=?5"
    " AND tree.tombstone=0 AND lease.parent_form='scope_root_relative' AND lease.parent_relative_path=''"
    " AND json_valid(?6) AND json_extract(?6, '$.stable_parent.kind')='root_anchor'"
    " AND json_extract(?6, '$.stable_parent.platform_key')=lower(hex(generation.root_directory_identity)))";

constexpr std::string_view busy_item_sql =
    "SELECT EXISTS(SELECT 1 FROM local_replacement_bind_obligations WHERE root_key=?1 AND item_id=?2"
    "  AND state NOT IN ('completed', 'superseded'))"
    " OR EXISTS(SELECT 1 FROM local_replacement_lanes WHERE root_key=?1 AND old_local_object_id=?3)"
    " OR EXISTS(SELECT 1 FROM operation_tasks AS task JOIN operation_attempts AS attempt"
    "  ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id"
    "  WHERE task.root_key=?1 AND task.executor_family<>'platform'"
    "  AND EXISTS(SELECT 1 FROM json_each(task.affected_identities) AS named WHERE named.value=?2)"
    "  AND attempt.state IN ('running', 'waiting_retry', 'blocked'))";

}  // namespace

std::expected<bool, StoreError> check_handoff_lease_parent(StateStore& store, const RootKey& root_key,
                                                           std::string_view operation_id, std::int64_t attempt_number,
                                                           std::string_view item_id, std::string_view scope_id,
                                                           std::string_view placement) {
  auto matches = store.connection().query_i64(
      lease_parent_sql, {root_key.view(), operation_id, attempt_number, item_id, scope_id, placement});
  if (!matches) return std::unexpected(store_db_failure(StoreOperation::load, matches.error()));
  return *matches != 0;
}

std::expected<bool, StoreError> item_quiet_for_handoff(StateStore& store, const RootKey& root_key,
                                                       std::string_view item_id, const LocalObjectId& local_object) {
  auto acknowledging = find_eligible_native_echo_ack_for_item(store, root_key, item_id);
  if (!acknowledging) return std::unexpected(std::move(acknowledging.error()));
  if (*acknowledging) return false;
  auto busy = store.connection().query_i64(busy_item_sql, {root_key.view(), item_id, local_object.bytes()});
  if (!busy) return std::unexpected(store_db_failure(StoreOperation::load, busy.error()));
  return *busy == 0;
}

std::expected<std::optional<OfficeHandoffRecord>, StoreError> read_office_handoff_record(
    StateStore&, const RootKey&, const LocalObjectId&, std::string_view, std::string_view, std::string_view) {
  return std::nullopt;
}

}  // namespace velmora::core
