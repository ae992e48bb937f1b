#include "store/item_runtime/unbound_link_replan.h"

#include <vector>

#include "store/db/sql.h"
#include "store/echo/same_content_proof.h"
#include "store/item_runtime/placeholder_position_check.h"

namespace velmora::core {
namespace {

// ?1 root, ?2 item, ?3 scope. A second row would be a store that links two
// present files to one item; each is asked on its own.
constexpr std::string_view linked_present_file_keys_sql =
    "SELECT platform_key FROM local_objects WHERE root_key=?1 AND linked_item_id=?2 AND linked_scope_id=?3 "
    "AND lifecycle='present' AND kind='file' ORDER BY local_object_id LIMIT 2";

// Whether a present file linked to the item proves the service has its content.
std::expected<bool, StoreError> linked_file_holds_same_content(StateStore& store, const RootKey& root_key,
                                                               const PlannedPlaceholderTask& task) {
  auto keys = store.connection().query_rows(linked_present_file_keys_sql,
                                            {root_key.view(), task.item_id, task.scope_id},
                                            [](const sql::Row& row) { return row.blob(0); });
  if (!keys) return std::unexpected(store_db_failure(StoreOperation::load, keys.error()));
  for (const sql::Bytes& bytes : *keys) {
    auto key = PlatformKey::from_bytes(bytes);
    if (!key) return std::unexpected(invalid_stored_data_at_load("linked file key is not 32 bytes"));
    auto proof = load_same_content_proof(store, root_key, *key);
    if (!proof) return std::unexpected(std::move(proof.error()));
    if (*proof) return true;
  }
  return false;
}

}  // namespace

std::expected<bool, StoreError> may_replan_unbound_link(StateStore& store, const RootKey& root_key,
                                                        const PlannedPlaceholderTask& task,
                                                        std::int64_t link_identity_generation,
                                                        std::int64_t applied_revision) {
  if (task.expected_revision < 0) return std::unexpected(StoreError::invalid_input("expected revision below zero"));
  auto same = linked_file_holds_same_content(store, root_key, task);
  if (!same) return std::unexpected(std::move(same.error()));
  if (*same) return true;
  const PlaceholderTaskFacts facts{task.definition.operation_id(), task.definition.source_event_ids(), task.scope_id,
                                   task.item_id, task.expected_revision};
  return placeholder_position_matches_subtree_cause(store, root_key, facts, link_identity_generation,
                                                    applied_revision);
}

}  // namespace velmora::core
