// Recognising an observation as the engine's own doing, over one settled
// file: "doc.txt" (object 0x0c, USN 300) linked to item-1 at revision 8, the
// item holding its one name reservation. It is observed at "moved.txt".

#include <gtest/gtest.h>

#include <string>

#include "store/local_objects/settled_object_recognition.h"
#include "support/bind_obligation_rows.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/schema_db.h"
#include "support/statement_shapes.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;
namespace q = settled_object_sql;

const std::string doc = placement("doc.txt");
const std::string moved = placement("moved.txt");
std::string unquoted(const std::string& literal) { return literal.substr(1, literal.size() - 2); }

std::string reservation(const std::string& parent, const std::string& name, const std::string& owner) {
  return "INSERT INTO namespace_reservations(root_key,scope_id,parent_identity,collision_key,reservation_owner_kind,"
         "reservation_owner_id,selected_name) VALUES('r','scope-1','" + parent + "','" + name + "','item','" +
         owner + "','" + name + "');";
}

std::string settled_file(const std::string& dirty_state) {
  return "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
         "creation_evidence,journal_id,observed_usn,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,"
         "current_placement,current_size,current_modified_100ns,local_change_sequence,last_event_id,"
         "last_event_unix_ms,last_order) VALUES('r'," + blob(32, 0x0c) + "," + blob(32, 0xc1) + ",1,5," +
         blob(8, 0x01) + ",300,'file','present','" + dirty_state + "','item-1','scope-1'," + doc +
         ",10,1000,9,'e-c',0,1);"
         "INSERT INTO platform_item_links(root_key,item_id,scope_id,link_token,identity_generation,"
         "platform_local_identity,last_validated_usn,link_state) VALUES('r','item-1','scope-1'," + blob(32, 0x77) +
         ",1," + blob(32, 0xc1) + ",300,'present');"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
         "platform_identity_generation) VALUES('r','item-1','scope-1',8,'active','present','online_only','clean',"
         "'none','none','none',1);"
         "INSERT INTO sync_tree_items(root_key,item_id,parent_item_id,scope_id,kind,name,revision,modified_unix_ms,"
         "tombstone,owner_id,size) VALUES('r','item-1','parent','scope-1','file','doc.txt',8,0,0,1,10);"
         "INSERT INTO sync_scopes(root_key,scope_id,virtual_path,role) VALUES('r','scope-1','/','owner');"
         "INSERT INTO root_authority_state(root_key,active_authority_generation,recovery_projection_revision)"
         " VALUES('r',1,0);" +
         reservation("parent", "doc.txt", "item-1");
}

std::string task(const std::string& id, const std::string& family, const std::string& attempt_state) {
  return "INSERT INTO operation_tasks(root_key,operation_id,plan_id,generation,intent,executor_family,priority,"
         "source_event_ids,affected_identities,preconditions,payload,idempotency_key,created_order) VALUES('r','" +
         id + "','plan',1,'intent','" + family + "','p2','[]','[\"item-1\"]','[]','{}','idem-" + id + "',1);"
         "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES('r','" + id + "',1,'" +
         attempt_state + "');";
}

// The checkpoint and lease of attempt 1 of "apply-1", an online-only update
// of item-1 at `revision` re-linking 0x..c1 from generation 1 to 2 under the
// platform folder 0x..aa.
std::string online_only_update(int revision, const std::string& phase, int size) {
  return "INSERT INTO remote_apply_checkpoints(root_key,operation_id,idempotency_key,attempt_number,item_id,"
         "revision,link_token,identity_generation,effect,expected_prior_presence,phase) VALUES('r','apply-1',"
         "'idem-apply-1',1,'item-1'," + std::to_string(revision) + "," + blob(32, 0x77) +
         ",2,'update_online_only','online_only','" + phase + "');"
         "INSERT INTO remote_apply_lease_facts(root_key,operation_id,attempt_number,source_local_identity,"
         "prior_identity_generation,target_identity_generation,target_root_tag,target_file_identity,parent_form,"
         "parent_local_identity,protected_component,item_kind,logical_size,modified_unix_ms,expected_usn) VALUES("
         "'r','apply-1',1," + blob(32, 0xc1) + ",1,2," + blob(16, 5) + "," + blob(32, 0xc1) +
         ",'platform_local_identity'," + blob(32, 0xaa) + ",'doc.txt','file'," + std::to_string(size) + ",5,300);";
}

// A pending replacement bind obligation of item-1.
std::string pending_bind_obligation() {
  return insert("local_replacement_bind_obligations", bind_obligation,
                {{"root_key", "'r'"}, {"state", "'pending'"}, {"completed_usn", "NULL"}}) +
         ";";
}

class SettledObjectRecognition : public FreshStoreTest {};

TEST_F(SettledObjectRecognition, texts_compile_to_their_parameters_and_columns) {
  const StatementShape cases[] = {
      {"find settled object at new placement", q::find_settled_object_at_new_placement, 14, 1},
      {"find namespace undo in flight", q::find_namespace_undo_in_flight, 8, 3},
      {"find object under running metadata apply", q::find_object_under_running_metadata_apply, 13, 1},
      {"find object replaced by remote apply", q::find_object_replaced_by_remote_apply, 11, 5},
      {"find object under running content apply", q::find_object_under_running_content_apply, 10, 4},
  };
  expect_statement_shapes(conn(), cases);
}

TEST_F(SettledObjectRecognition, a_settled_object_is_recognised_at_a_new_placement_its_item_alone_names) {
  const std::string pending_entry =
      "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
      "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
      "planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES('r','e-c'," +
      blob(32, 0x0c) + ",9,'watcher_scan','renamed'," + blob(32, 0xc1) + ",1,5,10,1000,'plan-1','planned',0,9," +
      blob(32, 0) + ");";
  const std::string snapshot =
      "INSERT INTO stable_content_snapshots(root_key,local_object_id,sequence,platform_key,"
      "platform_identity_generation,size,checksum_algorithm,checksum,creation_evidence,modified_100ns,"
      "snapshot_state,captured_unix_ms) VALUES('r'," + blob(32, 0x0c) + ",9," + blob(32, 0xc1) + ",1,10,'md5'," +
      blob(16, 0x01) + ",5,1000,'stable',0);";
  struct Case {
    const char* name;
    std::string rows;
    bool snapshots_tolerated;
    const char* tolerated_operations;
    bool found;
  };
  const Case cases[] = {
      {"settled", settled_file("clean"), false, "[]", true},
      {"dirty", settled_file("dirty"), false, "[]", false},
      {"the item holds two reservations", settled_file("clean") + reservation("elsewhere", "doc.txt", "item-1"),
       false, "[]", false},
      {"the observed name is another item's", settled_file("clean") + reservation("parent", "moved.txt", "item-2"),
       false, "[]", false},
      {"an open journal entry", settled_file("clean") + pending_entry, false, "[]", false},
      {"an open entry of a tolerated operation", settled_file("clean") + pending_entry, false, "[\"plan-1\"]", true},
      {"a snapshot", settled_file("clean") + snapshot, false, "[]", false},
      {"a snapshot, tolerated", settled_file("clean") + snapshot, true, "[]", true},
      {"platform work on the item still running", settled_file("clean") + task("apply", "platform", "running"),
       false, "[]", false},
      {"platform work on the item finished", settled_file("clean") + task("apply", "platform", "succeeded"), false,
       "[]", true},
      {"metadata work on the item running", settled_file("clean") + task("meta", "metadata", "running"), false,
       "[]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(loose(c.rows));
    auto r = conn().query_single_row(q::find_settled_object_at_new_placement,
                                     {"r", sql::Bytes(32, 0xc1), 0, 5, sql::Bytes(8, 0x01), 300, 10, 1000, "file", 1,
                                      unquoted(moved), c.snapshots_tolerated, false, c.tolerated_operations},
                                     [](const sql::Row& row) { return row.text(0); });
    test::expect_row_or_none(r, c.found, unquoted(doc));
  }
}

// A file replaced in place by a completed online-only update: the new
// incarnation 0x0c (generation 2, USN 400) took the place of 0x0b
// (generation 1, USN 300) under the platform task "apply-1".
TEST_F(SettledObjectRecognition, a_file_a_finished_remote_apply_put_in_place_is_recognised_by_its_exact_time) {
  const std::string place = replaced(doc, "root_anchor", "platform_directory");
  const auto object = [&](std::uint8_t id, int generation, int usn, const char* lifecycle, int size,
                          const std::string& modified) {
    return "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
           "creation_evidence,journal_id,observed_usn,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,"
           "current_placement,current_size,current_modified_100ns,local_change_sequence,last_event_id,"
           "last_event_unix_ms,last_order) VALUES('r'," + blob(32, id) + "," + blob(32, 0xc1) + "," +
           std::to_string(generation) + ",5," + blob(8, 0x01) + "," + std::to_string(usn) + ",'file','" + lifecycle +
           "','clean','item-1','scope-1'," + place + "," + std::to_string(size) + "," + modified + "," +
           std::to_string(generation) + ",'e','0'," + std::to_string(generation) + ");";
  };
  const std::string rest =
      object(0x0b, 1, 300, "replaced", 7, "900") +
      "INSERT INTO platform_item_links(root_key,item_id,scope_id,link_token,identity_generation,"
      "platform_local_identity,last_validated_usn,link_state) VALUES('r','item-1','scope-1'," + blob(32, 0x77) +
      ",2," + blob(32, 0xc1) + ",400,'present');"
      "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
      "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
      "platform_identity_generation) VALUES('r','item-1','scope-1',8,'active','present','online_only','clean',"
      "'none','none','none',2);"
      "INSERT INTO sync_tree_items(root_key,item_id,parent_item_id,scope_id,kind,name,revision,modified_unix_ms,"
      "tombstone,owner_id,size) VALUES('r','item-1','parent','scope-1','file','doc.txt',8,5,0,1,10);"
      "INSERT INTO sync_scopes(root_key,scope_id,virtual_path,role) VALUES('r','scope-1','/','owner');"
      "INSERT INTO root_authority_state(root_key,active_authority_generation,recovery_projection_revision)"
      " VALUES('r',1,0);" + authority_generation_row("r", 1) + ";"
      "INSERT INTO operation_tasks(root_key,operation_id,plan_id,generation,intent,executor_family,priority,"
      "source_event_ids,affected_identities,expected_revision,preconditions,payload,idempotency_key,created_order)"
      " VALUES('r','apply-1','plan',1,'refresh','platform','p2','[]','[\"item-1\"]',8,'[]','{}','idem-apply-1',1);" +
      online_only_update(8, "writer_committed", 10) +
      "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state,finished_unix_ms) VALUES"
      "('r','apply-1',1,'succeeded',1);";
  // 5 ms after 1970 in 100 ns units since 1601.
  const std::string exact = "116444736000050000";
  struct Case {
    const char* name;
    std::string rows;
    bool found;
  };
  const Case cases[] = {
      {"the new incarnation", object(0x0c, 2, 400, "present", 10, exact) + rest, true},
      {"its time one unit off", object(0x0c, 2, 400, "present", 10, "116444736000050001") + rest, false},
      {"a later attempt of the apply still running",
       object(0x0c, 2, 400, "present", 10, exact) + rest +
           "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES('r','apply-1',2,"
           "'running');",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(loose(c.rows));
    auto r = conn().query_single_row(q::find_object_replaced_by_remote_apply,
                                     {"r", sql::Bytes(32, 0xc1), 5, sql::Bytes(8, 0x01), 300, unquoted(place), 7,
                                      900, 0, 1, false},
                                     &read_object_replaced_by_remote_apply);
    if (!c.found) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is_no_rows()) << r.error().describe();
      continue;
    }
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->parent_item_id, "parent");
    EXPECT_EQ(r->scope_id, "scope-1");
    EXPECT_EQ(r->current_placement, unquoted(place));
    EXPECT_EQ(r->parent_form, "platform_local_identity");
    EXPECT_FALSE(r->parent_expected_identity);
  }
}

// The user renamed "doc.txt" (object 0x0c, USN 300); the rename went out as
// "rename-op" (handed off to "mut-op") and the running namespace undo
// "namespace-undo:rename-op" is putting the old name back.
TEST_F(SettledObjectRecognition, a_rename_a_running_namespace_undo_reverts_is_recognised_while_its_attempt_runs) {
  const std::string undo = "namespace-undo:rename-op";
  const std::string scene =
      "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
      "creation_evidence,journal_id,observed_usn,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,"
      "current_placement,current_size,current_modified_100ns,local_change_sequence,last_event_id,"
      "last_event_unix_ms,last_order) VALUES('r'," + blob(32, 0x0c) + "," + blob(32, 0xc1) + ",1,5," +
      blob(8, 0x01) + ",300,'file','present','dirty','item-1','scope-1'," + doc + ",10,1000,9,'e-9',0,9);"
      "INSERT INTO platform_item_links(root_key,item_id,scope_id,link_token,identity_generation,"
      "platform_local_identity,last_validated_usn,link_state) VALUES('r','item-1','scope-1'," + blob(32, 0x77) +
      ",1," + blob(32, 0xc1) + ",300,'present');"
      "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
      "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
      "after_placement,planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES('r',"
      "'e-9'," + blob(32, 0x0c) + ",9,'cfapi','renamed'," + blob(32, 0xc1) + ",1,5,10,1000," + doc +
      ",'rename-op','planned',0,9," + blob(32, 0) + ");"
      "INSERT INTO mutation_echo_handoffs(root_key,authority_generation,source_operation_id,mutation_operation_id,"
      "created_unix_ms) VALUES('r',1,'rename-op','mut-op',0);"
      "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
      "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
      "response_state,scan_state,echo_state,created_unix_ms) VALUES('r',1,'rename-op'," + blob(32, 0x01) + "," +
      blob(32, 0x0c) + ",9,'rename','file','item-1',7,'pending','pending','pending',0);"
      "INSERT INTO operation_tasks(root_key,operation_id,plan_id,generation,intent,executor_family,priority,"
      "source_event_ids,affected_identities,preconditions,payload,idempotency_key,created_order) VALUES('r','" +
      undo + "','plan',1,'reconcile_local_observation','metadata','p2','[]','[\"item-1\"]','[]',"
      "'{\"payload\":{\"NamespaceRestorationV1\":{\"expected_revision\":7}}}','" + undo + "',1);"
      "INSERT INTO remote_apply_checkpoints(root_key,operation_id,idempotency_key,attempt_number,item_id,revision,"
      "link_token,identity_generation,effect,expected_prior_presence,phase,prepared_context_json) VALUES('r','" +
      undo + "','" + undo + "',1,'item-1',7," + blob(32, 0x77) +
      ",1,'relocate_same_link','online_only','running_lease','{\"prepared\":1}');"
      "INSERT INTO root_authority_state(root_key,active_authority_generation,recovery_projection_revision)"
      " VALUES('r',1,0);";
  const auto attempt = [&](int number, const std::string& state) {
    return "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state,lease_generation) VALUES('r','" +
           undo + "'," + std::to_string(number) + ",'" + state + "',1);";
  };
  struct Case {
    const char* name;
    std::string rows;
    int usn_bound;
    bool found;
  };
  const Case cases[] = {
      {"undo running", scene + attempt(1, "running"), 300, true},
      {"undo blocked", scene + attempt(1, "blocked"), 300, true},
      {"undo succeeded", scene + attempt(1, "succeeded"), 300, false},
      {"a later attempt exists", scene + attempt(1, "running") + attempt(2, "pending"), 300, false},
      {"the file changed since (USN past the bound)", scene + attempt(1, "running"), 299, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(loose(c.rows));
    auto r = conn().query_single_row(q::find_namespace_undo_in_flight,
                                     {"r", sql::Bytes(32, 0xc1), 5, sql::Bytes(8, 0x01), c.usn_bound, 10, 1000, 1},
                                     &map_namespace_undo_relocation_row);
    if (!c.found) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is_no_rows()) << r.error().describe();
      continue;
    }
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->prepared_context_json, "{\"prepared\":1}");
    EXPECT_EQ(r->mutation_operation_id, "mut-op");
  }
}

// The online-only file "doc.txt" (object 0x0c, generation 1, USN 300) while
// the remote update "apply-1" runs: the effect started and re-links the
// file to generation 2.
TEST_F(SettledObjectRecognition, a_running_online_only_update_explains_the_file_and_terminal_facts_count_with_absence) {
  const std::string place = replaced(doc, "root_anchor", "platform_directory");
  const auto file = [&](const std::string& base) {
    return "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
           "creation_evidence,journal_id,observed_usn,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,"
           "current_placement,current_size,current_modified_100ns,local_change_sequence,last_event_id,"
           "last_event_unix_ms,last_order,base_remote_revision,base_content_size,base_fingerprint,"
           "base_content_version) VALUES('r'," + blob(32, 0x0c) + "," + blob(32, 0xc1) + ",1,5," + blob(8, 0x01) +
           ",300,'file','present','clean','item-1','scope-1'," + place + ",10,1000,9,'e-9',0,9," + base + ");";
  };
  const std::string rest =
      "INSERT INTO platform_item_links(root_key,item_id,scope_id,link_token,identity_generation,"
      "platform_local_identity,last_validated_usn,link_state) VALUES('r','item-1','scope-1'," + blob(32, 0x77) +
      ",2," + blob(32, 0xc1) + ",300,'present');"
      "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
      "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
      "platform_identity_generation,pending_revision) VALUES('r','item-1','scope-1',8,'active','present',"
      "'online_only','clean','content','none','none',1,9);"
      "INSERT INTO sync_tree_items(root_key,item_id,parent_item_id,scope_id,kind,name,revision,modified_unix_ms,"
      "tombstone,owner_id,size) VALUES('r','item-1','parent','scope-1','file','doc.txt',9,5,0,1,12);"
      "INSERT INTO sync_scopes(root_key,scope_id,virtual_path,role) VALUES('r','scope-1','/','owner');"
      "INSERT INTO root_authority_state(root_key,active_authority_generation,recovery_projection_revision)"
      " VALUES('r',1,0);" + authority_generation_row("r", 1) + ";" +
      reservation("parent", "doc.txt", "item-1") +
      online_only_update(9, "effect_started", 12) +
      "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state,lease_generation) VALUES"
      "('r','apply-1',1,'running',1);";
  const std::string no_base = "NULL,NULL,NULL,NULL";
  const std::string facts =
      "INSERT INTO local_terminal_deletion_facts(root_key,local_object_id,deletion_sequence,preterminal_clean,"
      "preterminal_lifecycle,preterminal_dirty_state,preterminal_identity_generation,preterminal_placement,"
      "preterminal_facts_digest) VALUES('r'," + blob(32, 0x0c) + ",9,1,'present','clean',1," + place + "," +
      blob(32, 2) + ");";
  const std::string absence =
      "INSERT INTO local_terminal_absences(root_key,scan_id,local_object_id,deletion_sequence,preterminal_clean,"
      "preterminal_facts_digest) VALUES('r','scan-1'," + blob(32, 0x0c) + ",9,1," + blob(32, 2) + ");";
  const std::string open_bind = pending_bind_obligation();
  struct Case {
    const char* name;
    std::string rows;
    bool found;
  };
  const Case cases[] = {
      {"the update running", file(no_base) + rest, true},
      {"the file has a base", file("7,10,'fp',2") + rest, false},
      {"terminal deletion facts alone", file(no_base) + rest + facts, true},
      {"terminal deletion facts with the absence", file(no_base) + rest + facts + absence, false},
      {"a pending bind obligation of the item", file(no_base) + rest + open_bind, false},
      {"the update's attempt finished", file(no_base) + replaced(rest, "1,'running',1", "1,'succeeded',1"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(loose(c.rows));
    auto r = conn().query_single_row(q::find_object_under_running_content_apply,
                                     {"r", sql::Bytes(32, 0xc1), 5, sql::Bytes(8, 0x01), 301, unquoted(place), 12, 5,
                                      0, 1000},
                                     &read_object_under_running_content_apply);
    if (!c.found) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is_no_rows()) << r.error().describe();
      continue;
    }
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->current_placement, unquoted(place));
    EXPECT_EQ(r->parent_item_id, std::optional<std::string>("parent"));
    EXPECT_EQ(r->scope_id, "scope-1");
  }
}

// A settled file whose item waits for a remote metadata change: only the
// simple form (the item's own pending action) is seeded here.
TEST_F(SettledObjectRecognition, a_running_metadata_change_of_the_item_explains_the_file) {
  const auto rows = [](const std::string& pending_action, int link_generation) {
    return "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
           "creation_evidence,journal_id,observed_usn,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,"
           "current_placement,current_size,current_modified_100ns,local_change_sequence,last_event_id,"
           "last_event_unix_ms,last_order) VALUES('r'," + blob(32, 0x0c) + "," + blob(32, 0xc1) + ",1,5," +
           blob(8, 0x01) + ",300,'file','present','clean','item-1','scope-1'," + doc + ",10,1000,9,'e-9',0,9);"
           "INSERT INTO platform_item_links(root_key,item_id,scope_id,link_token,identity_generation,"
           "platform_local_identity,last_validated_usn,link_state) VALUES('r','item-1','scope-1'," +
           blob(32, 0x77) + "," + std::to_string(link_generation) + "," + blob(32, 0xc1) + ",300,'present');"
           "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
           "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,"
           "pin_intent,platform_identity_generation) VALUES('r','item-1','scope-1',8,'active','present',"
           "'online_only','clean','" + pending_action + "','none','none',1);"
           "INSERT INTO sync_scopes(root_key,scope_id,virtual_path,role) VALUES('r','scope-1','/','owner');"
           "INSERT INTO root_authority_state(root_key,active_authority_generation,recovery_projection_revision)"
           " VALUES('r',1,0);";
  };
  struct Case {
    const char* name;
    std::string rows;
    bool found;
  };
  const Case cases[] = {
      {"a metadata change pending", rows("metadata", 1), true},
      {"nothing pending, parent settled", rows("none", 1), false},
      {"another link generation and no apply re-linking it", rows("metadata", 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(loose(c.rows));
    auto r = conn().query_single_row(q::find_object_under_running_metadata_apply,
                                     {"r", sql::Bytes(32, 0xc1), 5, sql::Bytes(8, 0x01), 300, 10, 1000, 0, 1, "file",
                                      unquoted(moved), "moved.txt", sql::Bytes(32, 0xaa)},
                                     [](const sql::Row& row) { return row.text(0); });
    test::expect_row_or_none(r, c.found, unquoted(doc));
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
