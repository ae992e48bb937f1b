#pragma once

// A new local file that exists only locally: the owner scope at "/" (its
// root "Root" applied and clean), the linked folder "docs", and the unlinked
// file 0x0a ("new.txt", 10 bytes, USN 700) whose creation is observed and
// still unplanned.

#include <cstdint>
#include <string>
#include <vector>

#include "model/item_state/identity.h"
#include "store/local_objects/local_object_fixture.h"

namespace velmora::test {

// Stored task definitions and journal facts never change; a test that
// tampers with one lifts the guard first.
inline constexpr const char* unlocked_tasks = "DROP TRIGGER operation_tasks_immutable;";
inline constexpr const char* unlocked_journal = "DROP TRIGGER local_observation_journal_immutable;";

inline const std::string top_placement = placement_json("new.txt", "new.txt", "root_anchor", root_dir_hex);
inline const std::string in_docs_placement =
    placement_json("docs/new.txt", "new.txt", "platform_directory", folder_key_hex, 555);

inline std::string new_file_rows(const std::string& placement = top_placement, std::int64_t size = 10) {
  return root_authority_rows() + scope_folder_rows() +
         "UPDATE sync_tree_items SET name='Root' WHERE item_id='scope-root';"
         "INSERT INTO scope_root_identities(root_key,scope_id,item_id) VALUES ('root-a','scope-1','scope-root');"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
         "pending_revision,platform_identity_generation) VALUES ('root-a','scope-root','scope-1',1,'active',"
         "'present','online_only','clean','none','none','unspecified',NULL,1);" +
         linked_folder_rows() +
         "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) +
         ",1,100,X'0102030405060709',700,'file','present','dirty',NULL,NULL,'" + placement + "'," +
         std::to_string(size) + ",50,1,NULL,NULL,NULL,NULL,'ev-1',0,5);"
         "INSERT INTO local_observation_journal VALUES ('root-a','ev-1'," + x(object_id_hex) + ",1,'watcher_scan',"
         "'created'," + x(file_key_hex) + ",1,100,X'0102030405060709',700," + std::to_string(size) + ",50,NULL,'" +
         placement + "',NULL,NULL,NULL,'pending',0,5," + x(hex(32, 1)) + ");";
}

inline core::LocalObjectId new_file_id() {
  return *core::LocalObjectId::from_bytes(std::vector<std::uint8_t>(32, 0x0a));
}

}  // namespace velmora::test
