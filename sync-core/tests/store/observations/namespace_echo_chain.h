#pragma once

// The full record of the system's own rename of the local object fixture's
// file "item-1", as the stores leave it, for tests of the proofs that read it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/json/codec.h"
#include "store/local_objects/local_object_fixture.h"
#include "model/operation/local_mutation_plan_digest.h"
#include "model/operation/journal_values.h"
#include "model/operation/payload.h"
#include "store/operation_store/journal_insert.h"

namespace velmora::test {

inline std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The renamed object's placements: "a.txt" became "b.txt", both under the
// scope root.
inline const std::string before_placement = placement_json("a.txt", "a.txt", "root_anchor", root_dir_hex);
inline const std::string after_placement = placement_json("b.txt", "b.txt", "root_anchor", root_dir_hex);

// The full record of the system's own rename of the fixture's file "item-1":
// journal event "ev-ns" (sequence 2) planned by "ns-plan-1", handed off to the
// rename "ns-mut-1" whose attempt 1 is the target, the accepted and completed
// proposal, and the echo of "ns-plan-1". Every value is an SQL literal so a
// case can change exactly one of them.
struct Chain {
  Chain(bool target_succeeded, bool pending) {
    echo_state = pending ? "'pending'" : "'echoed'";
    echo_revision = pending ? "NULL" : "9";
    journal_status = pending ? "'planned'" : "'settled'";
    acknowledged = !pending;
    target_state = target_succeeded ? "'succeeded'" : "'running'";
    target_finished = target_succeeded ? "2000" : "NULL";

    plan.draft_intent = core::LocalMutationKind::namespace_change;
    plan.object_kind = core::ItemKind::file;
    plan.lane = core::LinkedLane{"item-1"};
    core::LocalObjectId::Bytes id{};
    id.fill(0x0a);
    plan.local_object_id = core::LocalObjectId(id);
    plan.first_sequence = 2;
    plan.terminal_sequence = 2;
    plan.identity_generation = 2;
    plan.source_authority_generation = 1;
    handoff.source_operation_id = "ns-plan-1";
  }

  // The plan as the planner writes it: its digests sealed and its operation
  // id (and idempotency key) derived from it, so the store reopens with it.
  void as_written() {
    const std::vector<std::string> events = {"ev-ns"};
    plan.source_facts_digest = core::local_mutation_plan_sources_digest(events, plan.source_authority_generation);
    plan.stability_proof =
        core::local_mutation_plan_stability_proof(plan.local_object_id, plan.first_sequence, plan.terminal_sequence);
    plan.dependency_digest = core::local_mutation_plan_dependencies_digest({});
    plan_id = core::local_mutation_plan_idempotency_key("root-a", plan, events, {});
    plan_key = plan_id;
    journal_planned = test::quoted(plan_id);
    proposal_operation = test::quoted(plan_id);
    handoff.source_operation_id = plan_id;
  }

  // A move instead of a rename, throughout.
  void as_move() {
    echo_kind = "'move'";
    child_intent = "'move_remote_item'";
    journal_kind = "'moved'";
    proposal_kind = "'move'";
  }

  // Rows the chain hangs from, written before it.
  std::string pre;
  // Rows written after the chain.
  std::string post;

  std::string echo_kind = "'rename'";
  std::string echo_item_kind = "'file'";
  std::string echo_item_id = "'item-1'";
  std::string echo_expected_revision = "7";
  std::string echo_response = "'pending'";
  std::string echo_state;
  std::string echo_revision;
  std::string echo_placement = quoted(after_placement);
  std::string echo_generation = "1";
  std::string echo_parent = "NULL";
  std::string echo_size = "NULL";

  // The plan task's operation id and idempotency key.
  std::string plan_id = "ns-plan-1";
  std::string plan_key = "idem-ns-plan-1";
  core::EncodedPayload plan;
  std::optional<std::string> plan_document;  // replaces the encoded plan when set
  std::string source_intent = "'reconcile_local_observation'";
  std::string source_family = "'metadata'";
  std::string source_events = "'[\"ev-ns\"]'";

  core::MutationEchoHandoffV1 handoff;
  std::string child_intent = "'rename_remote_item'";
  std::string child_family = "'mutation'";
  std::string child_priority = "'p3_user_mutation'";
  std::string child_events = "'[\"ev-ns\"]'";
  // Both tasks' affected identities and expected revision.
  std::string task_affected = "'[\"item-1\"]'";
  std::string task_revision = "7";
  std::string handoff_generation = "1";

  std::string first_state = "'succeeded'";
  std::string first_failure = "NULL";
  std::string first_lease = "NULL";
  std::string first_checkpoint = "0";

  std::string target_number = "1";
  std::string target_state;
  std::string target_failure = "NULL";
  std::string target_lease = "5";
  std::string target_started = "1000";
  std::string target_finished;
  std::string target_checkpoint = "0";

  std::string journal_kind = "'renamed'";
  std::string journal_status;
  std::string journal_suppression_key = "NULL";
  std::string journal_suppression_operation = "NULL";
  std::string journal_before = quoted(before_placement);
  std::string journal_after = quoted(after_placement);
  std::string journal_platform_key = x(file_key_hex);
  std::string journal_generation = "2";
  std::string journal_creation = "100";
  std::string journal_id = "X'0102030405060709'";
  std::string journal_usn = "480";
  std::string journal_planned = "'ns-plan-1'";

  bool proposed = true;
  std::string proposal_kind = "'rename'";
  std::string proposal_decision = "'accepted'";
  std::string proposal_completion = "'completed'";
  std::string proposal_operation = "'ns-plan-1'";
  std::string proposal_source = quoted(before_placement);
  std::string proposal_destination = quoted(after_placement);

  bool acknowledged = false;
  // State, USN, attempt count and uncertainty of the acknowledgement.
  std::string ack_values = "'acknowledged',500,1,0";

  static std::string document(const core::OperationPayload& payload) {
    return quoted(
        core::json::write(core::StoredOperationPayloadDocument{payload, {}, core::OperationDurability::durable}));
  }

  std::string sql() const {
    const std::string object = x(object_id_hex);
    const std::string plan_payload = plan_document ? *plan_document : document(core::OperationPayload(plan));
    std::string s = pre;
    const std::string id = test::quoted(plan_id);
    s += "INSERT INTO operation_tasks VALUES ('root-a'," + id + ",'plan-ns',1," + source_intent + "," +
         source_family + ",'p4_background'," + source_events + "," + task_affected + "," + task_revision +
         ",'[]'," + plan_payload + "," + test::quoted(plan_key) + ",1),"
         "('root-a','ns-mut-1','plan-ns',1," + child_intent + "," + child_family + "," + child_priority + "," +
         child_events + "," + task_affected + "," + task_revision + ",'[]'," +
         document(core::OperationPayload(handoff)) + ",'idem-ns-mut-1',2);";
    s += "INSERT INTO operation_attempts VALUES ('root-a'," + id + ",0," + first_state + "," + first_lease +
         ",NULL,10,20,0," + first_failure + "," + first_checkpoint + ")," +
         (target_number == "0" ? "" : "('root-a','ns-mut-1',0,'runnable',NULL,NULL,NULL,NULL,0,NULL,0),") +
         "('root-a','ns-mut-1'," + target_number + "," + target_state + "," + target_lease + ",NULL," +
         target_started + "," + target_finished + ",0," + target_failure + "," + target_checkpoint + ");";
    s += "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
         "observed_size,observed_modified_100ns,before_placement,after_placement,suppression_key,"
         "suppression_operation_id,planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest)"
         " VALUES ('root-a','ev-ns'," + object + ",2,'cfapi'," + journal_kind + "," + journal_platform_key + "," +
         journal_generation + "," + journal_creation + "," + journal_id + "," + journal_usn + ",5,0," +
         journal_before + "," + journal_after + "," + journal_suppression_key + "," +
         journal_suppression_operation + "," + journal_planned + "," + journal_status + ",0,2,zeroblob(32));";
    s += "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_parent_item_id,"
         "expected_revision,expected_size,expected_placement,response_state,scan_state,echo_state,"
         "authoritative_echo_revision,created_unix_ms) VALUES ('root-a'," + echo_generation + "," + id + "," +
         x(hex(32, 0x31)) + "," + object + ",2," + echo_kind + "," + echo_item_kind + "," + echo_item_id + "," +
         echo_parent + "," + echo_expected_revision + "," + echo_size + "," + echo_placement + "," + echo_response +
         ",'pending'," + echo_state + "," + echo_revision + ",0);";
    s += "INSERT INTO mutation_echo_handoffs VALUES ('root-a'," + handoff_generation + "," + id + ",'ns-mut-1',0);";
    if (proposed) {
      s += "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,"
           "local_object_id,sequence,proposal_kind,source_placement,destination_placement,decision_state,"
           "completion_state,operation_id,created_unix_ms,deadline_unix_ms) VALUES ('root-a','prop-ns',"
           "zeroblob(32),'ev-ns'," + object + ",2," + proposal_kind + "," + proposal_source + "," +
           proposal_destination + "," + proposal_decision + "," + proposal_completion + "," + proposal_operation +
           ",0,1000);";
    }
    if (acknowledged) {
      s += "INSERT INTO native_echo_acknowledgements VALUES ('root-a'," + id + "," + ack_values + ");";
    }
    return s + post;
  }
};

// A second authority generation of the root, with the same facts as the first
// unless a fill byte says otherwise.
inline std::string second_generation(std::uint8_t account = 1, std::uint8_t environment = 2,
                                     std::uint8_t incarnation = 3, std::uint8_t tag = 0x77,
                                     int provider_version = 1, const std::string& root_dir = root_dir_hex) {
  return "INSERT INTO root_authority_generations VALUES ('root-a',2," + x(hex(32, account)) + "," +
         x(hex(32, environment)) + "," + x(root_dir) + "," + x(hex(32, incarnation)) + "," + x(hex(16, tag)) + "," +
         std::to_string(provider_version) + ",1);";
}

// The service's acknowledgement of the chain's rename: attempt 1 of
// "ns-mut-1" under lease 5, for the echo at sequence 2.
inline core::NamespaceMutationRequest acknowledged_rename_request() {
  core::NamespaceMutationRequest r;
  r.operation_id = "ns-mut-1";
  r.attempt_number = 1;
  r.lease_generation = 5;
  r.client_mutation_id.fill(0x31);
  r.sequence = 2;
  r.request_fingerprint.fill(0x44);
  return r;
}

// A task that has nothing to do with the chain, for rows that must hang from
// an operation.
inline std::string plain_task(const std::string& id, int order) {
  return "INSERT INTO operation_tasks VALUES ('root-a','" + id + "','plan-x',1,'upsert_metadata','metadata',"
         "'p4_background','[]','[]',NULL,'[]','{}','idem-" + id + "'," + std::to_string(order) + ");"
         "INSERT INTO operation_attempts VALUES ('root-a','" + id + "',1,'running',1,NULL,1,NULL,0,NULL,0);";
}

// The local object fixture with a chain written over it on demand.
class NamespaceEchoChainTest : public LocalObjectStoreTest {
 protected:
  // `chain`, then `setup`, written over a fresh seed inside a savepoint,
  // `body` run, and everything rolled back.
  void with_chain(const Chain& chain, const std::string& setup, const std::function<void()>& body) {
    run("SAVEPOINT fresh");
    seed();
    run(chain.sql());
    if (!setup.empty()) run(setup);
    body();
    run("ROLLBACK TO fresh; RELEASE fresh");
  }
  void with_chain(const Chain& chain, const std::function<void()>& body) { with_chain(chain, "", body); }
};

}  // namespace velmora::test
