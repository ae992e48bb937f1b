// The reads that tie a locally created object to its creation echo and the
// placeholder bind after it, over one seeded creation: the folder 0x0f was
// created locally, its creation "create-op" echoed at revision 8 and the
// bind "bind-op" (depending on it) waits for its turn. Each case changes one
// thing and names the answer.

#include <gtest/gtest.h>

#include <string>

#include "store/local_objects/echoed_create_reads.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/schema_db.h"
#include "support/statement_shapes.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;
namespace q = echoed_create_sql;

const std::string folder_place = placement("New folder");

std::string task(const std::string& id, const std::string& intent, const std::string& extra_revision) {
  return "INSERT INTO operation_tasks(root_key,operation_id,plan_id,generation,intent,executor_family,priority,"
         "source_event_ids,affected_identities,expected_revision,preconditions,payload,idempotency_key,"
         "created_order) VALUES('r','" + id + "','plan',1,'" + intent + "','metadata','p3_user_mutation','[]',"
         "'[\"item-f\"]'," + extra_revision + ",'[]','{\"task\":\"" + id + "\"}','idem-" + id + "',1);";
}

const std::string creation =
    "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,creation_evidence,"
    "journal_id,observed_usn,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,current_placement,"
    "current_size,current_modified_100ns,local_change_sequence,last_event_id,last_event_unix_ms,last_order) VALUES"
    "('r'," + blob(32, 0x0f) + "," + blob(32, 0xf1) + ",1,5," + blob(8, 0x01) + ",50,'folder','present',"
    "'awaiting_remote_echo','item-f','scope-1'," + folder_place + ",0,0,3,'e-3',0,1);"
    "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
    "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
    "observed_size,observed_modified_100ns,after_placement,planned_operation_id,status,observed_unix_ms,"
    "durable_order,replay_facts_digest) VALUES('r','e-3'," + blob(32, 0x0f) + ",3,'watcher_scan','created'," +
    blob(32, 0xf1) + ",1,5," + blob(8, 0x01) + ",50,0,0," + folder_place + ",'create-op','settled',0,3," +
    blob(32, 0) + ");"
    "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
    "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_parent_item_id,expected_size,"
    "expected_placement,response_state,scan_state,echo_state,authoritative_echo_revision,created_unix_ms) VALUES"
    "('r',1,'create-op'," + blob(32, 0x01) + "," + blob(32, 0x0f) + ",3,'folder_create','folder','parent',0," +
    folder_place + ",'responded','observed','echoed',8,0);" +
    task("create-op", "reconcile_local_observation", "NULL") + task("bind-op", "create_placeholder", "8") +
    "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES('r','create-op',1,"
    "'succeeded'),('r','bind-op',1,'runnable');"
    "INSERT INTO operation_dependencies(root_key,operation_id,depends_on_operation_id) VALUES('r','bind-op',"
    "'create-op');"
    "INSERT INTO sync_tree_items(root_key,item_id,parent_item_id,scope_id,kind,name,revision,modified_unix_ms,"
    "tombstone,owner_id) VALUES('r','item-f','parent','scope-1','folder','New folder',8,0,0,1);"
    "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
    "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
    "platform_identity_generation) VALUES('r','item-f','scope-1',8,'active','present','resident','clean','none',"
    "'none','none',1);"
    "INSERT INTO sync_scopes(root_key,scope_id,virtual_path,role) VALUES('r','scope-1','/','owner');"
    "INSERT INTO platform_item_links(root_key,item_id,scope_id,link_token,identity_generation,link_state) VALUES"
    "('r','item-f','scope-1'," + blob(32, 0x77) + ",1,'planned');"
    "INSERT INTO root_authority_state(root_key,active_authority_generation,recovery_projection_revision)"
    " VALUES('r',1,0);" + authority_generation_row("r", 1) + ";"
    "INSERT INTO namespace_reservations(root_key,scope_id,parent_identity,collision_key,reservation_owner_kind,"
    "reservation_owner_id,selected_name) VALUES('r','scope-1','parent','New folder','item','item-f','New folder');";

// The same creation before its echo arrived (echo facts cannot change back).
const std::string unechoed_creation =
    replaced(creation, "'responded','observed','echoed',8", "'pending','pending','pending',NULL");

class EchoedCreateReads : public FreshStoreTest {
 protected:
  void seed(const std::string& change) { exec(loose(creation + change)); }
  static sql::Bytes bytes(std::uint8_t fill) { return sql::Bytes(32, fill); }
};

TEST_F(EchoedCreateReads, texts_compile_to_their_parameters_and_columns) {
  const StatementShape cases[] = {
      {"find echoed folder create awaiting bind", q::find_echoed_folder_create_awaiting_bind, 3, 9},
      {"confirm echoed object for bind", q::confirm_echoed_object_for_bind, 19, 2},
  };
  expect_statement_shapes(conn(), cases);
}

TEST_F(EchoedCreateReads, the_echoed_folder_is_found_until_its_bind_happened_or_waits_for_a_retry_time) {
  struct Case {
    const char* name;
    std::string rows;
    bool found;
  };
  const Case cases[] = {
      {"bind runnable", creation, true},
      {"bind running under a lease",
       creation + "UPDATE operation_attempts SET state='running',lease_generation=1 WHERE operation_id='bind-op';", true},
      {"bind interrupted, retry not timed",
       creation + "UPDATE operation_attempts SET state='waiting_retry',failure_category='interrupted',lease_generation=1,"
       "retry_count=1 WHERE operation_id='bind-op';",
       true},
      {"bind waiting for a retry time",
       creation + "UPDATE operation_attempts SET state='waiting_retry',failure_category='interrupted',lease_generation=1,"
       "retry_count=1,not_before_unix_ms=5 WHERE operation_id='bind-op';",
       false},
      {"link already names the folder",
       creation + "UPDATE platform_item_links SET platform_local_identity=" + blob(32, 0xf1) + ";", false},
      {"echo not yet echoed", unechoed_creation, false},
      {"authority moved on", creation + "UPDATE root_authority_state SET active_authority_generation=2;", false},
      {"a reader's scope", creation + "UPDATE sync_scopes SET role='reader';", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(loose(c.rows));
    auto r = conn().query_single_row(q::find_echoed_folder_create_awaiting_bind, {"r", bytes(0xf1), 5},
                                     &read_echoed_folder_create_awaiting_bind);
    if (!c.found) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is_no_rows()) << r.error().describe();
      continue;
    }
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->echo_operation_id, "create-op");
    EXPECT_EQ(r->echo_sequence, 3);
    EXPECT_EQ(r->item_id, "item-f");
    EXPECT_EQ(r->bind_payload, "{\"task\":\"bind-op\"}");
    EXPECT_EQ(r->bind_affected_identities, "[\"item-f\"]");
  }
}

TEST_F(EchoedCreateReads, the_object_is_confirmed_for_its_bind_by_echo_reservation_and_snapshot) {
  const std::string snapshot =
      "INSERT INTO stable_content_snapshots(root_key,local_object_id,sequence,platform_key,"
      "platform_identity_generation,size,checksum_algorithm,checksum,creation_evidence,modified_100ns,journal_id,"
      "observed_usn,snapshot_state,captured_unix_ms) VALUES('r'," + blob(32, 0x0f) + ",3," + blob(32, 0xf1) +
      ",1,0,'md5'," + blob(16, 0xab) + ",5,0," + blob(8, 0x01) + ",50,'stable',0);";
  struct Case {
    const char* name;
    std::string change;
    int snapshot_required;
    std::string fingerprint;
    int direct_checksum;
    bool found;
  };
  const std::string checksum = "ABABABABABABABABABABABABABABABAB";
  const Case cases[] = {
      {"object, item, authority and reservation only", "", 0, "", 1, true},
      {"no reservation held", "DELETE FROM namespace_reservations;", 0, "", 1, false},
      {"by the echo the bind depends on", "", 0, "", 0, true},
      {"without the dependency on the echo", "DELETE FROM operation_dependencies;", 0, "", 0, false},
      {"snapshot checksum, letter case ignored", snapshot, 1, checksum, 1, true},
      {"snapshot required but missing", "", 1, checksum, 1, false},
      {"another checksum", snapshot, 1, std::string(32, '0'), 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    seed(c.change);
    auto r = conn().query_single_row(q::confirm_echoed_object_for_bind,
                                     {"r", bytes(0x0f), bytes(0xf1), 1, "folder", "item-f", 8, 1, 1, "bind-op", 3,
                                      "New folder", "New folder", sql::Bytes(32, 0xaa), c.snapshot_required, 0, 50,
                                      c.fingerprint, c.direct_checksum},
                                     &read_echoed_object_for_bind);
    if (!c.found) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is_no_rows()) << r.error().describe();
      continue;
    }
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->local_change_sequence, 3);
    EXPECT_EQ(r->observed_usn, 50);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
