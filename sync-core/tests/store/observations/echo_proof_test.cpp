#include "store/observations/echo_proof.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/json/codec.h"
#include "store/local_objects/remote_remove_retirement.h"
#include "store/observations/namespace_echo_chain.h"
#include "model/operation/payload.h"
#include "store/operation_store/journal_insert.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

struct Flags {
  bool target_succeeded;
  bool pending;
};
constexpr Flags all_flags[] = {{true, false}, {false, false}, {true, true}, {false, true}};

std::string describe(Flags f) {
  return std::string(f.target_succeeded ? "succeeded target" : "in-progress target") +
         (f.pending ? ", in flight" : ", settled");
}

class EchoProofTest : public NamespaceEchoChainTest {
 protected:
  // The predicate's value for the chain's echo, as text with its SQL type so
  // that a NULL can never pass for 0.
  std::string proof(Flags f, const std::string& alias = "echo") {
    return text("SELECT typeof(p)||':'||p FROM (SELECT " +
                core::echo_proof_predicate_sql(alias, f.target_succeeded, f.pending) +
                " AS p FROM mutation_echo_expectations AS " + alias + " WHERE " + alias + ".root_key='root-a' AND " +
                alias + ".operation_id='ns-plan-1')");
  }

  std::int64_t count(const std::string& sql) {
    auto r = conn().query_i64(sql, {}, core::sql::Caching::uncached);
    EXPECT_TRUE(r.has_value()) << sql;
    return r ? *r : -1;
  }
};

TEST_F(EchoProofTest, each_flag_combination_proves_only_the_chain_built_for_it) {
  for (const Flags built : all_flags) {
    SCOPED_TRACE("built for " + describe(built));
    with_chain(Chain(built.target_succeeded, built.pending), [&] {
      for (const Flags asked : all_flags) {
        SCOPED_TRACE("asked for " + describe(asked));
        const bool same = asked.target_succeeded == built.target_succeeded && asked.pending == built.pending;
        EXPECT_EQ(proof(asked), same ? "integer:1" : "integer:0");
      }
    });
  }
}

TEST_F(EchoProofTest, a_move_is_proven_like_a_rename) {
  for (const Flags f : all_flags) {
    SCOPED_TRACE(describe(f));
    Chain chain(f.target_succeeded, f.pending);
    chain.as_move();
    with_chain(chain, [&] { EXPECT_EQ(proof(f), "integer:1"); });
  }
}

TEST_F(EchoProofTest, an_in_progress_target_may_be_running_blocked_or_waiting_to_retry) {
  struct Case {
    const char* state;
    const char* failure;
    bool proven;
  };
  const std::vector<Case> cases = {
      {"'running'", "NULL", true},
      {"'blocked'", "'reconcile_mutation'", true},
      {"'waiting_retry'", "'retryable'", true},
      {"'waiting_retry'", "'offline'", true},
      {"'running'", "'retryable'", false},
      {"'blocked'", "'quota'", false},
      {"'blocked'", "NULL", false},
      {"'waiting_retry'", "'permission'", false},
      {"'waiting_retry'", "NULL", false},
      {"'runnable'", "NULL", false},
      {"'cancelled'", "'local_mutation_superseded'", false},
      {"'terminal_failed'", "'permission'", false},
      {"'succeeded'", "NULL", false},
  };
  for (const Flags f : {Flags{false, false}, Flags{false, true}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(describe(f) + ": " + c.state + "/" + c.failure);
      Chain chain(f.target_succeeded, f.pending);
      chain.target_state = c.state;
      chain.target_failure = c.failure;
      with_chain(chain, [&] { EXPECT_EQ(proof(f), c.proven ? "integer:1" : "integer:0"); });
    }
  }
}

TEST_F(EchoProofTest, every_broken_link_of_the_chain_makes_it_unproven) {
  enum class Applies { always, settled, pending };
  struct Case {
    const char* name;
    std::function<void(Chain&)> change;
    Applies applies = Applies::always;
  };
  const std::string object = x(object_id_hex);
  const std::vector<Case> cases = {
      // The echo.
      {"echo answered", [](Chain& c) { c.echo_response = "'responded'"; }},
      {"echo rejected", [](Chain& c) { c.echo_response = "'rejected'"; }},
      {"echo conflicted", [](Chain& c) { c.echo_state = "'conflicted'"; }},
      {"echo of a delete", [](Chain& c) { c.echo_kind = "'delete'"; }},
      {"echo revision at the expected one", [](Chain& c) { c.echo_revision = "7"; }, Applies::settled},
      {"echo revision below the expected one", [](Chain& c) { c.echo_revision = "6"; }, Applies::settled},
      // The CASE must turn the NULL comparison into a plain 0.
      {"echoed without a revision", [](Chain& c) { c.echo_revision = "NULL"; }, Applies::settled},
      {"in flight with a revision", [](Chain& c) { c.echo_revision = "9"; }, Applies::pending},
      {"echo of a folder", [](Chain& c) { c.echo_item_kind = "'folder'"; }},
      {"echo of another item", [](Chain& c) { c.echo_item_id = "'folder-1'"; }},
      // The source plan.
      {"source of another intent", [](Chain& c) { c.source_intent = "'upsert_metadata'"; }},
      {"source of another family", [](Chain& c) { c.source_family = "'mutation'"; }},
      {"source with two events", [](Chain& c) { c.source_events = c.child_events = "'[\"ev-ns\",\"ev-other\"]'"; }},
      {"source naming another event", [](Chain& c) { c.source_events = c.child_events = "'[\"ev-other\"]'"; }},
      {"source events not an array", [](Chain& c) { c.source_events = c.child_events = "'\"ev-ns\"'"; }},
      {"source events not JSON", [](Chain& c) { c.source_events = c.child_events = "'[ev-ns'"; }},
      {"plan of a content update", [](Chain& c) { c.plan.draft_intent = core::LocalMutationKind::update_content; }},
      {"plan of a folder", [](Chain& c) { c.plan.object_kind = core::ItemKind::folder; }},
      {"plan on an unlinked lane", [](Chain& c) { c.plan.lane = core::UnlinkedLane{c.plan.local_object_id}; }},
      {"plan linked to another item", [](Chain& c) { c.plan.lane = core::LinkedLane{"folder-1"}; }},
      {"plan starting earlier", [](Chain& c) { c.plan.first_sequence = 1; }},
      {"plan ending later", [](Chain& c) { c.plan.terminal_sequence = 3; }},
      {"plan at another identity generation", [](Chain& c) { c.plan.identity_generation = 3; }},
      {"plan without an authority generation", [](Chain& c) { c.plan.source_authority_generation.reset(); }},
      {"plan at another authority generation", [](Chain& c) { c.plan.source_authority_generation = 2; }},
      {"plan sequence stored as text",
       [](Chain& c) {
         c.plan_document = quoted(replaced(core::json::write(core::StoredOperationPayloadDocument{
                                               core::OperationPayload(c.plan), {}, core::OperationDurability::durable}),
                                           "\"first_sequence\":2", "\"first_sequence\":\"2\""));
       }},
      {"plan payload not JSON", [](Chain& c) { c.plan_document = "'{\"payload\":'"; }},
      // The hand-off and its mutation.
      {"hand-off at another authority generation",
       [](Chain& c) {
         c.pre = second_generation();
         c.handoff_generation = "2";
       }},
      {"mutation of the other namespace kind", [](Chain& c) { c.child_intent = "'move_remote_item'"; }},
      {"mutation is an upload", [](Chain& c) { c.child_intent = "'upload_content'"; }},
      {"mutation of another family", [](Chain& c) { c.child_family = "'metadata'"; }},
      {"mutation in another lane", [](Chain& c) { c.child_priority = "'p2_safety'"; }},
      {"mutation with other events", [](Chain& c) { c.child_events = "'[\"ev-other\"]'"; }},
      {"mutation payload names another source", [](Chain& c) { c.handoff.source_operation_id = "ns-plan-2"; }},
      // The plan's own attempt.
      {"plan attempt not succeeded", [](Chain& c) { c.first_state = "'running'"; }},
      {"plan attempt with a failure", [](Chain& c) { c.first_failure = "'retryable'"; }},
      {"plan attempt leased", [](Chain& c) { c.first_lease = "1"; }},
      {"plan attempt checkpointed", [](Chain& c) { c.first_checkpoint = "1"; }},
      // The mutation's target attempt and its siblings.
      {"target is attempt 0", [](Chain& c) { c.target_number = "0"; }},
      {"target not leased", [](Chain& c) { c.target_lease = "NULL"; }},
      {"target lease generation 0", [](Chain& c) { c.target_lease = "0"; }},
      {"target never started", [](Chain& c) { c.target_started = "NULL"; }},
      {"target checkpointed", [](Chain& c) { c.target_checkpoint = "1"; }},
      {"succeeded target without a finish time", [](Chain& c) { c.target_finished = "NULL"; }},
      {"succeeded target with a failure", [](Chain& c) { c.target_failure = "'retryable'"; }},
      {"a newer attempt not yet leased",
       [](Chain& c) {
         c.post = "INSERT INTO operation_attempts VALUES ('root-a','ns-mut-1',2,'runnable',NULL,NULL,NULL,NULL,0,NULL,"
                  "0);";
       }},
      {"an older attempt still running",
       [](Chain& c) {
         c.target_number = "2";
         c.post = "INSERT INTO operation_attempts VALUES ('root-a','ns-mut-1',1,'running',4,NULL,900,NULL,0,NULL,0);";
       }},
      {"an older attempt blocked",
       [](Chain& c) {
         c.target_number = "2";
         c.post = "INSERT INTO operation_attempts VALUES ('root-a','ns-mut-1',1,'blocked',4,NULL,900,950,0,"
                  "'reconcile_mutation',0);";
       }},
      {"an older attempt checkpointed",
       [](Chain& c) {
         c.target_number = "2";
         c.post = "INSERT INTO operation_attempts VALUES ('root-a','ns-mut-1',1,'cancelled',4,NULL,900,950,0,"
                  "'local_mutation_superseded',3);";
       }},
      // The journal event.
      {"event is a move", [](Chain& c) { c.journal_kind = "'moved'"; }},
      {"event is a content change", [](Chain& c) { c.journal_kind = "'content_modified'"; }},
      {"event still pending", [](Chain& c) { c.journal_status = "'pending'"; }},
      {"event settled while in flight", [](Chain& c) { c.journal_status = "'settled'"; }, Applies::pending},
      {"event only planned once settled", [](Chain& c) { c.journal_status = "'planned'"; }, Applies::settled},
      {"event blocked", [](Chain& c) { c.journal_status = "'blocked'"; }},
      {"event suppressed by key", [](Chain& c) { c.journal_suppression_key = x(hex(32, 0x44)); }},
      {"event suppressed by an operation",
       [](Chain& c) {
         c.pre = plain_task("other-op", 9);
         c.journal_suppression_operation = "'other-op'";
       }},
      // The proposal then no longer starts where the event did either.
      {"event without a before placement", [](Chain& c) { c.journal_before = "NULL"; }},
      {"event landing elsewhere",
       [](Chain& c) {
         c.journal_after = c.proposal_destination =
             quoted(placement_json("c.txt", "c.txt", "root_anchor", root_dir_hex));
       }},
      {"event of another platform key",
       [](Chain& c) { c.journal_platform_key = x(key_hex(core::PlatformKeyKind::file, 0x4c)); }},
      {"event of another generation",
       [](Chain& c) {
         c.journal_generation = "1";
         c.plan.identity_generation = 1;
       }},
      {"event of another creation", [](Chain& c) { c.journal_creation = "101"; }},
      {"event of another journal", [](Chain& c) { c.journal_id = "X'0102030405060700'"; }},
      {"event without a journal", [](Chain& c) { c.journal_id = c.journal_usn = "NULL"; }},
      {"event at USN 0", [](Chain& c) { c.journal_usn = "0"; }},
      // The proposal.
      {"no proposal", [](Chain& c) { c.proposed = false; }},
      {"proposal of a move", [](Chain& c) { c.proposal_kind = "'move'"; }},
      {"proposal decision pending", [](Chain& c) { c.proposal_decision = "'pending'"; }},
      {"proposal rejected", [](Chain& c) { c.proposal_decision = "'rejected'"; }},
      {"proposal completion pending", [](Chain& c) { c.proposal_completion = "'pending'"; }},
      {"proposal cancelled", [](Chain& c) { c.proposal_completion = "'cancelled'"; }},
      {"proposal without an operation", [](Chain& c) { c.proposal_operation = "NULL"; }},
      {"proposal of another operation",
       [](Chain& c) {
         c.pre = plain_task("other-op", 9);
         c.proposal_operation = "'other-op'";
       }},
      {"proposal from elsewhere",
       [](Chain& c) { c.proposal_source = quoted(placement_json("d.txt", "d.txt", "root_anchor", root_dir_hex)); }},
      {"proposal to elsewhere",
       [](Chain& c) {
         c.proposal_destination = quoted(placement_json("d.txt", "d.txt", "root_anchor", root_dir_hex));
       }},
      // The acknowledgement.
      {"settled echo not acknowledged", [](Chain& c) { c.acknowledged = false; }, Applies::settled},
      {"in-flight echo already acknowledged", [](Chain& c) { c.acknowledged = true; }, Applies::pending},
      // Traces of another path.
      {"receipt of the plan",
       [](Chain& c) {
         c.post = "INSERT INTO mutation_receipts VALUES ('root-a','ns-plan-1','cm-1','fp','reconciled',NULL,NULL,NULL,"
                  "NULL,NULL);";
       }},
      {"receipt of the mutation",
       [](Chain& c) {
         c.post = "INSERT INTO mutation_receipts VALUES ('root-a','ns-mut-1','cm-1','fp','reconciled',NULL,NULL,NULL,"
                  "NULL,NULL);";
       }},
      {"transfer checkpoint of the mutation",
       [](Chain& c) {
         c.post = "INSERT INTO transfer_checkpoints VALUES ('root-a','ns-mut-1','upload',0,0,10,10,NULL,NULL,1);";
       }},
      {"namespace undo of the plan",
       [](Chain& c) {
         c.post = plain_task("namespace-undo:ns-plan-1", 9) +
                  "INSERT INTO remote_apply_checkpoints VALUES ('root-a','namespace-undo:ns-plan-1',"
                  "'idem-namespace-undo:ns-plan-1',1,'item-1',8," + x(token_hex) +
                  ",3,'relocate_same_link','online_only','running_lease',NULL,NULL);";
       }},
  };

  for (const Flags f : all_flags) {
    for (const auto& c : cases) {
      if ((c.applies == Applies::settled && f.pending) || (c.applies == Applies::pending && !f.pending)) continue;
      // The succeeded-only cases of the target say nothing about an
      // in-progress one, and the reverse.
      const std::string name = c.name;
      if (!f.target_succeeded && name.starts_with("succeeded target")) continue;
      SCOPED_TRACE(describe(f) + ": " + name);
      Chain chain(f.target_succeeded, f.pending);
      c.change(chain);
      with_chain(chain, [&] { EXPECT_EQ(proof(f), "integer:0"); });
    }
  }
}

TEST_F(EchoProofTest, a_malformed_payload_is_unproven_even_under_not) {
  Chain chain(true, false);
  chain.plan_document = "'not json'";
  with_chain(chain, [&] {
    // A NULL under NOT would count the echo as unproven and proven at once.
    EXPECT_EQ(count("SELECT count(*) FROM mutation_echo_expectations AS echo WHERE NOT " +
                    core::echo_proof_predicate_sql("echo", true, false)),
              1);
  });
  Chain unrevised(true, false);
  unrevised.echo_revision = "NULL";
  with_chain(unrevised, [&] {
    EXPECT_EQ(count("SELECT count(*) FROM mutation_echo_expectations AS echo WHERE NOT " +
                    core::echo_proof_predicate_sql("echo", true, false)),
              1);
  });
}

TEST_F(EchoProofTest, two_proofs_under_different_aliases_share_one_statement) {
  with_chain(Chain(true, false), [&] {
    EXPECT_EQ(proof({true, false}, "namespace_echo"), "integer:1");
    // The second proof sits inside a subquery of the first's scope; its own
    // inner names must not capture the outer alias.
    EXPECT_EQ(count("SELECT " + core::echo_proof_predicate_sql("echo", true, false) +
                   " AND EXISTS(SELECT 1 FROM mutation_echo_expectations AS namespace_echo"
                   " WHERE namespace_echo.root_key=echo.root_key AND namespace_echo.operation_id=echo.operation_id"
                   " AND " + core::echo_proof_predicate_sql("namespace_echo", true, false) +
                   ") FROM mutation_echo_expectations AS echo"),
              1);
  });
}

TEST_F(EchoProofTest, the_text_is_parenthesised_and_the_same_for_the_same_arguments) {
  const std::string a = core::echo_proof_predicate_sql("echo", true, false);
  EXPECT_EQ(a.front(), '(');
  EXPECT_EQ(a.back(), ')');
  // Callers cache the composed statements by text.
  EXPECT_EQ(a, core::echo_proof_predicate_sql("echo", true, false));
  EXPECT_NE(a, core::echo_proof_predicate_sql("echo", false, false));
  EXPECT_NE(a, core::echo_proof_predicate_sql("echo", true, true));
}

// The remote removal of item-1 while the system's own rename of it is still
// on its way back: the in-flight journal entry and the unanswered echo belong
// to that rename and no longer hold the retirement up.
class EchoProvenRetirementTest : public EchoProofTest {
 protected:
  std::expected<void, core::StoreError> retire() {
    run("SAVEPOINT op");
    auto r = core::retire_item_local_object_after_remove(store(), as_root("root-a"), removal_context());
    run(r ? "RELEASE op" : "ROLLBACK TO op; RELEASE op");
    return r;
  }
};

TEST_F(EchoProvenRetirementTest, the_systems_own_rename_in_flight_does_not_block_the_removal) {
  for (const char* target : {"'running'", "'blocked'"}) {
    SCOPED_TRACE(target);
    Chain chain(false, true);
    chain.target_state = target;
    if (std::string(target) == "'blocked'") chain.target_failure = "'reconcile_mutation'";
    with_chain(chain, [&] {
      ASSERT_EQ(proof({false, true}), "integer:1");
      auto r = retire();
      ASSERT_TRUE(r.has_value()) << r.error().describe();
      EXPECT_EQ(lifecycle(), "replaced");
    });
  }
}

TEST_F(EchoProvenRetirementTest, an_unproven_rename_in_flight_still_blocks_the_removal) {
  struct Case {
    const char* name;
    std::function<void(Chain&)> change;
  };
  const std::vector<Case> cases = {
      {"mutation already succeeded", [](Chain& c) { c.target_state = "'succeeded'"; c.target_finished = "2000"; }},
      {"mutation left a receipt",
       [](Chain& c) {
         c.post = "INSERT INTO mutation_receipts VALUES ('root-a','ns-mut-1','cm-1','fp','pending',NULL,NULL,NULL,"
                  "NULL,NULL);";
       }},
      {"event of an older identity", [](Chain& c) { c.journal_creation = "99"; }},
      {"plan of another item", [](Chain& c) { c.plan.lane = core::LinkedLane{"folder-1"}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain(false, true);
    c.change(chain);
    with_chain(chain, [&] {
      const std::string before = snapshot();
      auto r = retire();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().category, core::StoreErrorCategory::invalid_input) << r.error().describe();
      EXPECT_EQ(snapshot(), before);
    });
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
