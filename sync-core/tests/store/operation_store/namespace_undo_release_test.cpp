#include "store/operation_store/namespace_undo_release.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// old-1's rename of item-1 at sequence 2 (expecting revision 4) was handed
// to mut-1; "namespace-undo:old-1" put the object back: its relocation of
// item-1 at revision 4 committed in a leased retry that succeeded.
std::string undone_rename() {
  std::string snapshot = "[";
  for (int i = 0; i < 32; ++i) snapshot += (i ? ",1" : "1");
  snapshot += "]";
  const auto task = [](const std::string& op, const std::string& payload) {
    return "INSERT INTO operation_tasks VALUES ('root-a','" + op + "','p',1,'reconcile_local_observation','metadata',"
           "'p4_background','[]','[\"item-1\"]',NULL,'[]','" + payload + "','idem-" + op + "',0);";
  };
  return "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,"
         "expected_parent_item_id,expected_revision,expected_size,expected_fingerprint,expected_placement,"
         "response_state,scan_state,echo_state,authoritative_echo_revision,created_unix_ms) VALUES ('root-a',1,"
         "'old-1'," + x(hex(32, 0xe6)) + "," + x(object_id_hex) + ",2,'rename','file','item-1',NULL,4,10,'ABC1','" +
         object_placement(false) + "','pending','pending','pending',NULL,0);" +
         task("old-1", "{\"payload\":{\"LocalMutationPlanV1\":{\"local_object_id\":\"obj-a\"}}}") +
         "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'old-1','mut-1',0);" +
         task("namespace-undo:old-1",
              "{\"payload\":{\"NamespaceRestorationV1\":{\"selected_undo_snapshot\":" + snapshot +
                  ",\"source_namespace_operation_id\":\"mut-1\",\"local_object_id\":\"obj-a\",\"local_sequence\":2,"
                  "\"stable_item_id\":\"item-1\",\"expected_revision\":4,\"root_authority_generation\":1}}}") +
         "INSERT INTO remote_apply_checkpoints VALUES ('root-a','namespace-undo:old-1','idem-undo-1',1,'item-1',4," +
         x(token_hex) + ",1,'relocate_same_link','online_only','writer_committed',NULL,NULL);"
         "INSERT INTO operation_attempts VALUES ('root-a','namespace-undo:old-1',1,'succeeded',1,NULL,10,20,0,NULL,"
         "0);";
}

class NamespaceUndoReleaseTest : public FreshStoreTest {};

// The work waiting on a namespace change is released only by its undo
// having run to its end.
TEST_F(NamespaceUndoReleaseTest, only_a_committed_undo_of_the_echo_releases_its_dependents) {
  struct Case {
    const char* name;
    std::string rows;
    bool released;
  };
  const std::string undone = undone_rename();
  const std::vector<Case> cases = {
      {"the undo committed", undone, true},
      {"the undo still runs", replaced(undone, "1,'succeeded',1,NULL,10,20", "1,'running',1,NULL,10,NULL"), false},
      {"the undo relocated another revision", replaced(undone, "'item-1',4,", "'item-1',5,"), false},
      {"the undo stopped short of the writer", replaced(undone, "'writer_committed'", "'effect_started'"), false},
      {"no echo to undo", undone + "DELETE FROM mutation_echo_expectations;", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(loose(root_authority_rows() + c.rows));
    auto released = core::release_pending_dependents(store(), as_root("root-a"), as_operation("old-1"));
    ASSERT_TRUE(released) << released.error().describe();
    EXPECT_EQ(*released, c.released);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
