#pragma once

// Recognising an observation as the engine's own doing: a settled, linked
// object seen at a new placement whose name the remote side already holds,
// an object whose identity or parent change a running remote apply explains,
// the new object a completed remote apply put in place of a replaced one, a
// file whose state a running remote content update explains, and a file
// whose local rename a running namespace undo is reverting. Each
// is one fixed text run as a single-row read inside the caller's
// transaction; no row (the frame's no-rows failure) sends the observation
// down the ordinary planning path. Both look the object up through the
// index of current platform keys, which is why each carries the
// `lifecycle<>'replaced'` term: without it the text would not prepare. None
// writes.

#include <optional>
#include <string>
#include <string_view>

#include "store/db/sql.h"

namespace velmora::core {

namespace settled_object_sql {

// ?1 root; ?2 platform key; ?3 identity generation, 0 for any; ?4 creation
// evidence; ?5 journal id; ?6 USN; ?7 size; ?8 modified time (100 ns);
// ?9 kind; ?10 active authority generation; ?11 observed placement;
// ?12 snapshots tolerated; ?13 being a lane's new side tolerated;
// ?14 operation ids tolerated (JSON array). The object's current placement.
extern const std::string_view find_settled_object_at_new_placement;
// ?1 root; ?2 platform key; ?3 creation evidence; ?4 journal id; ?5 USN
// bound (inclusive); ?6 size; ?7 modified time; ?8 active authority
// generation. (undo task payload, checkpoint prepared context, hand-off
// mutation operation).
extern const std::string_view find_namespace_undo_in_flight;
// ?1 root; ?2 platform key; ?3 creation evidence; ?4 journal id; ?5 the
// replaced object's USN; ?6 its placement; ?7 its size; ?8 its modified
// time; ?9 identity generation, 0 for any; ?10 active authority
// generation; ?11 folder (a folder moved, a file was replaced in place).
// (tree parent item, tree scope, lease's parent identity, the new object's
// placement, lease's parent form).
extern const std::string_view find_object_replaced_by_remote_apply;
// ?1 root; ?2 platform key; ?3 creation evidence; ?4 journal id; ?5 USN;
// ?6 size; ?7 modified time; ?8 identity generation, 0 for any; ?9 active
// authority generation; ?10 kind; ?11 observed placement; ?12 observed name
// component; ?13 the lease's expected parent identity. The object's
// placement, when a running remote apply explains its identity or parent
// change.
extern const std::string_view find_object_under_running_metadata_apply;
// ?1 root; ?2 platform key; ?3 creation evidence; ?4 journal id; ?5 USN
// bound (exclusive); ?6 observed placement; ?7 logical size; ?8 modified
// time (Unix ms); ?9 target identity generation, 0 for any; ?10 modified
// time (100 ns). (placement, lease's parent identity, tree parent item,
// tree scope).
extern const std::string_view find_object_under_running_content_apply;

}  // namespace settled_object_sql

struct ObjectReplacedByRemoteApply {
  std::string parent_item_id;
  std::string scope_id;
  std::optional<sql::Bytes> parent_expected_identity;
  std::string current_placement;
  std::string parent_form;
};
sql::Result<ObjectReplacedByRemoteApply> read_object_replaced_by_remote_apply(const sql::Row& row);

struct ObjectUnderRunningContentApply {
  std::string current_placement;
  std::optional<sql::Bytes> parent_expected_identity;
  std::optional<std::string> parent_item_id;
  std::string scope_id;
};
sql::Result<ObjectUnderRunningContentApply> read_object_under_running_content_apply(const sql::Row& row);

struct NamespaceUndoRelocationRow {
  std::string undo_payload;
  std::string prepared_context_json;
  std::string mutation_operation_id;
};
sql::Result<NamespaceUndoRelocationRow> map_namespace_undo_relocation_row(const sql::Row& row);

}  // namespace velmora::core
