#include "store/reservations/echo_local_object.h"

#include "store/db/sql.h"

namespace velmora::core {

namespace {

constexpr std::string_view echo_local_object_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations e"
    " JOIN local_objects o ON o.root_key=e.root_key AND o.local_object_id=e.local_object_id"
    " JOIN local_observation_journal j ON j.root_key=e.root_key AND j.local_object_id=e.local_object_id"
    "  AND j.sequence=e.sequence"
    " JOIN stable_content_snapshots s ON s.root_key=e.root_key AND s.local_object_id=e.local_object_id"
    "  AND s.sequence=e.sequence"
    " JOIN item_runtime_states rs ON rs.root_key=o.root_key AND rs.item_id=o.linked_item_id"
    " WHERE e.root_key=?1 AND e.operation_id=?2"
    " AND (?3 IS NULL OR (o.lifecycle='present' AND o.platform_key=?3))"
    " AND e.expected_mutation_kind='file_create' AND e.expected_item_kind='file'"
    " AND e.response_state='responded' AND e.echo_state='echoed' AND j.status='settled'"
    " AND s.snapshot_state='stable' AND s.checksum_algorithm='md5' AND s.size=e.expected_size"
    " AND lower(hex(s.checksum))=lower(e.expected_fingerprint)"
    " AND e.authoritative_echo_revision<=rs.applied_revision)";

}  // namespace

std::expected<bool, StoreError> load_echo_local_object(StateStore& store, const RootKey& root_key,
                                                       std::string_view operation_id,
                                                       const std::optional<PlatformKey>& platform_key) {
  std::optional<PlatformKey::Bytes> key;
  if (platform_key) key = platform_key->bytes();
  auto backed = store.connection().query_i64(echo_local_object_sql, {root_key.view(), operation_id, key});
  if (!backed) return std::unexpected(store_db_failure(StoreOperation::load, backed.error()));
  return *backed != 0;
}

}  // namespace velmora::core
