#pragma once

// What the operation task store tests add to the local object fixture: the
// linked file a.txt (item-1) inside docs, and SQL text literals.

#include <string>

#include "store/local_objects/local_object_fixture.h"

namespace velmora::test {

// item-1 ("a.txt", revision 8, size 5, hash "fp") in docs, applied at 8
// with nothing pending.
inline std::string file_item_rows() {
  return "INSERT INTO sync_tree_items VALUES ('root-a','item-1','folder-1','scope-1','file','a.txt',8,0,0,1,5,'fp');"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,"
         "pin_intent,pending_revision,platform_identity_generation) VALUES ('root-a','item-1','scope-1',8,'active',"
         "'present','online_only','clean','none','none','unspecified',NULL,2);";
}

// `text` as an SQL string literal.
inline std::string sql_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace velmora::test
