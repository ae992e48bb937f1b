#include "store/observed_delete_store/observed_delete_capture.h"

#include <algorithm>
#include <string>
#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/operation_tasks/dispatch_lookups.h"

namespace velmora::core {
namespace {

// ?1 root, ?2 link token, ?3 identity generation, ?4 object kind.
constexpr std::string_view deleted_linked_object_sql =
    "SELECT object.local_object_id,object.platform_key,object.creation_evidence,object.current_placement,"
    "object.linked_item_id,platform.registration_tag FROM platform_item_links AS link"
    " JOIN local_objects AS object ON object.root_key=link.root_key AND object.linked_item_id=link.item_id"
    "  AND object.platform_key=link.platform_local_identity"
    "  AND object.platform_identity_generation=link.identity_generation"
    "  AND object.kind=?4 AND object.lifecycle IN ('present','missing')"
    " JOIN sync_root_platforms AS platform ON platform.root_key=link.root_key"
    " WHERE link.root_key=?1 AND link.link_token=?2 AND link.identity_generation=?3 AND link.link_state='present'";

constexpr std::string_view retiring_original_sql =
    "SELECT EXISTS(SELECT 1 FROM local_conflict_original_retirements AS retirement"
    " JOIN local_conflict_sources AS source ON source.root_key=retirement.root_key"
    "  AND source.conflict_id=retirement.conflict_id AND source.generation=retirement.generation"
    " JOIN local_objects AS object ON object.root_key=source.root_key"
    "  AND object.local_object_id=source.local_object_id"
    " WHERE retirement.root_key=?1 AND retirement.phase IN ('releasing','completed') AND source.local_object_id=?2"
    " AND object.platform_key=source.platform_key AND object.creation_evidence=source.creation_evidence"
    " AND object.platform_identity_generation=source.identity_generation)";

constexpr std::string_view defer_retirement_observation_sql =
    "UPDATE local_conflict_original_retirements SET observation_deferred=1"
    " WHERE root_key=?1 AND phase IN ('releasing','completed') AND EXISTS(SELECT 1 FROM local_conflict_sources"
    "  AS source WHERE source.root_key=local_conflict_original_retirements.root_key"
    "  AND source.conflict_id=local_conflict_original_retirements.conflict_id"
    "  AND source.generation=local_conflict_original_retirements.generation AND source.local_object_id=?2)";

// A folder already held open keeps its first scope.
constexpr std::string_view insert_unresolved_scope_sql =
    "INSERT OR IGNORE INTO observed_local_delete_scopes(root_key,local_object_id,item_id,platform_key,"
    "identity_generation,creation_evidence,placement,link_token,authority_generation,phase)"
    " VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,'unresolved')";

struct DeletedLinkedObject {
  sql::Bytes local_object_id;
  sql::Bytes platform_key;
  std::int64_t creation_evidence = 0;
  std::string placement;
  std::string item_id;
  sql::Bytes registration_tag;
};

sql::Result<DeletedLinkedObject> read_deleted_linked_object(const sql::Row& row) {
  DeletedLinkedObject r;
  return sql::RowColumns(row)(r.local_object_id)(r.platform_key)(r.creation_evidence)(r.placement)(r.item_id)(
             r.registration_tag)
      .finish(std::move(r));
}

// The platform key carries the object's 128-bit file id from byte 8; its
// first eight bytes are the 64-bit id the platform reports, little-endian.
bool same_file_id(const sql::Bytes& platform_key, std::uint64_t file_id) {
  if (platform_key.size() < 24) return false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (platform_key[16 + i] != static_cast<std::uint8_t>(file_id >> (8 * i))) return false;
  }
  return true;
}

}  // namespace

std::expected<bool, StoreError> is_retiring_conflict_original(StateStore& store, const RootKey& root_key,
                                                              const LocalObjectId& local_object_id) {
  auto held = store.connection().query_i64(retiring_original_sql, {root_key.view(), local_object_id.bytes()});
  if (!held) return std::unexpected(store_db_failure(StoreOperation::load, held.error()));
  return *held != 0;
}

std::expected<ObservedDeleteCapture, StoreError> capture_observed_delete_scope(StateStore& store,
                                                                               const RootKey& root_key,
                                                                               std::int64_t authority_generation,
                                                                               const PlatformDeleteReport& report) {
  auto active = active_authority_generation_is(store, root_key, authority_generation);
  if (!active) return std::unexpected(std::move(active.error()));
  if (!*active) return ObservedDeleteCapture::not_captured;
  auto identity = parse_placeholder_identity_blob(report.placeholder_identity);
  if (!identity) return ObservedDeleteCapture::rejected;

  auto& conn = store.connection();
  auto found = sql::optional_row(conn.query_single_row(
      deleted_linked_object_sql,
      {root_key.view(), identity->link_token.bytes(), identity->identity_generation,
       std::string_view(report.directory ? "folder" : "file")},
      read_deleted_linked_object));
  if (!found) return std::unexpected(store_db_failure(StoreOperation::load, found.error()));
  if (!*found) return ObservedDeleteCapture::not_captured;
  const DeletedLinkedObject& object = **found;
  if (!std::ranges::equal(object.registration_tag, identity->root_tag) ||
      !same_file_id(object.platform_key, report.file_id))
    return ObservedDeleteCapture::not_captured;
  auto object_id = LocalObjectId::from_bytes(object.local_object_id);
  if (!object_id) return broken_stored_data("deleted local object with a malformed id");

  auto retiring = is_retiring_conflict_original(store, root_key, *object_id);
  if (!retiring) return std::unexpected(std::move(retiring.error()));
  if (*retiring) {
    auto deferred = conn.execute(defer_retirement_observation_sql, {root_key.view(), object_id->bytes()});
    if (!deferred) return std::unexpected(store_db_failure(StoreOperation::write, deferred.error()));
    return ObservedDeleteCapture::not_captured;
  }
  if (!report.directory) return ObservedDeleteCapture::captured;
  auto inserted = conn.execute(insert_unresolved_scope_sql,
                               {root_key.view(), object_id->bytes(), object.item_id, object.platform_key,
                                identity->identity_generation, object.creation_evidence, object.placement,
                                identity->link_token.bytes(), authority_generation});
  if (!inserted) return std::unexpected(store_db_failure(StoreOperation::write, inserted.error()));
  return ObservedDeleteCapture::captured;
}

}  // namespace velmora::core
