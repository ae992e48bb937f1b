// Two echo proofs on seeded rows: the conflicted delete of a clean file, and
// the update echo of a file saved by replacement while the link still names
// an earlier file of its lineage. Each case spoils one fact.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "store/roots/conflicted_delete_echo.h"
#include "store/roots/replacement_successor_echo.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/statement_shapes.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using velmora::test::FreshStoreTest;
using velmora::test::loose;

using EchoProofStatements = FreshStoreTest;

std::string object(int n) {
  char hex[65];
  std::snprintf(hex, sizeof hex, "%064x", n);
  return std::string("x'") + hex + "'";
}

TEST_F(EchoProofStatements, texts_compile_to_their_parameters_and_columns) {
  const velmora::test::StatementShape cases[] = {
      {"conflicted delete echo", echo_proof_sql::conflicted_delete_echo, 7, 15},
      {"replacement successor echo", echo_proof_sql::replacement_successor_update_echo, 6, 14},
      {"replacement successor echo, superseded", echo_proof_sql::replacement_successor_update_echo_superseded, 6,
       14},
  };
  velmora::test::expect_statement_shapes(conn(), cases);
}

// The file object 1 (key object(0xa)) at item "item" of scope "s" was
// deleted locally at sequence 4; the delete "del" came back conflicted at
// revision 5 and its hand-off "target" waits for the engine.
const std::string conflicted_delete_scene =
    "INSERT INTO root_authority_state(root_key,active_authority_generation,recovery_projection_revision)"
    " VALUES('r',1,0);"
    "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
    "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
    "response_state,scan_state,echo_state,authoritative_echo_revision,created_unix_ms) VALUES('r',1,'del',"
    "randomblob(32)," + object(1) + ",4,'delete','file','item',3,'responded','pending','conflicted',5,0);"
    "INSERT INTO mutation_echo_handoffs VALUES('r',1,'del','target',0);"
    "INSERT INTO operation_tasks(root_key,operation_id,plan_id,generation,intent,executor_family,priority,"
    "source_event_ids,affected_identities,preconditions,payload,idempotency_key,created_order) VALUES"
    "('r','del','p',1,'delete_item','namespace','p3_user_mutation','[]','[]','[]','{}','del',1),"
    "('r','target','p',1,'reconcile_local_observation','metadata','p3_user_mutation','[]','[]','[]','{}','t',2);"
    "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state,failure_category) VALUES"
    "('r','target',0,'failed','transport'),('r','target',1,'blocked','reconcile_mutation');"
    "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
    "creation_evidence,journal_id,observed_usn,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,"
    "current_placement,current_size,current_modified_100ns,local_change_sequence,last_event_id,"
    "last_event_unix_ms,last_order) VALUES('r'," + object(1) + "," + object(0xa) + ",2,0,zeroblob(8),9,'file',"
    "'missing','delete_pending','item','s','{\"p\":1}',0,0,4,'ev-del',0,1);"
    "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
    "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
    "before_placement,planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES"
    "('r','ev-del'," + object(1) + ",4,'cfapi','deleted'," + object(0xa) + ",2,0,0,0,'{\"p\":1}','del','blocked',0,"
    "1,zeroblob(32));"
    "INSERT INTO local_terminal_deletion_facts VALUES('r'," + object(1) + ",4,1,'present','clean',2,'item','s',3,2,"
    "'fp','{\"p\":1}',NULL,zeroblob(32));"
    "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
    "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
    "pending_revision,local_change_sequence) VALUES('r','item','s',3,'active','missing','online_only','dirty',"
    "'tombstone','blocked_preserving_original','unspecified',5,4);"
    "INSERT INTO sync_tree_items(root_key,item_id,parent_item_id,scope_id,kind,name,revision,modified_unix_ms,"
    "tombstone,owner_id) VALUES('r','item','par','s','file','a.txt',5,0,0,1);"
    "INSERT INTO platform_item_links VALUES('r','item','s',randomblob(32),2," + object(0xa) + ",9,'present');";

TEST_F(EchoProofStatements, conflicted_delete_echo_needs_every_fact) {
  struct Case {
    const char* name;
    std::string change;
    std::string name_param;
    bool proven;
  };
  const Case cases[] = {
      {"as seeded", "", "a.txt", true},
      {"the echo was not conflicted", "UPDATE mutation_echo_expectations SET echo_state='echoed';", "a.txt", false},
      {"the hand-off target is not waiting",
       "UPDATE operation_attempts SET state='running',failure_category=NULL WHERE attempt_number=1;", "a.txt",
       false},
      {"the object came back", "UPDATE local_objects SET lifecycle='present';", "a.txt", false},
      {"the file was dirty before the delete",
       "UPDATE local_terminal_deletion_facts SET preterminal_clean=0,preterminal_dirty_state='dirty';", "a.txt",
       false},
      {"the file was elsewhere before the delete",
       "UPDATE local_terminal_deletion_facts SET preterminal_placement='{\"p\":2}';", "a.txt", false},
      {"the item does not hold the original back",
       "UPDATE item_runtime_states SET conflict_state='detected';", "a.txt", false},
      {"the item has another name", "", "b.txt", false},
      {"the authority moved on", "UPDATE root_authority_state SET active_authority_generation=2;", "a.txt", false},
      {"the key is linked twice",
       "INSERT INTO platform_item_links VALUES('r','other','s',randomblob(32),2," + object(0xa) + ",9,'present');",
       "a.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(velmora::test::recorded_facts_unlocked + loose(conflicted_delete_scene + c.change));
    const std::string before = tables();
    auto found = find_conflicted_delete_echo(store(), RootKey::from("r").value(),
                                             {"item", "{\"parent_item_id\":\"par\"}", 5, "s", c.name_param, 4});
    ASSERT_TRUE(found) << found.error().describe();
    ASSERT_EQ(found->has_value(), c.proven);
    EXPECT_EQ(tables(), before);
    if (!c.proven) continue;
    const ConflictedDeleteEcho& echo = **found;
    EXPECT_EQ(echo.mutation_operation_id, "target");
    EXPECT_EQ(echo.sequence, 4);
    EXPECT_EQ(echo.deletion_sequence, 4);
    EXPECT_EQ(echo.preterminal_dirty_state, "clean");
    EXPECT_EQ(echo.preterminal_linked_scope_id, "s");
    EXPECT_EQ(echo.preterminal_base_revision, 3);
    EXPECT_EQ(echo.preterminal_base_fingerprint, "fp");
    EXPECT_EQ(echo.preterminal_placement, "{\"p\":1}");
    EXPECT_FALSE(echo.preterminal_reservation_digest);
    EXPECT_EQ(echo.preterminal_facts_digest, sql::Bytes(32, 0));
  }
}

// A chain of replaced files 1..`depth` behind the present successor 0 (all
// of item "item" at one placement); the link names file `linked`. The
// successor's upload "up" at sequence 2 echoed at revision 7 and the item
// holds it.
std::string successor_scene(int depth, int linked) {
  const std::string md5 = std::string(32, 'a');
  std::string sql =
      "INSERT INTO root_authority_state(root_key,active_authority_generation,recovery_projection_revision)"
      " VALUES('r',1,0);"
      "INSERT INTO operation_tasks(root_key,operation_id,plan_id,generation,intent,executor_family,priority,"
      "source_event_ids,affected_identities,preconditions,payload,idempotency_key,created_order) VALUES('r','up',"
      "'p',1,'upload_content','transfer','p3_user_mutation','[]','[]','[]','{\"payload\":{\"UploadContent\":{}}}',"
      "'up',1);"
      "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
      "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
      "expected_fingerprint,expected_size,response_state,scan_state,echo_state,authoritative_echo_revision,"
      "created_unix_ms) VALUES('r',1,'up',randomblob(32)," + object(0) + ",2,'file_update','file','item',6,'" +
      md5 + "',10,'responded','pending','echoed',7,0);"
      "INSERT INTO mutation_receipts(root_key,operation_id,client_mutation_id,request_fingerprint,state,"
      "content_version,authoritative_echo_revision) VALUES('r','up','c','f','reconciled',3,7);"
      "INSERT INTO stable_content_snapshots VALUES('r'," + object(0) + ",2," + object(0x100) + ",1,10,'md5',x'" +
      md5 + "',0,0,zeroblob(8),40,'stable',NULL,NULL,0);"
      "INSERT INTO sync_tree_items(root_key,item_id,parent_item_id,scope_id,kind,name,revision,modified_unix_ms,"
      "tombstone,owner_id,size,content_hash) VALUES('r','item','par','s','file','a.txt',7,0,0,1,10,'" + md5 + "');"
      "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
      "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent)"
      " VALUES('r','item','s',7,'active','present','online_only','clean','none','none','unspecified');"
      "INSERT INTO platform_item_links VALUES('r','item','s',randomblob(32),1," + object(0x100 + linked) +
      ",30,'present');";
  const auto file = [&](int n, const std::string& lifecycle, const std::string& base) {
    return "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
           "creation_evidence,journal_id,observed_usn,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,"
           "current_placement,current_size,current_modified_100ns,local_change_sequence,base_remote_revision,"
           "base_content_size,base_fingerprint,base_content_version,last_event_id,last_event_unix_ms,last_order)"
           " VALUES('r'," + object(n) + "," + object(0x100 + n) + ",1,0,zeroblob(8),40,'file','" + lifecycle +
           "','clean','item','s','{\"p\":1}',10,0,2," + base + ",'ev-" + std::to_string(n) + "',0,1);";
  };
  sql += file(0, "present", "7,10,'" + md5 + "',3");
  for (int n = 1; n <= depth; ++n) {
    sql += file(n, "replaced", "6,10,'old',2");
    sql += "INSERT INTO local_replacement_lanes(root_key,old_local_object_id,new_local_object_id) VALUES('r'," +
           object(n) + "," + object(n - 1) + ");";
  }
  return sql;
}

TEST_F(EchoProofStatements, replacement_successor_echo_follows_the_lineage_sixteen_steps_back) {
  struct Case {
    const char* name;
    int depth;
    int linked;
    std::string change;
    bool superseded_counts;
    bool proven;
  };
  const Case cases[] = {
      {"the link names the replaced file", 1, 1, "", false, true},
      {"the link names a file 16 replacements back", 17, 16, "", false, true},
      {"the link names a file 17 replacements back", 17, 17, "", false, false},
      {"the link names the successor itself", 1, 0, "", false, false},
      {"the link was validated after the file was last seen",
       1, 1, "UPDATE platform_item_links SET last_validated_usn=41;", false, false},
      {"the link is unbound", 1, 1, "UPDATE platform_item_links SET link_state='unbound';", false, false},
      {"the item is at another revision", 1, 1, "UPDATE sync_tree_items SET revision=8;", false, false},
      {"the item holds other content", 1, 1, "UPDATE sync_tree_items SET content_hash='bb';", false, false},
      {"the item waits for a remote change",
       1, 1, "UPDATE item_runtime_states SET pending_remote_action='metadata';", false, false},
      {"the successor carries another base", 1, 1,
       "UPDATE local_objects SET base_remote_revision=6 WHERE lifecycle='present';", false, false},
      {"the replaced file had no base", 1, 1,
       "UPDATE local_objects SET base_content_version=NULL WHERE lifecycle='replaced';", false, false},
      {"the echo came under another authority", 1, 1, "UPDATE root_authority_state SET active_authority_generation=2;",
       false, false},
      {"superseded snapshot, stable text", 1, 1, "UPDATE stable_content_snapshots SET snapshot_state='superseded';",
       false, false},
      {"superseded snapshot, widened text", 1, 1,
       "UPDATE stable_content_snapshots SET snapshot_state='superseded';", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(loose(successor_scene(c.depth, c.linked) + c.change));
    const std::string before = tables();
    auto found = find_replacement_successor_update_echo(store(), RootKey::from("r").value(),
                                                        LocalObjectId(std::array<std::uint8_t, 32>{}),
                                                        {"up", "item", 2, 7}, c.superseded_counts);
    ASSERT_TRUE(found) << found.error().describe();
    ASSERT_EQ(found->has_value(), c.proven);
    EXPECT_EQ(tables(), before);
    if (!c.proven) continue;
    const ReplacementSuccessorEcho& echo = **found;
    EXPECT_EQ(echo.successor_scope_id, "s");
    EXPECT_EQ(echo.linked_predecessor_id.back(), static_cast<std::uint8_t>(c.linked));
    EXPECT_EQ(echo.link_validated_usn, 30);
    EXPECT_EQ(echo.successor_id, sql::Bytes(32, 0));
    EXPECT_EQ(echo.observed_usn, 40);
    EXPECT_EQ(echo.current_size, 10);
    EXPECT_EQ(echo.snapshot_checksum, sql::Bytes(16, 0xaa));
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
