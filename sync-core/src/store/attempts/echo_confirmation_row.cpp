#include "store/attempts/echo_confirmation_row.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

// ?1 root, ?2 object, ?3 its platform key, ?4 its identity generation, ?5 its
// kind, ?6 the linked item, ?7 the tree revision the create was echoed at,
// ?8 the runtime's identity generation, ?9 the active authority generation,
// ?10 the dependent operation, ?11 the created sequence, ?12 the component,
// ?13 the collision key, ?14 the stable parent's key, ?15 check the snapshot,
// ?16 its size, ?17 its USN, ?18 the confirmed checksum, ?19 create proven.
//
// A multipart upload is confirmed by the checksum the service computes over
// its parts, which the upload task recorded as it was stored; every other
// file by the sealed copy's MD5.
constexpr std::string_view echo_confirmation_sql =
    "SELECT object.local_change_sequence,object.observed_usn FROM local_objects AS object "
    "JOIN item_runtime_states AS state ON state.root_key=object.root_key AND state.item_id=object.linked_item_id "
    "JOIN sync_tree_items AS tree ON tree.root_key=state.root_key AND tree.item_id=state.item_id "
    "AND tree.scope_id=state.scope_id "
    "JOIN root_authority_state AS authority ON authority.root_key=object.root_key "
    "WHERE object.root_key=?1 AND object.local_object_id=?2 AND object.platform_key=?3 "
    "AND object.platform_identity_generation=?4 AND object.kind=?5 AND object.lifecycle='present' "
    "AND object.dirty_state IN ('awaiting_remote_echo','dirty') AND object.observed_usn>0 "
    "AND object.linked_item_id=?6 AND object.linked_scope_id=state.scope_id AND tree.revision=?7 "
    "AND state.platform_identity_generation=?8 AND authority.active_authority_generation=?9 "
    "AND (?19=1 OR EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo "
    "JOIN operation_dependencies AS dependency ON dependency.root_key=echo.root_key "
    "AND dependency.depends_on_operation_id=echo.operation_id "
    "WHERE echo.root_key=object.root_key AND echo.local_object_id=object.local_object_id AND echo.sequence=?11 "
    "AND echo.authority_generation=?9 AND echo.echo_state='echoed' "
    "AND echo.expected_mutation_kind IN ('file_create','folder_create') AND echo.authoritative_echo_revision=?7 "
    "AND json_extract(echo.expected_placement,'$.component')=?12 "
    "AND json_extract(echo.expected_placement,'$.collision_key')=?13 "
    "AND lower(json_extract(echo.expected_placement,'$.stable_parent.platform_key'))=lower(hex(?14)) "
    "AND dependency.operation_id=?10)) "
    "AND EXISTS(SELECT 1 FROM namespace_reservations AS reservation WHERE reservation.root_key=object.root_key "
    "AND reservation.scope_id=state.scope_id AND reservation.parent_identity=tree.parent_item_id "
    "AND reservation.collision_key=?13 AND reservation.selected_name=?12 "
    "AND reservation.reservation_owner_kind='item' AND reservation.reservation_owner_id=state.item_id) "
    "AND (?15=0 OR EXISTS(SELECT 1 FROM stable_content_snapshots AS snapshot "
    "WHERE snapshot.root_key=object.root_key AND snapshot.local_object_id=object.local_object_id "
    "AND snapshot.sequence=?11 AND snapshot.snapshot_state='stable' AND snapshot.platform_key=object.platform_key "
    "AND snapshot.platform_identity_generation=object.platform_identity_generation AND snapshot.size=?16 "
    "AND snapshot.observed_usn=?17 AND ((?19=1 AND lower(hex(snapshot.checksum))=lower(?18)) "
    "OR (?19<>1 AND EXISTS(SELECT 1 FROM mutation_echo_expectations AS upload_echo "
    "JOIN operation_tasks AS upload ON upload.root_key=upload_echo.root_key "
    "AND upload.operation_id=upload_echo.operation_id "
    "JOIN operation_dependencies AS upload_dependency ON upload_dependency.root_key=upload.root_key "
    "AND upload_dependency.depends_on_operation_id=upload.operation_id "
    "WHERE upload_echo.root_key=snapshot.root_key AND upload_echo.local_object_id=snapshot.local_object_id "
    "AND upload_echo.sequence=snapshot.sequence AND upload.intent='upload_content' "
    "AND upload.executor_family='transfer' AND upload_dependency.operation_id=?10 "
    "AND lower(?18)=CASE "
    "WHEN COALESCE(json_type(upload.payload,'$.payload.UploadContent.checksum_contract'),'null')='null' "
    "THEN lower(hex(snapshot.checksum)) "
    "WHEN json_extract(upload.payload,'$.payload.UploadContent.checksum_contract.contract')"
    "='ordered_multipart_md5_v1' "
    "THEN json_extract(upload.payload,'$.payload.UploadContent.storage_checksum') END)))))";

}  // namespace

std::string_view echo_confirmation_statement() noexcept { return echo_confirmation_sql; }

sql::Result<EchoConfirmationPair> map_echo_confirmation_pair(const sql::Row& row) {
  EchoConfirmationPair r;
  return sql::RowColumns(row)(r.local_change_sequence)(r.observed_usn).finish(std::move(r));
}

sql::Result<EchoConfirmationPair> read_echo_confirmation_pair(sql::Connection& conn, const EchoConfirmationQuery& q) {
  return conn.query_single_row(
      echo_confirmation_sql,
      {q.root_key, q.local_object_id, q.platform_key, q.platform_identity_generation, q.object_kind, q.item_id,
       q.tree_revision, q.runtime_identity_generation, q.authority_generation, q.dependent_operation_id, q.sequence,
       q.component, q.collision_key, q.stable_parent_platform_key, std::int64_t{q.check_snapshot ? 1 : 0},
       q.snapshot_size, q.snapshot_usn, q.checksum, std::int64_t{q.create_proven ? 1 : 0}},
      map_echo_confirmation_pair, sql::Caching::uncached);
}

}  // namespace velmora::core
