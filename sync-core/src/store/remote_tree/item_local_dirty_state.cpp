#include "store/remote_tree/item_local_dirty_state.h"

#include <utility>
#include <vector>

#include "store/observed_delete_store/sealed_ancestor_delete.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/echo/echo_lookups.h"

namespace velmora::core {

namespace item_local_dirty_sql {
const std::string& dirty_linked_objects() {
  static const std::string text =
      "SELECT object.dirty_state,object.local_change_sequence,entry.kind FROM local_objects AS object"
      " LEFT JOIN local_observation_journal AS entry ON entry.root_key=object.root_key"
      " AND entry.event_id=object.last_event_id"
      " WHERE object.root_key=?1 AND object.linked_item_id=?2 AND object.lifecycle='present'"
      " AND object.dirty_state<>'clean'"
      " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=object.root_key"
      " AND echo.local_object_id=object.local_object_id AND echo.echo_state='pending' AND NOT " +
      namespace_undo_completed_condition("echo") +
      ") ORDER BY object.local_object_id LIMIT 2";
  return text;
}
}  // namespace item_local_dirty_sql

namespace {

struct DirtyObjectRow {
  std::string dirty_state;
  std::int64_t sequence = 0;
  std::optional<std::string> last_kind;
};

sql::Result<DirtyObjectRow> read_dirty_object(const sql::Row& row) {
  DirtyObjectRow r;
  return sql::RowColumns(row)(r.dirty_state)(r.sequence)(r.last_kind).finish(std::move(r));
}

std::optional<LocalDirtyClass> classify(const DirtyObjectRow& row) {
  if (!row.last_kind) return std::nullopt;
  const std::string& kind = *row.last_kind;
  if (row.dirty_state == "delete_pending" || kind == "deleted") return LocalDirtyClass::deletion;
  if (kind == "dehydrated" || kind == "content_modified") return LocalDirtyClass::content;
  const bool waiting = row.dirty_state == "awaiting_server_scan" || row.dirty_state == "awaiting_remote_echo" ||
                       row.dirty_state == "blocked" || row.dirty_state == "dirty";
  const bool namespace_kind = kind == "moved" || kind == "created" || kind == "renamed" ||
                              kind == "metadata_modified" || kind == "platform_acknowledgement";
  if (waiting && namespace_kind) return LocalDirtyClass::metadata;
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<LocalDirtyState>, StoreError> item_local_dirty_state(StateStore& store,
                                                                                 const RootKey& root_key,
                                                                                 std::string_view item_id) {
  auto sealed = find_sealed_ancestor_delete_sequence(store, root_key, item_id);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (*sealed) return LocalDirtyState{LocalDirtyClass::deletion, **sealed};

  auto rows = store.connection().query_rows(item_local_dirty_sql::dirty_linked_objects(), {root_key.view(), item_id},
                                            &read_dirty_object, sql::Caching::uncached);
  if (!rows) return std::unexpected(store_row_failure(StoreOperation::load, rows.error(), "dirty linked object"));
  if (rows->empty()) return std::nullopt;
  if (rows->size() > 1) return std::unexpected(invalid_stored_data_at_load("two dirty local objects for one item"));
  const DirtyObjectRow& row = rows->front();
  auto change = classify(row);
  if (!change) return std::unexpected(invalid_stored_data_at_load("dirty local object of an unknown kind"));
  if (row.sequence < 0) return std::unexpected(invalid_stored_data_at_load("negative local change sequence"));
  return LocalDirtyState{*change, row.sequence};
}

}  // namespace velmora::core
