#include "store/local_conflict_store/parent_folder_link.h"

#include <cstdint>
#include <vector>

#include "store/db/sql.h"
#include "store/db/row_columns.h"

namespace velmora::core {
namespace {

// The folder must still be the object its link was validated against (same
// key and generation, USN not behind the link's). A dirty folder qualifies
// only when its one outstanding change is its latest, unplanned metadata
// change: anything planned, blocked or of another kind could still move it.
constexpr std::string_view parent_folder_link_sql =
    "SELECT platform.registration_tag, link.link_token, link.identity_generation"
    " FROM local_objects AS parent"
    " JOIN platform_item_links AS link ON link.root_key=parent.root_key AND link.item_id=parent.linked_item_id"
    " AND link.scope_id=parent.linked_scope_id AND link.platform_local_identity=parent.platform_key"
    " AND link.identity_generation=parent.platform_identity_generation AND link.link_state='present'"
    " JOIN sync_root_platforms AS platform ON platform.root_key=parent.root_key"
    " WHERE parent.root_key=?1 AND parent.platform_key=?2 AND parent.lifecycle='present'"
    " AND parent.linked_item_id IS NOT NULL AND parent.kind='folder'"
    " AND (parent.dirty_state='clean' OR (parent.dirty_state='dirty'"
    " AND EXISTS(SELECT 1 FROM local_observation_journal AS latest WHERE latest.root_key=parent.root_key"
    " AND latest.local_object_id=parent.local_object_id AND latest.event_id=parent.last_event_id"
    " AND latest.status='pending' AND latest.kind='metadata_modified' AND latest.planned_operation_id IS NULL)"
    " AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS open_event WHERE open_event.root_key=parent.root_key"
    " AND open_event.local_object_id=parent.local_object_id AND open_event.status NOT IN ('settled','suppressed')"
    " AND (open_event.kind<>'metadata_modified' OR open_event.planned_operation_id IS NOT NULL"
    " OR open_event.status='blocked'))))"
    " AND parent.observed_usn>0 AND link.last_validated_usn>0 AND parent.observed_usn>=link.last_validated_usn";

struct LinkRow {
  std::vector<std::uint8_t> tag;
  std::vector<std::uint8_t> token;
  std::int64_t generation = 0;
};

}  // namespace

std::expected<std::optional<PlaceholderIdentityBlob>, StoreError> load_parent_folder_link(
    StateStore& store, const RootKey& root_key, const PlatformKey& parent_key) {
  auto row = store.connection().query_single_row(
      parent_folder_link_sql, {root_key.view(), sql::blob(parent_key.view())},
      [](const sql::Row& r) {
        LinkRow out;
        sql::RowColumns columns(r);
        columns(out.tag)(out.token)(out.generation);
        return columns.finish(std::move(out));
      });
  if (!row) {
    if (row.error().is_no_rows()) return std::optional<PlaceholderIdentityBlob>{};
    return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  }
  // A link that cannot be written into a placeholder identity names no parent
  // a placeholder could be checked against.
  PlaceholderIdentity identity;
  auto token = LinkToken::from_bytes(row->token);
  if (row->tag.size() != identity.root_tag.size() || !token || row->generation <= 0)
    return std::optional<PlaceholderIdentityBlob>{};
  for (std::size_t i = 0; i < identity.root_tag.size(); ++i) identity.root_tag[i] = row->tag[i];
  identity.link_token = *token;
  identity.identity_generation = static_cast<std::uint64_t>(row->generation);
  return std::optional<PlaceholderIdentityBlob>(write_placeholder_identity_blob(identity));
}

}  // namespace velmora::core
