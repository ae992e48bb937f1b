#include "store/echo/handoff_lookups.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"
#include "support/filled_identity.h"
#include "support/fresh_store.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using S = core::StateStore;
using Lookup = std::function<std::expected<bool, core::StoreError>(S&)>;

// Rows whose other columns no lookup reads go in without their checks.
std::string loose(const std::string& sql) {
  return "PRAGMA foreign_keys=OFF;PRAGMA ignore_check_constraints=ON;" + sql +
         "PRAGMA ignore_check_constraints=OFF;PRAGMA foreign_keys=ON;";
}

std::string attempt(const std::string& op, int number, const std::string& state, const std::string& lease,
                    const std::string& started, const std::string& finished, const std::string& category = "NULL") {
  return "INSERT INTO operation_attempts VALUES ('root-a','" + op + "'," + std::to_string(number) + ",'" + state +
         "'," + lease + ",NULL," + started + "," + finished + ",0," + category + ",0);";
}

// The journal entry of the file object 0x0a at `sequence`.
std::string event(const std::string& id, int sequence, const std::string& planned, const std::string& status) {
  return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,"
         "observed_modified_100ns,planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest) "
         "VALUES ('root-a','" + id + "'," + x(object_id_hex) + "," + std::to_string(sequence) +
         ",'watcher_scan','renamed'," + x(file_key_hex) + ",1,100,5,0," + planned + ",'" + status + "',0," +
         std::to_string(sequence) + ",zeroblob(32));";
}

// How the hand-off of src-1 (a metadata plan renaming item-1, object 0x0a,
// at sequence 1) to mut-1 stands.
struct Handoff {
  std::string echo = "'responded','observed','echoed',5";  // response, scan, echo state, revision
  bool content_followup = false;
  std::string journal_status = "settled";
  std::string attempts;  // of src-1 and mut-1
  std::string extra;
};

std::string handoff_rows(const Handoff& h) {
  return loose(
      "INSERT INTO operation_tasks VALUES ('root-a','src-1','p',1,'reconcile_local_observation','metadata',"
      "'p4_background','[]','[]',NULL,'[]','{\"payload\":{\"LocalMutationPlanV1\":{\"content_followup\":" +
      std::string(h.content_followup ? "true" : "false") + "}}}','idem-src',1);"
      "INSERT INTO operation_tasks VALUES ('root-a','mut-1','p',1,'rename_remote_item','mutation',"
      "'p3_user_mutation','[]','[\"item-1\"]',4,'[]','{\"payload\":{\"MutationEchoHandoffV1\":"
      "{\"source_operation_id\":\"src-1\"}}}','idem-mut',2);"
      "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'src-1','mut-1',0);"
      "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
      "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
      "response_state,scan_state,echo_state,authoritative_echo_revision,created_unix_ms) VALUES ('root-a',1,'src-1'," +
      x(hex(32, 0xe5)) + "," + x(object_id_hex) + ",1,'rename','file','item-1',4," + h.echo + ",0);" +
      event("ev-1", 1, "'src-1'", h.journal_status) + h.attempts + h.extra);
}

class HandoffLookups : public FreshStoreTest {
 protected:
  void seed() { exec(root_authority_rows()); }
};

TEST_F(HandoffLookups, each_lookup_answers_its_exact_question) {
  const auto root = as_root("root-a");
  const std::string client = hex(32, 0xe5);
  const std::string source_settled = attempt("src-1", 0, "succeeded", "NULL", "NULL", "0");
  const std::string succeeded = source_settled + attempt("mut-1", 1, "failed", "3", "10", "20") +
                                attempt("mut-1", 2, "succeeded", "4", "30", "40");
  Handoff echoed;
  echoed.attempts = succeeded;
  Handoff latest_failed = echoed;
  latest_failed.attempts = source_settled + attempt("mut-1", 1, "succeeded", "3", "10", "20") +
                           attempt("mut-1", 2, "failed", "4", "30", "40");
  Handoff echo_pending = echoed;
  echo_pending.echo = "'pending','pending','pending',NULL";

  // Overtaken before anything ran.
  Handoff superseded;
  superseded.echo = "'pending','pending','pending',NULL";
  superseded.journal_status = "planned";
  superseded.attempts =
      source_settled + attempt("mut-1", 0, "cancelled", "NULL", "NULL", "NULL", "'local_mutation_superseded'");
  Handoff superseded_with_receipt = superseded;
  superseded_with_receipt.extra =
      "INSERT INTO mutation_receipts(root_key,operation_id,client_mutation_id,request_fingerprint,state) VALUES "
      "('root-a','mut-1','" + client + "','rf','sent');";

  // A later observation at sequence 2, or the plan's own settled with a
  // content follow-up.
  Handoff later_change = echoed;
  later_change.extra = event("ev-2", 2, "NULL", "pending");
  Handoff followup = echoed;
  followup.content_followup = true;
  const core::SettledNamespaceHandoff at_later{"src-1", "mut-1", 5, filled<core::LocalObjectId>(0x0a),
                                               "item-1", 2};
  core::SettledNamespaceHandoff at_own = at_later;
  at_own.observation_sequence = 1;
  core::SettledNamespaceHandoff at_other_revision = at_later;
  at_other_revision.authoritative_echo_revision = 6;
  const auto settled = [&](const core::SettledNamespaceHandoff& h) {
    return [&](S& s) { return core::namespace_handoff_settled_for_followup(s, root, h); };
  };

  const core::SucceededHandoffAttempt attempt_2{client, 1, 2, 4, "rf"};
  core::SucceededHandoffAttempt earlier_attempt = attempt_2;
  earlier_attempt.attempt_number = 1;
  earlier_attempt.lease_generation = 3;
  const auto succeeded_and_echoed = [&](const core::SucceededHandoffAttempt& a) {
    return [&](S& s) { return core::handoff_mutation_succeeded_and_echoed(s, root, "mut-1", a); };
  };
  const std::string receipt_of = "INSERT INTO mutation_receipts(root_key,operation_id,client_mutation_id,"
                                 "request_fingerprint,state,authoritative_echo_revision) VALUES ('root-a','mut-1','" +
                                 client + "',";
  Handoff reconciled = echoed;
  reconciled.extra = receipt_of + "'rf','reconciled',5);";
  Handoff reconciled_elsewhere = echoed;
  reconciled_elsewhere.extra = receipt_of + "'rf-2','reconciled',5);";

  // The echo conflicted at 5 after the receipt was acknowledged.
  Handoff conflicted;
  conflicted.echo = "'responded','observed','conflicted',5";
  conflicted.journal_status = "blocked";
  conflicted.attempts = source_settled + attempt("mut-1", 1, "blocked", "3", "10", "20", "'reconcile_mutation'");
  conflicted.extra = receipt_of + "'rf','acknowledged',NULL);";
  Handoff conflicted_not_blocked = conflicted;
  conflicted_not_blocked.journal_status = "settled";

  struct Case {
    const char* name;
    std::string change;
    Lookup lookup;
    bool expected;
  };
  const auto source_echoed = [&](S& s) { return core::handoff_source_echoed_and_target_succeeded(s, root, "mut-1"); };
  const auto overtaken = [&](std::int64_t generation) {
    return [&, generation](S& s) {
      return core::handoff_superseded_before_start(s, root, "src-1", "mut-1", generation);
    };
  };
  const auto blocked_at = [&](std::int64_t attempt_number, std::int64_t revision) {
    return [&, attempt_number, revision](S& s) {
      return core::handoff_echo_conflicted_and_blocked(s, root, "mut-1", attempt_number, revision);
    };
  };
  const std::vector<Case> cases = {
      {"echoed and the latest attempt succeeded", handoff_rows(echoed), source_echoed, true},
      {"echoed but the latest attempt failed", handoff_rows(latest_failed), source_echoed, false},
      {"succeeded but not echoed", handoff_rows(echo_pending), source_echoed, false},
      {"overtaken before it started", handoff_rows(superseded), overtaken(1), true},
      {"overtaken in another generation", handoff_rows(superseded), overtaken(2), false},
      {"overtaken after a receipt", handoff_rows(superseded_with_receipt), overtaken(1), false},
      {"settled, with a later change", handoff_rows(later_change), settled(at_later), true},
      {"settled, at another revision", handoff_rows(later_change), settled(at_other_revision), false},
      {"settled by the plan with a content follow-up", handoff_rows(followup), settled(at_own), true},
      {"settled by the plan without a follow-up", handoff_rows(echoed), settled(at_own), false},
      {"succeeded and echoed without a receipt", handoff_rows(echoed), succeeded_and_echoed(attempt_2), true},
      {"succeeded and echoed with its receipt", handoff_rows(reconciled), succeeded_and_echoed(attempt_2), true},
      {"receipt of another request", handoff_rows(reconciled_elsewhere), succeeded_and_echoed(attempt_2), false},
      {"an attempt that is not the latest", handoff_rows(echoed), succeeded_and_echoed(earlier_attempt), false},
      {"conflicted and blocked", handoff_rows(conflicted), blocked_at(1, 5), true},
      {"conflicted at another revision", handoff_rows(conflicted), blocked_at(1, 6), false},
      {"conflicted while the observation settled", handoff_rows(conflicted_not_blocked), blocked_at(1, 5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    seed();
    exec(c.change);
    const std::string before = tables();
    auto answer = c.lookup(store());
    ASSERT_TRUE(answer.has_value()) << answer.error().describe();
    EXPECT_EQ(*answer, c.expected);
    EXPECT_EQ(tables(), before);
  }
}

TEST_F(HandoffLookups, a_failing_read_is_a_load_failure) {
  seed();
  exec("DROP TABLE mutation_echo_handoffs;");
  auto answer = core::handoff_source_echoed_and_target_succeeded(store(), as_root("root-a"), "mut-1");
  ASSERT_FALSE(answer.has_value());
  ASSERT_TRUE(answer.error().is_database());
  EXPECT_EQ(answer.error().database.operation, core::StoreOperation::load);
  EXPECT_EQ(answer.error().database.kind, core::StoreErrorKind::sqlite);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
