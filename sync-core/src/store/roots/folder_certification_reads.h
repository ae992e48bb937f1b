#pragma once

// Single statements the local observation journal runs while it certifies a
// linked folder or reads a local conflict's frozen source. Each is one fixed
// text; "absent" is the statement finding no row, which the caller takes as
// no value.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace folder_certification_sql {
// ?1 root, ?2 item, ?3 scope, ?4 expected revision.
inline constexpr std::string_view unstarted_remote_apply_task =
    "SELECT task.operation_id FROM operation_tasks AS task"
    " JOIN item_runtime_states AS runtime ON runtime.root_key=task.root_key AND runtime.item_id=?2"
    " AND runtime.scope_id=?3"
    " WHERE task.root_key=?1 AND task.executor_family='platform'"
    " AND task.intent IN ('apply_remote_placement','apply_remote_tombstone') AND task.expected_revision=?4"
    " AND task.affected_identities=json_array(?2) AND task.idempotency_key=task.operation_id"
    " AND runtime.conflict_state='none' AND runtime.pending_revision=task.expected_revision"
    " AND runtime.pending_remote_action IN ('metadata','tombstone')"
    " AND EXISTS(SELECT 1 FROM operation_attempts AS first WHERE first.root_key=task.root_key"
    " AND first.operation_id=task.operation_id AND first.attempt_number=0 AND first.state IN ('pending','runnable'))"
    " AND NOT EXISTS(SELECT 1 FROM operation_attempts AS later WHERE later.root_key=task.root_key"
    " AND later.operation_id=task.operation_id AND later.attempt_number>0)"
    " AND NOT EXISTS(SELECT 1 FROM conflict_records AS conflict WHERE conflict.root_key=task.root_key"
    " AND conflict.item_id=?2 AND conflict.conflict_state<>'resolved')"
    " ORDER BY task.operation_id LIMIT 1";
// ?1 root, ?2 platform key, ?3 creation evidence, ?4 scope.
inline constexpr std::string_view present_folder_link =
    "SELECT link.link_token,link.identity_generation FROM local_objects AS object"
    " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id"
    " AND link.scope_id=object.linked_scope_id"
    " WHERE object.root_key=?1 AND object.platform_key=?2 AND object.creation_evidence=?3"
    " AND object.lifecycle='present' AND object.kind='folder' AND object.linked_scope_id=?4"
    " AND link.link_state='present' AND link.platform_local_identity=object.platform_key"
    " AND link.identity_generation=object.platform_identity_generation";
// ?1 root, ?2 authority generation, ?3 root tag, ?4 scope, ?5 root directory
// identity.
inline constexpr std::string_view generation_matches_scope_anchor =
    "SELECT EXISTS(SELECT 1 FROM root_authority_generations owned JOIN scope_root_identities anchor USING(root_key)"
    " WHERE owned.root_key=?1 AND owned.authority_generation=?2 AND owned.root_tag=?3 AND anchor.scope_id=?4"
    " AND owned.root_directory_identity=?5)";
// ?1 root, ?2 conflict, ?3 generation, ?4 local object.
inline constexpr std::string_view local_conflict_source =
    "SELECT local_object_id,platform_key,identity_generation,sequence,creation_evidence,modified_100ns,size,"
    "journal_id,usn,placement,frozen_base_revision,frozen_base_version,frozen_base_fingerprint"
    " FROM local_conflict_sources WHERE root_key=?1 AND conflict_id=?2 AND generation=?3 AND local_object_id=?4";
}  // namespace folder_certification_sql

// The item's unstarted remote placement or tombstone task at
// `expected_revision` (first attempt pending or runnable and no other, no
// open conflict of the item), or absent.
sql::Result<std::optional<std::string>> find_unstarted_remote_apply_task(sql::Connection& conn,
                                                                          const RootKey& root_key,
                                                                          std::string_view item_id,
                                                                          std::string_view scope_id,
                                                                          std::int64_t expected_revision);

// The present link of a present folder object with this platform key and
// creation evidence in `scope_id`, at the object's identity generation.
struct PresentFolderLink {
  sql::Bytes link_token;  // as stored
  std::int64_t identity_generation = 0;
};
sql::Result<std::optional<PresentFolderLink>> find_present_folder_link(sql::Connection& conn,
                                                                       const RootKey& root_key,
                                                                       const PlatformKey& platform_key,
                                                                       std::int64_t creation_evidence,
                                                                       std::string_view scope_id);

// Whether the authority generation was made with `root_tag` over
// `root_directory_identity` while `scope_id` has a root anchor.
sql::Result<bool> root_generation_matches_scope_anchor(sql::Connection& conn, const RootKey& root_key,
                                                       std::int64_t authority_generation,
                                                       std::span<const std::uint8_t> root_tag,
                                                       std::string_view scope_id,
                                                       std::span<const std::uint8_t> root_directory_identity);

// A local conflict's frozen source as stored; the caller checks the values.
struct LocalConflictSourceRow {
  sql::Bytes local_object_id;
  sql::Bytes platform_key;
  std::int64_t identity_generation = 0;
  std::int64_t sequence = 0;
  std::int64_t creation_evidence = 0;
  std::int64_t modified_100ns = 0;
  std::int64_t size = 0;
  sql::Bytes journal_id;
  std::int64_t usn = 0;
  std::string placement;
  std::optional<std::int64_t> frozen_base_revision;
  std::optional<std::int64_t> frozen_base_version;
  std::optional<std::string> frozen_base_fingerprint;
};
sql::Result<std::optional<LocalConflictSourceRow>> read_local_conflict_source_row(
    sql::Connection& conn, const RootKey& root_key, std::string_view conflict_id, std::int64_t generation,
    const LocalObjectId& local_object_id);

}  // namespace velmora::core
