// The longer lists of the local conflict store on seeded rows: which
// attempts of the uploads planned from a replacement lineage count as
// started, and when the statement calls an upload unstarted.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "store/local_conflict_store/local_conflict_list_texts.h"
#include "store/local_conflict_store/local_conflict_rows.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/statement_shapes.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using velmora::test::FreshStoreTest;
using velmora::test::loose;
namespace q = local_conflict_row_sql;

using LocalConflictListTexts = FreshStoreTest;

TEST_F(LocalConflictListTexts, texts_compile_to_their_parameters_and_columns) {
  const velmora::test::StatementShape cases[] = {
      {"lineage uploads", q::lineage_uploads, 4, 2},
      {"completed source facts", q::completed_source_facts, 8, 8},
      {"retired projection candidates", q::retired_projection_candidates, 2, 1},
  };
  velmora::test::expect_statement_shapes(conn(), cases);
}

// Rows of one lineage scene, each case under its own root.
struct LineageRows {
  std::string root;
  std::string sql;
  int order = 0;

  static std::string object(std::uint8_t fill) {
    static const char* digits = "0123456789abcdef";
    std::string byte{digits[fill >> 4], digits[fill & 15]};
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += byte;
    return "x'" + hex + "'";
  }
  LineageRows& lane(std::uint8_t old_object, std::uint8_t new_object) {
    sql += "INSERT INTO local_replacement_lanes(root_key,old_local_object_id,new_local_object_id) VALUES('" + root +
           "'," + object(old_object) + "," + object(new_object) + ");";
    return *this;
  }
  LineageRows& entry(std::uint8_t obj, int sequence, const std::string& planned) {
    ++order;
    sql += "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
           "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,"
           "observed_modified_100ns,planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest)"
           " VALUES('" + root + "','ev-" + std::to_string(order) + "'," + object(obj) + "," +
           std::to_string(sequence) + ",'cfapi','content_modified',zeroblob(32),1,0,0,0," +
           (planned.empty() ? "NULL" : "'" + planned + "'") + ",'planned',0," + std::to_string(order) +
           ",zeroblob(32));";
    return *this;
  }
  LineageRows& task(const std::string& op, const std::string& intent = "upload_content",
                    const std::string& payload = "{}") {
    sql += "INSERT INTO operation_tasks(root_key,operation_id,plan_id,generation,intent,executor_family,priority,"
           "source_event_ids,affected_identities,preconditions,payload,idempotency_key,created_order) VALUES('" +
           root + "','" + op + "','p',1,'" + intent + "','transfer','normal','[]','[]','[]','" + payload + "','k-" +
           op + "',1);";
    return *this;
  }
  // An untouched runnable first attempt and a clean succeeded second one.
  LineageRows& retried_attempts(const std::string& op) {
    sql += "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES('" + root + "','" + op +
           "',0,'runnable');";
    return attempt(op, 1, "succeeded");
  }
  LineageRows& attempt(const std::string& op, int number, const std::string& state) {
    sql += "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state,lease_generation,"
           "started_unix_ms,finished_unix_ms,checkpoint_revision) VALUES('" + root + "','" + op + "'," +
           std::to_string(number) + ",'" + state + "',1,5,6,1);";
    return *this;
  }
  LineageRows& depends(const std::string& op, const std::string& on) {
    sql += "INSERT INTO operation_dependencies(root_key,operation_id,depends_on_operation_id) VALUES('" + root +
           "','" + op + "','" + on + "');";
    return *this;
  }
  LineageRows& transfer(const std::string& op) {
    sql += "INSERT INTO transfer_checkpoints(root_key,operation_id,checkpoint_kind,segment_ordinal,logical_bytes,"
           "committed) VALUES('" + root + "','" + op + "','upload',0,0,0);";
    return *this;
  }
  LineageRows& echo(const std::string& op, std::uint8_t obj, int sequence, const std::string& expected_revision,
                    const std::string& authoritative) {
    sql += "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
           "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_revision,response_state,"
           "scan_state,echo_state,authoritative_echo_revision,created_unix_ms) VALUES('" + root + "',1,'" + op +
           "',randomblob(32)," + object(obj) + "," + std::to_string(sequence) + ",'file_update','file'," +
           expected_revision + ",'responded','observed','echoed'," + authoritative + ",0);";
    return *this;
  }
};

TEST_F(LocalConflictListTexts, lineage_uploads_list_started_attempts_and_flag_the_unstarted_retry) {
  constexpr std::uint8_t current = 0x22, replaced = 0x11, stranger = 0x33;
  struct Case {
    const char* name;
    LineageRows rows;
    int sequence;
    std::int64_t max_payload;
    std::vector<std::string> expected;  // "operation:flag", sorted
  };
  auto scene = [](const char* root) { return LineageRows{root, ""}; };
  const std::vector<Case> cases = [&] {
    std::vector<Case> c;
    c.push_back({"retry of the replaced object's upload",
                 scene("r1").lane(replaced, current).entry(replaced, 1, "up").task("up").retried_attempts("up")
                     .depends("up", "before").task("before", "create_placeholder").transfer("up"),
                 9, 100, {"up:0", "up:1"}});
    c.push_back({"payload over the limit",
                 scene("r2").lane(replaced, current).entry(replaced, 1, "up").task("up", "upload_content", "{\"a\":1}")
                     .retried_attempts("up").depends("up", "before").task("before", "create_placeholder")
                     .transfer("up"),
                 9, 4, {"up:0", "up:0"}});
    c.push_back({"the object's own upload is never the unstarted retry",
                 scene("r3").entry(current, 1, "up").task("up").retried_attempts("up").depends("up", "before")
                     .task("before", "create_placeholder").transfer("up"),
                 9, 100, {"up:0", "up:0"}});
    c.push_back({"first attempt without any start is not listed",
                 scene("r4").lane(replaced, current).entry(replaced, 1, "up").task("up").retried_attempts("up")
                     .depends("up", "before").task("before", "create_placeholder"),
                 9, 100, {"up:0"}});
    c.push_back({"an object outside the lineage", scene("r5").entry(stranger, 1, "up").task("up").attempt("up", 0,
                                                                                                        "running"),
                 9, 100, {}});
    c.push_back({"not an upload", scene("r6").entry(current, 1, "mv").task("mv", "move_item").attempt("mv", 0,
                                                                                                    "running"),
                 9, 100, {}});
    c.push_back({"an upload waiting on the entry's operation",
                 scene("r7").entry(replaced, 1, "mv").lane(replaced, current).task("mv", "move_item").task("up")
                     .depends("up", "mv").attempt("up", 0, "running"),
                 9, 100, {"up:0"}});
    c.push_back({"an upload named by the entry's echo expectation",
                 scene("r8").entry(current, 2, "").task("up").attempt("up", 0, "running").echo("up", current, 2, "3",
                                                                                              "NULL"),
                 9, 100, {"up:0"}});
    c.push_back({"a succeeded upload echoed newer is past",
                 scene("r9").entry(current, 2, "up").task("up").attempt("up", 0, "succeeded").echo("up", current, 2,
                                                                                                  "3", "7"),
                 9, 100, {}});
    c.push_back({"unless it is the entry asked about",
                 scene("r10").entry(current, 2, "up").task("up").attempt("up", 0, "succeeded").echo("up", current, 2,
                                                                                                   "3", "7"),
                 2, 100, {"up:0"}});
    c.push_back({"echoed at the expected revision is not newer",
                 scene("r11").entry(current, 2, "up").task("up").attempt("up", 0, "succeeded").echo("up", current, 2,
                                                                                                   "3", "3"),
                 9, 100, {"up:0"}});
    return c;
  }();
  for (const Case& c : cases) exec(loose(c.rows.sql));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = conn().query_rows(q::lineage_uploads, {c.rows.root, sql::Bytes(32, current), c.sequence,
                                                       c.max_payload},
                                  &read_lineage_upload_row);
    ASSERT_TRUE(rows) << rows.error().describe();
    std::vector<std::string> got;
    for (const auto& r : *rows) got.push_back(r.operation_id + ":" + (r.upload_unstarted ? "1" : "0"));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(LocalConflictListTexts, lineage_walk_stops_after_256_lanes) {
  // A chain of 258 objects: the entry on the 257th lane back is out of reach.
  LineageRows rows{"r", ""};
  auto id = [](int n) {
    char hex[65];
    std::snprintf(hex, sizeof hex, "%064x", n);
    return std::string("x'") + hex + "'";
  };
  for (int n = 0; n < 258; ++n)
    rows.sql += "INSERT INTO local_replacement_lanes(root_key,old_local_object_id,new_local_object_id) VALUES('r'," +
                id(n + 1) + "," + id(n) + ");";
  auto planned_at = [&](int n, const std::string& op) {
    rows.sql += "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
                "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,"
                "observed_modified_100ns,planned_operation_id,status,observed_unix_ms,durable_order,"
                "replay_facts_digest) VALUES('r','e-" + op + "'," + id(n) + ",1,'cfapi','created',zeroblob(32),1,0,0,"
                "0,'" + op + "','planned',0," + std::to_string(n + 1) + ",zeroblob(32));";
    rows.task(op).attempt(op, 0, "running");
  };
  planned_at(256, "reached");
  planned_at(257, "beyond");
  exec(loose(rows.sql));
  auto listed = conn().query_rows(q::lineage_uploads, {"r", sql::Bytes(32, 0), 1, 100}, &read_lineage_upload_row);
  ASSERT_TRUE(listed) << listed.error().describe();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().operation_id, "reached");
}

// A retired original whose local-only preservation never needed its upload,
// under `root`; `change` then spoils one fact.
std::string completed_source_scene(const std::string& root, const std::string& change,
                                   const std::string& journal_usn = "usn", const std::string& mode = "local_only") {
  const std::string r = "'" + root + "'";
  return "INSERT INTO local_conflict_sources(root_key,conflict_id,generation,authority_generation,local_object_id,"
         "platform_key,identity_generation,sequence,creation_evidence,modified_100ns,size,journal_id,usn,placement,"
         "canonical_snapshot,source_relationship,phase,sha256,md5) VALUES(" + r + ",'c',1,1,zeroblob(32),"
         "x'00000000000000000a0a0a0a0a0a0a0a00000000000000000000000000000007',2,4,5,6,7,x'0000000000000008',9,"
         "'{\"p\":1}','{}','ordinary','original_completed',zeroblob(32),x'0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f');"
         "INSERT INTO conflict_generations(root_key,conflict_id,item_id,generation,frozen_local_sequence,"
         "generation_state,planned_local_object_identity,active_operation_revision,preservation_operation_id,"
         "apply_operation_id,upload_operation_id) VALUES(" + r + ",'c','i',1,4,'recovery_only',zeroblob(37),1,"
         "'keep','apply','up');"
         "INSERT INTO operation_tasks(root_key,operation_id,plan_id,generation,intent,executor_family,priority,"
         "source_event_ids,affected_identities,preconditions,payload,idempotency_key,created_order) VALUES"
         "(" + r + ",'up','p',1,'upload_content','transfer','p3_user_mutation','[]','[]','[]','{}','up',1),"
         "(" + r + ",'keep','p',1,'preserve_conflict','platform','p3_user_mutation','[]','[]','[]',"
         "'{\"payload\":{\"Conflict\":{\"mode\":\"" + mode + "\"}}}','keep',2);"
         "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES(" + r + ",'up',0,"
         "'cancelled');"
         "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
         "observed_size,observed_modified_100ns,after_placement,status,observed_unix_ms,durable_order,"
         "replay_facts_digest) SELECT root_key,'e',local_object_id,sequence,'cfapi','content_modified',platform_key,"
         "identity_generation,creation_evidence,journal_id," + journal_usn + ",size,modified_100ns,placement,'settled',0,1,"
         "zeroblob(32) FROM local_conflict_sources WHERE root_key=" + r + ";"
         "INSERT INTO root_authority_state(root_key,active_authority_generation,recovery_projection_revision)"
         " VALUES(" + r + ",3,0);"
         "INSERT INTO root_authority_generations(root_key,authority_generation,account_binding,environment_binding,"
         "root_directory_identity,root_incarnation,root_tag,provider_version,creation_revision) VALUES(" + r +
         ",3,zeroblob(32),zeroblob(32),x'ffffffffffffffff0a0a0a0a0a0a0a0affffffffffffffffffffffffffffffff',"
         "zeroblob(32),zeroblob(16),1,1);" + change;
}

TEST_F(LocalConflictListTexts, completed_source_facts_need_every_fact_and_the_untouched_upload) {
  struct Case {
    const char* name;
    std::string change;  // runs after the seed; each case has a root of its own
    std::string journal_usn;
    std::string mode;
    bool found;
  };
  const Case cases[] = {
      {"as seeded", "", "usn", "local_only", true},
      {"original still releasing", "UPDATE local_conflict_sources SET phase='original_releasing' WHERE root_key='r2';",
       "usn", "local_only", false},
      {"other size", "UPDATE local_conflict_sources SET size=8 WHERE root_key='r3';", "usn", "local_only", false},
      {"journal moved on", "", "usn+1", "local_only", false},
      {"another volume",
       "UPDATE root_authority_generations SET root_directory_identity=zeroblob(32) WHERE root_key='r5';", "usn",
       "local_only", false},
      {"upload was started", "UPDATE operation_attempts SET started_unix_ms=1 WHERE root_key='r6';", "usn",
       "local_only", false},
      {"upload has a transfer",
       "INSERT INTO transfer_checkpoints(root_key,operation_id,checkpoint_kind,segment_ordinal,logical_bytes,"
       "committed) VALUES('r7','up','upload',0,0,0);",
       "usn", "local_only", false},
      {"preservation of another mode", "", "usn", "remote_original", false},
  };
  int n = 0;
  for (const Case& c : cases) exec(loose(completed_source_scene("r" + std::to_string(++n), c.change, c.journal_usn, c.mode)));
  n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql::Bytes platform(32, 0);
    for (int i = 8; i < 16; ++i) platform[static_cast<std::size_t>(i)] = 0x0a;
    platform[31] = 0x07;
    auto rows = conn().query_rows(q::completed_source_facts,
                                  {"r" + std::to_string(++n), sql::Bytes(32, 0), platform, 2, 4, 1, 7,
                                   sql::Bytes(16, 0x0f)},
                                  &read_completed_source_facts);
    ASSERT_TRUE(rows) << rows.error().describe();
    ASSERT_EQ(rows->size(), c.found ? 1u : 0u);
    if (c.found) {
      EXPECT_EQ(rows->front().conflict_id, "c");
      EXPECT_EQ(rows->front().usn, 9u);
      EXPECT_EQ(rows->front().placement, "{\"p\":1}");
    }
  }
}

// Family c1 (active tail 2) and family c2, whose office successor replaced
// object 21: each candidate kind next to the rows it must pass over.
std::string retired_projection_scene() {
  const auto task = [](const std::string& id, const std::string& intent, const std::string& item, int revision) {
    return "('r','" + id + "','p',1,'" + intent + "','platform','p3_user_mutation','[]','[\"" + item + "\"]'," +
           std::to_string(revision) + ",'[]','{}','" + id + "',0)";
  };
  const auto proposal = [](const std::string& id, const std::string& decision, const std::string& completion,
                           const std::string& handoff) {
    return "('r','" + id + "',zeroblob(32),'e-" + id + "',x'" + std::string(64, '0') + "21'" +
           ",1,'rename','{}','{}','" + decision + "','" + completion + "'," + handoff + ",1,0,1)";
  };
  return "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
         "source_events_json,active_tail_generation) VALUES('c1','r','i1','s','content','detected','[]',2),"
         "('c2','r','i2','s','content','detected','[]',1);"
         "INSERT INTO local_conflict_sources(root_key,conflict_id,generation,authority_generation,local_object_id,"
         "platform_key,identity_generation,sequence,creation_evidence,modified_100ns,size,journal_id,usn,placement,"
         "canonical_snapshot,source_link_token,source_relationship,frozen_base_revision,phase) VALUES"
         "('r','c1',1,1,zeroblob(32),zeroblob(32),1,1,0,0,0,zeroblob(8),1,'{}','{\"item_id\":\"i1\",\"revision\":5}',"
         "NULL,'ordinary',NULL,'original_completed'),"
         "('r','c2',1,1,x'" + std::string(64, '0') + "22',zeroblob(32),1,1,0,0,0,zeroblob(8),1,'{}',"
         "'{\"item_id\":\"i2\",\"revision\":3}',x'" + std::string(64, '7') + "','office_plain_successor',2,"
         "'original_completed');"
         "INSERT INTO local_conflict_business_children(root_key,conflict_id,generation,retirement_turn,"
         "business_operation_id,business_lease_generation,child_operation_id,child_definition,canonical_snapshot,"
         "phase) VALUES('r','c1',1,1,'b1',1,'child-1','{}','{}','completed'),"
         "('r','c2',1,1,'b2',1,'child-2','{}','{}','completed');"
         "INSERT INTO conflict_generations(root_key,conflict_id,item_id,generation,frozen_local_sequence,"
         "generation_state,planned_local_object_identity,active_operation_revision,preservation_operation_id,"
         "apply_operation_id,upload_operation_id) VALUES('r','c1','i1',1,1,'recovery_only',zeroblob(37),1,"
         "'keep-1','apply-1','up-1'),('r','c1','i1',2,1,'recovery_only',zeroblob(37),1,'keep-2','apply-2','up-2');"
         "INSERT INTO operation_tasks(root_key,operation_id,plan_id,generation,intent,executor_family,priority,"
         "source_event_ids,affected_identities,expected_revision,preconditions,payload,idempotency_key,"
         "created_order) VALUES" +
         task("ph-cancelled", "create_placeholder", "i1", 5) + "," + task("ph-ran", "create_placeholder", "i1", 5) +
         "," + task("ph-other-reason", "create_placeholder", "i1", 5) + "," +
         task("ph-older-revision", "create_placeholder", "i1", 4) + "," +
         task("ph-linked", "create_placeholder", "i2", 2) + "," +
         task("ph-linked-snapshot-revision", "create_placeholder", "i2", 3) + "," +
         task("hydrate-i1", "hydrate_range", "i1", 5) + "," + task("keep-1", "preserve_conflict", "i1", 5) + "," +
         task("up-1", "upload_content", "i1", 5) + "," + task("keep-2", "preserve_conflict", "i1", 5) + "," +
         task("apply-2", "apply_remote_placement", "i1", 5) + ";"
         "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state,lease_generation,started_unix_ms,"
         "finished_unix_ms,failure_category) VALUES"
         "('r','ph-cancelled',0,'cancelled',NULL,NULL,NULL,'remote_metadata_invalidated'),"
         "('r','ph-ran',0,'failed',1,1,2,'transport'),('r','ph-ran',1,'succeeded',2,3,4,NULL),"
         "('r','ph-other-reason',0,'cancelled',NULL,NULL,NULL,'remote_changed'),"
         "('r','ph-older-revision',0,'cancelled',NULL,NULL,NULL,'remote_metadata_invalidated'),"
         "('r','ph-linked',0,'cancelled',NULL,NULL,NULL,'remote_metadata_invalidated'),"
         "('r','ph-linked-snapshot-revision',0,'cancelled',NULL,NULL,NULL,'remote_metadata_invalidated'),"
         "('r','hydrate-i1',0,'cancelled',NULL,NULL,NULL,'remote_metadata_invalidated');"
         "INSERT INTO local_replacement_lanes(root_key,old_local_object_id,new_local_object_id) VALUES('r',x'" +
         std::string(64, '0') + "21',x'" + std::string(64, '0') + "22');"
         "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,local_object_id,"
         "sequence,proposal_kind,source_placement,destination_placement,decision_state,completion_state,"
         "office_handoff_operation_id,office_handoff_attempt_number,created_unix_ms,deadline_unix_ms) VALUES" +
         proposal("pa", "accepted", "completed", "'handoff-a'") + "," +
         proposal("pb", "accepted", "cancelled", "'handoff-b'") + "," +
         proposal("pc", "accepted", "pending", "'handoff-c'") + "," +
         proposal("pd", "rejected", "completed", "'handoff-d'") + "," +
         proposal("pe", "accepted", "completed", "NULL") + ";";
}

TEST_F(LocalConflictListTexts, retired_projection_candidates_list_each_kind_once_in_pages) {
  exec(loose(retired_projection_scene()));
  const auto page = [&](const std::string& root, const std::string& after) {
    std::vector<std::string> out;
    auto rows = conn().query_rows(q::retired_projection_candidates, {root, after},
                                  &read_retired_projection_candidate_id);
    EXPECT_TRUE(rows) << rows.error().describe();
    if (rows) out = *rows;
    return out;
  };
  EXPECT_EQ(page("r", ""), (std::vector<std::string>{"handoff-a", "handoff-b", "keep-1", "ph-cancelled",
                                                     "ph-linked", "ph-ran"}));
  EXPECT_EQ(page("r", "keep-1"), (std::vector<std::string>{"ph-cancelled", "ph-linked", "ph-ran"}));
  EXPECT_TRUE(page("r", "ph-ran").empty());
  EXPECT_TRUE(page("other-root", "").empty());

  // A family whose tail has not moved has no superseded generation.
  exec("UPDATE conflict_records SET active_tail_generation=1 WHERE conflict_id='c1';");
  EXPECT_EQ(page("r", ""), (std::vector<std::string>{"handoff-a", "handoff-b", "ph-cancelled", "ph-linked",
                                                     "ph-ran"}));

  // A business child not yet completed retires nothing of its family.
  SetUp();
  std::string bound = retired_projection_scene();
  const std::string completed_child = "'child-2','{}','{}','completed'";
  bound.replace(bound.find(completed_child), completed_child.size(), "'child-2','{}','{}','bound'");
  exec(loose(bound));
  EXPECT_EQ(page("r", ""), (std::vector<std::string>{"keep-1", "ph-cancelled", "ph-ran"}));
}

TEST_F(LocalConflictListTexts, retired_projection_candidates_stop_at_32) {
  std::string tasks;
  for (int i = 0; i < 40; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "keep-%02d", i);
    tasks += std::string(i ? "," : "") + "('r','c1','i1'," + std::to_string(i + 1) +
             ",1,'recovery_only',zeroblob(37),1,'" + id + "','apply-" + std::to_string(i) + "','up-" +
             std::to_string(i) + "')";
    exec(loose("INSERT INTO operation_tasks(root_key,operation_id,plan_id,generation,intent,executor_family,"
               "priority,source_event_ids,affected_identities,preconditions,payload,idempotency_key,created_order)"
               " VALUES('r','" + std::string(id) + "','p',1,'preserve_conflict','platform','p3_user_mutation','[]',"
               "'[]','[]','{}','" + std::string(id) + "'," + std::to_string(i) + ");"));
  }
  exec(loose("INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
             "source_events_json,active_tail_generation) VALUES('c1','r','i1','s','content','detected','[]',41);"
             "INSERT INTO conflict_generations(root_key,conflict_id,item_id,generation,frozen_local_sequence,"
             "generation_state,planned_local_object_identity,active_operation_revision,preservation_operation_id,"
             "apply_operation_id,upload_operation_id) VALUES" + tasks + ";"));
  auto first = conn().query_rows(q::retired_projection_candidates, {"r", ""}, &read_retired_projection_candidate_id);
  ASSERT_TRUE(first) << first.error().describe();
  ASSERT_EQ(first->size(), 32u);
  EXPECT_EQ(first->back(), "keep-31");
  auto rest = conn().query_rows(q::retired_projection_candidates, {"r", first->back()},
                                &read_retired_projection_candidate_id);
  ASSERT_TRUE(rest) << rest.error().describe();
  EXPECT_EQ(rest->size(), 8u);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
