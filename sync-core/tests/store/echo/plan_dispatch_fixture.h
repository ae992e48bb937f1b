#pragma once

// Local plans as the planner leaves them, before their first dispatch: the
// plan task with its untouched attempt 0, the journal entries it was planned
// from, the local object, and the tree, runtime and name reservations the
// dispatch checks them against. Root "root-a" (generation 1), owner scope
// "scope-1" under the scope root "sroot".

#include <string>
#include <vector>

#include "model/json/codec.h"
#include "model/operation/local_mutation_plan_digest.h"
#include "model/operation/payload.h"
#include "store/operation_store/journal_insert.h"
#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"

namespace velmora::test {

inline std::string quoted_text(const std::string& text) { return "'" + text + "'"; }

// Every "%PLAN%" of `rows` replaced by the plan's operation id.
inline std::string with_plan_id(std::string rows, const std::string& plan_id) {
  for (auto at = rows.find("%PLAN%"); at != std::string::npos; at = rows.find("%PLAN%", at + plan_id.size())) {
    rows.replace(at, 6, plan_id);
  }
  return rows;
}

inline const std::string before_name = placement_json("a.txt", "a.txt", "root_anchor", root_dir_hex);
inline const std::string after_name = placement_json("b.txt", "b.txt", "root_anchor", root_dir_hex);

struct PlanScenario {
  core::EncodedPayload plan;
  std::vector<std::string> events{"ev-1"};
  std::string plan_id;
  // Rows the plan hangs from; "%PLAN%" stands for the plan's operation id.
  std::string rows;
  // The journal entries the plan was made from (they name the plan task).
  std::string journal;
  // Other rows that need the plan task (reservation history, dependencies).
  std::string after_task;
  std::string attempt_state = "'pending'";

  PlanScenario() {
    plan.object_kind = core::ItemKind::file;
    core::LocalObjectId::Bytes id{};
    id.fill(0x0a);
    plan.local_object_id = core::LocalObjectId(id);
    plan.first_sequence = 2;
    plan.terminal_sequence = 2;
    plan.identity_generation = 2;
    plan.source_authority_generation = 1;
  }

  // Digests and operation id as the planner seals them.
  void seal(const std::vector<std::string>& dependencies = {}) {
    plan.source_facts_digest = core::local_mutation_plan_sources_digest(events, plan.source_authority_generation);
    plan.stability_proof =
        core::local_mutation_plan_stability_proof(plan.local_object_id, plan.first_sequence, plan.terminal_sequence);
    plan.dependency_digest = core::local_mutation_plan_dependencies_digest(dependencies);
    plan_id = core::local_mutation_plan_idempotency_key("root-a", plan, events, dependencies);
  }

  std::string event_list() const {
    std::string out = "'[";
    for (std::size_t i = 0; i < events.size(); ++i) out += (i ? ",\"" : "\"") + events[i] + "\"";
    return out + "]'";
  }

  std::string sql() const {
    const std::string payload = core::json::write(core::StoredOperationPayloadDocument{
        core::OperationPayload(plan), {}, core::OperationDurability::durable});
    std::string s = with_plan_id(rows, plan_id);
    s += "INSERT INTO operation_tasks VALUES ('root-a','" + plan_id + "','plan-1',1,'reconcile_local_observation',"
         "'metadata','p4_background'," + event_list() + ",'[]',NULL,'[]','" + payload + "','" + plan_id + "',1);";
    s += "INSERT INTO operation_attempts VALUES ('root-a','" + plan_id + "',0," + attempt_state +
         ",NULL,NULL,NULL,NULL,0,NULL,0);";
    return s + with_plan_id(journal, plan_id) + with_plan_id(after_task, plan_id);
  }
};

// The root, its scope and scope root.
inline std::string dispatch_root_rows() {
  return root_authority_rows() +
         "INSERT INTO sync_scopes VALUES ('root-a','scope-1','/','owner');"
         "INSERT INTO sync_tree_items VALUES ('root-a','sroot',NULL,'scope-1','folder','Root',0,0,0,1,NULL,NULL);"
         "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','sroot');";
}

// The linked item "item-1" of `kind`, applied at revision 7.
inline std::string linked_item_rows(const std::string& kind, const std::string& name) {
  const bool file = kind == "file";
  return "INSERT INTO sync_tree_items VALUES ('root-a','item-1','sroot','scope-1','" + kind + "','" + name +
         "',7,0,0,1," + (file ? "5,'fp'" : std::string("NULL,NULL")) + ");"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent) "
         "VALUES ('root-a','item-1','scope-1',7,'active','present','online_only','clean','none','none',"
         "'unspecified');";
}

// One journal entry of the object, planned by the plan.
inline std::string journal_row(const std::string& event, int sequence, const std::string& kind,
                               const std::string& before, const std::string& after,
                               const std::string& platform_key = file_key_hex) {
  return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
         "observed_size,observed_modified_100ns,before_placement,after_placement,suppression_key,"
         "suppression_operation_id,planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest)"
         " VALUES ('root-a','" + event + "'," + x(object_id_hex) + "," + std::to_string(sequence) + ",'cfapi','" +
         kind + "'," + x(platform_key) + ",2,100,X'0102030405060709',480,5,0," + before + "," + after +
         ",NULL,NULL,'%PLAN%','planned',0," + std::to_string(sequence) + ",zeroblob(32));";
}

// The user renamed the linked file "item-1" from "a.txt" to "b.txt".
inline PlanScenario rename_scenario() {
  PlanScenario s;
  s.plan.draft_intent = core::LocalMutationKind::namespace_change;
  s.plan.lane = core::LinkedLane{"item-1"};
  s.rows = dispatch_root_rows() + linked_item_rows("file", "a.txt") +
           "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) +
           ",2,100,X'0102030405060709',480,'file','present','dirty','item-1','scope-1','" + after_name +
           "',5,0,2,NULL,NULL,NULL,NULL,'ev-1',0,1);"
           "INSERT INTO namespace_reservations VALUES ('root-a','scope-1','sroot','b.txt','item','item-1',NULL,"
           "'b.txt');";
  s.journal = journal_row("ev-1", 2, "renamed", quoted_text(before_name), quoted_text(after_name));
  s.seal();
  return s;
}

// The user deleted the linked file "item-1" ("a.txt").
inline PlanScenario delete_scenario() {
  PlanScenario s;
  s.plan.draft_intent = core::LocalMutationKind::deletion;
  s.plan.lane = core::LinkedLane{"item-1"};
  s.rows = dispatch_root_rows() + linked_item_rows("file", "a.txt") +
           "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) +
           ",2,100,X'0102030405060709',480,'file','missing','delete_pending','item-1','scope-1','" + before_name +
           "',5,0,2,NULL,NULL,NULL,NULL,'ev-1',0,1);";
  s.journal = journal_row("ev-1", 2, "deleted", quoted_text(before_name), "NULL");
  s.seal();
  return s;
}

// The user created the folder "newdir" under the scope root; its object is
// unlinked and holds the name through its own reservation.
inline PlanScenario folder_create_scenario() {
  const std::string placement = placement_json("newdir", "newdir", "root_anchor", root_dir_hex);
  PlanScenario s;
  s.plan.draft_intent = core::LocalMutationKind::create_folder;
  s.plan.object_kind = core::ItemKind::folder;
  s.plan.lane = core::UnlinkedLane{s.plan.local_object_id};
  core::Digest32 reservation{};
  reservation.fill(0x3c);
  s.plan.reservation_binding_digest = reservation;
  s.rows = dispatch_root_rows() + "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," +
           x(folder_key_hex) + ",2,100,X'0102030405060709',480,'folder','present','dirty',NULL,NULL,'" + placement +
           "',0,0,2,NULL,NULL,NULL,NULL,'ev-1',0,1);"
           "INSERT INTO namespace_reservations VALUES ('root-a','scope-1','sroot','newdir','local_object','" +
           object_id_hex + "'," + x(object_id_hex) + ",'newdir');";
  s.journal = journal_row("ev-1", 2, "created", "NULL", quoted_text(placement), folder_key_hex);
  s.after_task = "INSERT INTO local_mutation_plan_reservation_history VALUES ('root-a','%PLAN%'," +
                 x(hex(32, 0x3c)) + ");";
  s.seal();
  return s;
}

}  // namespace velmora::test
