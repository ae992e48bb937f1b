#include "store/reservations/settled_update_snapshot.h"

#include "store/db/sql_text.h"
#include "store/db/store_predicate.h"
#include "store/operation_tasks/upload_checksum_rule.h"

namespace velmora::core {

namespace {

// ?1 root, ?2 object, ?3 item, ?4 sequence, ?5 revision, ?6 content version,
// ?7 upload.
constexpr sql::ConstText snapshot_matches_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS object "
    "JOIN item_runtime_states AS state ON state.root_key=object.root_key AND state.item_id=?3 "
    "AND state.scope_id=object.linked_scope_id "
    "JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=object.root_key "
    "AND snapshot.local_object_id=object.local_object_id AND snapshot.sequence=?4 "
    "AND snapshot.snapshot_state='stable' "
    "JOIN mutation_echo_expectations AS echo ON echo.root_key=object.root_key AND echo.operation_id=?7 "
    "AND echo.local_object_id=object.local_object_id AND echo.sequence=?4 "
    "AND echo.expected_mutation_kind='file_update' "
    "WHERE object.root_key=?1 AND object.local_object_id=?2 AND object.lifecycle='present' "
    "AND object.linked_item_id=?3 AND object.base_remote_revision>=?5 "
    "AND object.base_remote_revision=state.base_revision AND object.base_content_version=?6 "
    "AND state.base_content_version=?6 AND object.base_content_size=snapshot.size "
    "AND lower(object.base_fingerprint)=" +
    promised_upload_checksum_sql + " AND lower(state.base_content_fingerprint)=" + promised_upload_checksum_sql + ")";

}  // namespace

std::expected<bool, StoreError> settled_update_snapshot_matches(StateStore& store, const RootKey& root_key,
                                                                const EchoReceiptFacts& settled,
                                                                const OperationId& operation_id) {
  return ask_store_predicate(store, snapshot_matches_sql.view(),
                             {root_key.view(), sql::blob(settled.local_object_id), settled.expected_item_id,
                              settled.sequence, settled.authoritative_echo_revision, settled.content_version,
                              operation_id.view()});
}

}  // namespace velmora::core
