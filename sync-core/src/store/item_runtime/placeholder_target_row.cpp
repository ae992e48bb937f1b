#include "store/item_runtime/placeholder_target_row.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

sql::Result<PlaceholderTargetRow> map_placeholder_target_row(const sql::Row& row) {
  PlaceholderTargetRow r;
  sql::RowColumns columns(row);
  columns(r.selected_name)(r.kind)(r.revision)(r.size)(r.parent_item_id)(r.scope_id)(r.role)(r.virtual_path);
  columns(r.link_token)(r.identity_generation)(r.link_state)(r.registration_tag);
  columns(r.parent_kind)(r.parent_is_scope_root)(r.item_is_scope_root);
  columns(r.parent_platform_identity)(r.parent_link_state)(r.parent_link_token)(r.parent_identity_generation);
  columns(r.remote_lifecycle)(r.placeholder_presence)(r.local_mutation_state)(r.attempt_state)(r.lease_generation);
  columns(r.platform_identity_generation)(r.collision_key)(r.modified_unix_ms);
  return columns.finish(std::move(r));
}

}  // namespace velmora::core
