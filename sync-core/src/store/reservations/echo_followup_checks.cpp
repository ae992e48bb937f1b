#include "store/reservations/echo_followup_checks.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/db/store_predicate.h"
#include "store/echo/later_update_followup.h"
#include "store/local_objects/echo_replacement_followups.h"
#include "store/observations/replacement_echo_followups.h"

namespace velmora::core {

namespace {

constexpr std::string_view waiting_ack_sql =
    "SELECT EXISTS(SELECT 1 FROM native_echo_acknowledgements AS ack JOIN mutation_echo_expectations AS echo "
    "ON echo.root_key=ack.root_key AND echo.operation_id=ack.operation_id "
    "WHERE ack.root_key=?1 AND ack.operation_id=?2 AND ack.native_effects_uncertain=0 AND ack.ack_usn IS NULL "
    "AND ((ack.ack_state='pending' AND ack.attempt_count=0) OR (ack.ack_state='blocked' AND ack.attempt_count>0)) "
    "AND echo.expected_mutation_kind='file_update' AND echo.expected_item_kind='file')";

constexpr std::string_view awaiting_tail_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo JOIN local_objects AS tail "
    "ON tail.root_key=echo.root_key AND tail.linked_item_id=echo.expected_item_id "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update' "
    "AND tail.dirty_state='awaiting_remote_echo')";

constexpr std::string_view renames_after_content_sql =
    "SELECT rename.operation_id FROM mutation_echo_expectations AS content "
    "JOIN mutation_receipts AS receipt ON receipt.root_key=content.root_key "
    "AND receipt.operation_id=content.operation_id "
    "JOIN local_objects AS object ON object.root_key=content.root_key "
    "AND object.local_object_id=content.local_object_id "
    "JOIN mutation_echo_expectations AS rename ON rename.root_key=content.root_key "
    "AND rename.local_object_id=content.local_object_id AND rename.expected_item_id=object.linked_item_id "
    "WHERE content.root_key=?1 AND content.operation_id=?2 "
    "AND content.expected_mutation_kind IN ('file_create','file_update') "
    "AND receipt.content_version=object.base_content_version "
    "AND content.authoritative_echo_revision=object.base_remote_revision "
    "AND content.expected_size=object.base_content_size "
    "AND lower(content.expected_fingerprint)=lower(object.base_fingerprint) "
    "AND rename.expected_mutation_kind IN ('rename','move') "
    "AND rename.expected_revision=content.authoritative_echo_revision AND rename.sequence>content.sequence "
    "AND rename.sequence=object.local_change_sequence ORDER BY rename.operation_id LIMIT 2";

std::expected<bool, StoreError> later_save_covers(StateStore& store, const RootKey& root_key,
                                                  const OperationId& operation_id) {
  return later_update_echo_followup(store, root_key, operation_id, true);
}

}  // namespace

std::expected<bool, StoreError> has_pending_file_update_native_ack(StateStore& store, const RootKey& root_key,
                                                                   const OperationId& operation_id) {
  auto waiting = ask_store_predicate(store, waiting_ack_sql, {root_key.view(), operation_id.view()});
  if (!waiting || !*waiting) return waiting;
  for (auto covers : {&later_save_covers, &echo_replacement_destination_placement, &find_completed_replacement_bind}) {
    auto yes = covers(store, root_key, operation_id);
    if (!yes || *yes) return yes;
  }
  return false;
}

std::expected<bool, StoreError> namespace_echo_after_content_echo(StateStore& store, const RootKey& root_key,
                                                                  const OperationId& operation_id) {
  auto renames = store.connection().query_rows(renames_after_content_sql, {root_key.view(), operation_id.view()},
                                               [](const sql::Row& r) { return r.text(0); }, sql::Caching::uncached);
  if (!renames) return std::unexpected(store_db_failure(StoreOperation::load, renames.error()));
  if (renames->size() != 1) return false;
  auto rename = OperationId::from(renames->front());
  if (!rename) return false;
  return find_namespace_echo_replacement(store, root_key, *rename);
}

std::expected<bool, StoreError> check_file_create_echo_completion(StateStore&, const RootKey&, const OperationId&) {
  return false;
}

std::expected<bool, StoreError> file_create_namespace_followup_settled(StateStore&, const RootKey&,
                                                                       const OperationId&) {
  return false;
}

std::expected<bool, StoreError> replacement_lane_walk_settled(StateStore&, const RootKey&, const OperationId&,
                                                              const std::optional<LocalObjectId>&) {
  return false;
}

std::expected<bool, StoreError> awaiting_echo_tail_exists(StateStore& store, const RootKey& root_key,
                                                          const OperationId& operation_id) {
  return ask_store_predicate(store, awaiting_tail_sql, {root_key.view(), operation_id.view()});
}

}  // namespace velmora::core
