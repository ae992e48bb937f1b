#include "store/echo/echo_followup_decision.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/observed_delete_store/local_file_deletion_proof.h"
#include "store/conflicts/replaced_file_echo_lineage.h"
#include "store/db/row_columns.h"
#include "store/echo/create_echo_placement.h"
#include "store/echo/echo_bind_followups.h"
#include "store/echo/later_update_followup.h"
#include "store/echo/settled_update_chain.h"
#include "store/local_objects/echo_replacement_followups.h"
#include "store/local_objects/unplanned_namespace_change.h"
#include "store/observations/replacement_echo_followups.h"
#include "store/remote_tree/settled_file_update_echo.h"
#include "store/reservations/echo_followup_checks.h"
#include "store/reservations/echo_local_object.h"
#include "store/reservations/settled_update_snapshot.h"
#include "store/roots/echo_lineage_checks.h"

namespace velmora::core {

namespace {

using Answer = std::expected<bool, StoreError>;
using Step = Answer (*)(StateStore&, const RootKey&, const OperationId&);

Answer certified_namespace_source_followup(StateStore& store, const RootKey& root_key,
                                           const OperationId& operation_id) {
  return echo_source_has_pending_replacement(store, root_key, operation_id.view());
}

Answer later_update_in_place(StateStore& store, const RootKey& root_key, const OperationId& operation_id) {
  return later_update_echo_followup(store, root_key, operation_id, false);
}

// The first yes or failure of the steps, in order; no when all say no.
Answer first_yes(StateStore& store, const RootKey& root_key, const OperationId& operation_id,
                 std::initializer_list<Step> steps) {
  for (Step step : steps) {
    auto yes = step(store, root_key, operation_id);
    if (!yes || *yes) return yes;
  }
  return false;
}

// Later updates of the created file: same object and linked item, after
// the creation, on the created revision and sent with the content version
// the creation's receipt holds.
constexpr std::string_view later_updates_sql =
    "SELECT later.operation_id FROM mutation_echo_expectations AS created "
    "JOIN mutation_receipts AS receipt ON receipt.root_key=created.root_key "
    "AND receipt.operation_id=created.operation_id "
    "JOIN local_objects AS object ON object.root_key=created.root_key "
    "AND object.local_object_id=created.local_object_id "
    "JOIN mutation_echo_expectations AS later ON later.root_key=created.root_key "
    "AND later.local_object_id=created.local_object_id AND later.operation_id<>created.operation_id "
    "WHERE created.root_key=?1 AND created.operation_id=?2 AND created.expected_mutation_kind='file_create' "
    "AND later.expected_mutation_kind='file_update' AND later.expected_item_id=object.linked_item_id "
    "AND later.sequence>created.sequence AND later.expected_revision>=created.authoritative_echo_revision "
    "AND later.request_content_version=receipt.content_version ORDER BY later.sequence";

Answer later_update_followup_pending(StateStore& store, const RootKey& root_key, const OperationId& operation_id) {
  auto later = store.connection().query_rows(later_updates_sql, {root_key.view(), operation_id.view()},
                                             [](const sql::Row& r) { return r.text(0); }, sql::Caching::uncached);
  if (!later) return std::unexpected(store_db_failure(StoreOperation::load, later.error()));
  for (const std::string& id : *later) {
    auto later_id = OperationId::from(id);
    if (!later_id) return std::unexpected(StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data));
    auto yes = echo_followup_pending(store, root_key, *later_id);
    if (!yes || *yes) return yes;
  }
  return false;
}

Answer echo_object_backed(StateStore& store, const RootKey& root_key, const OperationId& operation_id) {
  return load_echo_local_object(store, root_key, operation_id.view(), std::nullopt);
}

}  // namespace

Answer echo_followup_pending(StateStore& store, const RootKey& root_key, const OperationId& operation_id) {
  auto before_gate = first_yes(store, root_key, operation_id,
                               {&file_update_echo_bind_targets, &certified_namespace_source_followup});
  if (!before_gate || *before_gate) return before_gate;
  // Not a finding: an unexplained unplanned rename ends the decision.
  auto explained = unplanned_namespace_change_explained(store, root_key, operation_id);
  if (!explained || !*explained) return explained;
  auto found = first_yes(store, root_key, operation_id,
                         {&has_pending_file_update_native_ack, &settled_update_chain_proven,
                          &check_replaced_file_echo_lineage, &find_completed_replacement_bind,
                          &later_update_in_place, &relocated_successor_followup});
  if (!found || *found) return found;

  auto settled = load_settled_file_update_echo(store, root_key, operation_id, {});
  if (!settled) return std::unexpected(std::move(settled.error()));
  if (!*settled) return false;
  found = namespace_echo_after_content_echo(store, root_key, operation_id);
  if (!found || *found) return found;
  found = prove_local_file_deletion(store, root_key, **settled);
  if (!found || *found) return found;
  found = check_echo_bind_obligations(store, root_key, operation_id);
  if (!found || *found) return found;
  return settled_update_snapshot_matches(store, root_key, **settled, operation_id);
}

Answer file_create_followup_pending(StateStore& store, const RootKey& root_key, const OperationId& operation_id) {
  auto source = certified_namespace_source_followup(store, root_key, operation_id);
  if (!source || *source) return source;
  for (Step gate : {&unplanned_namespace_change_explained, &echo_object_backed}) {
    auto open = gate(store, root_key, operation_id);
    if (!open || !*open) return open;
  }
  auto found = first_yes(store, root_key, operation_id,
                         {&namespace_echo_after_content_echo, &create_echo_unplanned_namespace_receipt,
                          &check_file_create_echo_completion, &create_echo_placement_settled,
                          &file_create_namespace_followup_settled});
  if (!found || *found) return found;
  return later_update_followup_pending(store, root_key, operation_id);
}

}  // namespace velmora::core
