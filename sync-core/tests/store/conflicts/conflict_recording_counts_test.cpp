#include "store/conflicts/conflict_recording_counts.h"

#include <gtest/gtest.h>

#include <functional>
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

using Conn = core::sql::Connection;
using Outcome = core::sql::Result<std::optional<std::int64_t>>;

Outcome present(core::sql::Result<std::int64_t> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<std::int64_t>(*r);
}

// A number, "none" for nothing, or the word of the library's failure.
std::string shown(const Outcome& outcome) {
  if (!outcome) return std::string(core::sql::word(outcome.error().kind));
  return *outcome ? std::to_string(**outcome) : "none";
}

// item-1 (a file in docs) with its runtime state: `conflict` at pending
// revision 8 and change sequence 1, applied `applied`, on base 2/1/"bf".
std::string item(const std::string& conflict, int applied = 7, const std::string& pending_action = "metadata") {
  return "INSERT INTO sync_tree_items VALUES ('root-a','item-1','folder-1','scope-1','file','a.txt',8,0,0,1,5,'fp');"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
         "pending_revision,platform_identity_generation,local_change_sequence,base_revision,base_content_version,"
         "base_content_fingerprint) VALUES ('root-a','item-1','scope-1'," + std::to_string(applied) +
         ",'active','present','online_only','clean','" + pending_action + "','" + conflict +
         "','unspecified',8,1,1,2,1,'bf');";
}

// A remote-apply checkpoint of `op`'s attempt `attempt` on item-1.
std::string checkpoint(const std::string& op, int attempt, int revision, const std::string& phase,
                       const std::string& disposition = "NULL") {
  return "INSERT INTO remote_apply_checkpoints VALUES ('root-a','" + op + "','idem-" + op + "'," +
         std::to_string(attempt) + ",'item-1'," + std::to_string(revision) + "," + x(token_hex) +
         ",1,'update_online_only','online_only','" + phase + "'," + disposition + ",NULL);";
}

std::string attempt(const std::string& op, int number, const std::string& state) {
  return "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES ('root-a','" + op +
         "'," + std::to_string(number) + ",'" + state + "');";
}

std::string task(const std::string& op, const std::string& intent, const std::string& sources,
                 const std::string& affected) {
  return "INSERT INTO operation_tasks VALUES ('root-a','" + op + "','p',1,'" + intent + "','platform','p2_safety','" +
         sources + "','" + affected + "',8,'[]','{}','idem-" + op + "',0);";
}

// A JSON array of `n` item ids, the last one `last`.
std::string items(int n, const std::string& last) {
  std::string out = "[";
  for (int i = 1; i < n; ++i) out += "\"other-" + std::to_string(i) + "\",";
  return out + "\"" + last + "\"]";
}

// Root "root-a" (Windows, generation 1), scope-1 with its root folder and
// the linked folder docs (folder-1).
class ConflictRecordingCounts : public FreshStoreTest {
 protected:
  void seed() { exec(root_authority_rows() + scope_folder_rows() + linked_folder_rows()); }
};

TEST_F(ConflictRecordingCounts, each_count_answers_its_number) {
  const auto root = as_root("root-a");
  const core::ConflictStateKey at_8{"item-1", 8, 1};
  const core::ConflictStateKey at_other_sequence{"item-1", 8, 2};
  const std::string applying =
      loose(item("applying_remote_original") +
            "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
            "source_events_json,apply_operation_id) VALUES ('family-1','root-a','item-1','scope-1','content',"
            "'applying_remote_original','[]','apply-1');" +
            attempt("apply-1", 1, "running") + checkpoint("apply-1", 1, 8, "cache_committed"));
  const std::string conflict_name =
      "INSERT INTO namespace_reservations VALUES ('root-a','scope-1','folder-1','c.txt','conflict','family-1',NULL,"
      "'C.txt');";
  const std::string selected = R"({"selected_name":"C.txt","collision_key":"c.txt"})";
  const core::ConflictNameSlot under_tree_parent{"scope-1", selected, "item-1", std::nullopt, std::nullopt};
  const core::ConflictNameSlot under_named_parent{"scope-1", selected, "item-1", R"({"parent_item_id":"folder-1"})",
                                                  std::nullopt};
  const core::ConflictNameSlot under_other_identity{"scope-1", selected, "item-1", std::nullopt,
                                                    R"({"parent_identity":"scope-root"})"};
  const std::string committed = loose(item("none", 9) + attempt("apply-1", 1, "succeeded") +
                                      checkpoint("apply-1", 1, 8, "writer_committed"));
  const std::string latest_running = loose(attempt("op-1", 1, "waiting_retry") + attempt("op-1", 2, "running"));
  const std::string registration =
      "INSERT INTO recovery_registrations(root_key,authority_generation,state,registration_generation,marker_token,"
      "marker_version,candidate_ordinal,recovery_area_path,directory_identity) VALUES ('root-a',1,'active',1," +
      blob(32, 9) + ",2,1,'C:/recovery'," + blob(32, 8) + ");";
  const std::string recovery_name =
      "INSERT INTO namespace_reservations VALUES ('root-a','scope-1','folder-1','r.txt','recovery','rec-1',NULL,"
      "'R.txt');";
  const core::RecoveryNameSlot recovery_slot{"scope-1", "folder-1", "r.txt", "rec-1", "R.txt"};
  const std::string change = R"(["remote-change:5"])";
  const auto footprint = [&](Conn& c) {
    return present(core::conflict_footprint_count(c, root, "family-1", 5, "item-1"));
  };

  struct Case {
    const char* name;
    std::string change;
    std::function<Outcome(Conn&)> run;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"in-flight original below the bound", applying,
       [&](Conn& c) { return core::in_flight_original_apply_revision(c, root, "apply-1", 9); }, "8"},
      {"in-flight original at the bound", applying,
       [&](Conn& c) { return core::in_flight_original_apply_revision(c, root, "apply-1", 8); }, "none"},
      {"metadata conflict with a base", loose(item("detected")),
       [&](Conn& c) { return present(core::metadata_pending_conflict_count(c, root, "detected", at_8)); }, "1"},
      {"content conflict", loose(item("detected", 7, "content")),
       [&](Conn& c) { return present(core::metadata_pending_conflict_count(c, root, "detected", at_8)); }, "0"},
      {"conflict on its base", loose(item("detected")),
       [&](Conn& c) { return present(core::conflict_base_state_count(c, root, "detected", at_8, {2, 1, "bf"})); },
       "1"},
      {"conflict on another base", loose(item("detected")),
       [&](Conn& c) { return present(core::conflict_base_state_count(c, root, "detected", at_8, {2, 1, "bx"})); },
       "0"},
      {"conflict name under the tree parent", loose(item("detected")) + conflict_name,
       [&](Conn& c) { return present(core::conflict_reservation_count(c, root, "family-1", under_tree_parent)); },
       "1"},
      {"conflict name under the named parent", loose(item("detected")) + conflict_name,
       [&](Conn& c) { return present(core::conflict_reservation_count(c, root, "family-1", under_named_parent)); },
       "1"},
      {"conflict name under another identity", loose(item("detected")) + conflict_name,
       [&](Conn& c) { return present(core::conflict_reservation_count(c, root, "family-1", under_other_identity)); },
       "0"},
      {"conflict owning a second name",
       loose(item("detected")) + conflict_name +
           "INSERT INTO namespace_reservations VALUES ('root-a','scope-1','folder-1','d.txt','conflict','family-1',"
           "NULL,'D.txt');",
       [&](Conn& c) { return present(core::conflict_reservation_count(c, root, "family-1", under_tree_parent)); },
       "0"},
      {"applying the original", applying,
       [&](Conn& c) { return present(core::applying_original_checkpoint_count(c, root, "apply-1", at_8)); }, "1"},
      {"applying the original at another sequence", applying,
       [&](Conn& c) {
         return present(core::applying_original_checkpoint_count(c, root, "apply-1", at_other_sequence));
       },
       "0"},
      {"original committed, applied past it", committed,
       [&](Conn& c) { return present(core::committed_original_apply_count(c, root, "item-1", "apply-1", 8)); }, "1"},
      {"original committed at another revision", committed,
       [&](Conn& c) { return present(core::committed_original_apply_count(c, root, "item-1", "apply-1", 9)); }, "0"},
      {"unstarted attempt", loose(attempt("op-1", 0, "pending")),
       [&](Conn& c) { return present(core::unstarted_latest_attempt_count(c, root, "op-1")); }, "1"},
      {"unstarted attempt after an earlier checkpoint",
       loose(attempt("op-1", 1, "waiting_retry") + checkpoint("op-1", 1, 8, "running_lease") +
             attempt("op-1", 2, "runnable")),
       [&](Conn& c) { return present(core::unstarted_latest_attempt_count(c, root, "op-1")); }, "0"},
      {"in-flight checkpoint of the latest attempt", latest_running + loose(checkpoint("op-1", 2, 8, "effect_started")),
       [&](Conn& c) { return present(core::in_flight_apply_checkpoint_count(c, root, "op-1", "item-1", 8)); }, "1"},
      {"in-flight checkpoint of an earlier attempt", latest_running + loose(checkpoint("op-1", 1, 8, "effect_started")),
       [&](Conn& c) { return present(core::in_flight_apply_checkpoint_count(c, root, "op-1", "item-1", 8)); }, "0"},
      {"committed checkpoint of the latest attempt",
       loose(attempt("op-1", 1, "succeeded") + checkpoint("op-1", 1, 8, "writer_committed")),
       [&](Conn& c) { return present(core::committed_apply_checkpoint_count(c, root, "op-1", "item-1", 8)); }, "1"},
      {"committed checkpoint given a disposition",
       loose(attempt("op-1", 1, "succeeded") + checkpoint("op-1", 1, 8, "writer_committed", "'blocked_mismatch'")),
       [&](Conn& c) { return present(core::committed_apply_checkpoint_count(c, root, "op-1", "item-1", 8)); }, "0"},
      {"detected conflict", loose(item("detected")),
       [&](Conn& c) { return present(core::detected_conflict_state_count(c, root, at_8)); }, "1"},
      {"detected conflict at another sequence", loose(item("detected")),
       [&](Conn& c) { return present(core::detected_conflict_state_count(c, root, at_other_sequence)); }, "0"},
      {"no footprint", loose(item("detected")), footprint, "0"},
      {"task from the change", loose(task("t-1", "upsert_metadata", change, R"(["item-1"])")), footprint, "1"},
      {"task from the change naming the item 65th",
       loose(task("t-1", "upsert_metadata", change, items(65, "item-1"))), footprint, "1"},
      {"task from the change with 65 other items", loose(task("t-1", "upsert_metadata", change, items(65, "x"))),
       footprint, "1"},
      {"task from the change with 64 other items", loose(task("t-1", "upsert_metadata", change, items(64, "x"))),
       footprint, "0"},
      {"task from the change without an affected list", loose(task("t-1", "upsert_metadata", change, R"("x")")),
       footprint, "1"},
      {"placement task with its attempt, whatever its sources",
       loose(task("t-1", "apply_remote_placement", "[]", R"(["item-1"])") + attempt("t-1", 0, "pending")), footprint,
       "2"},
      {"plan task from the change",
       loose("INSERT INTO tasks(root_key,task_id,causes,affected,preconditions,intent,idempotency_key) VALUES "
             "('root-a','pt-1','[\"remote-change:5\"]','[\"item-1\"]','[]','rename','k-1');"),
       footprint, "1"},
      {"checkpoint and generation of the conflict",
       loose(checkpoint("op-9", 1, 8, "running_lease") +
             "INSERT INTO conflict_generations(root_key,conflict_id,item_id,generation,frozen_local_sequence,"
             "generation_state,planned_local_object_identity,active_operation_revision) VALUES ('root-a','family-1',"
             "'item-1',1,1,'detected'," + blob(37, 0) + ",5);"),
       footprint, "2"},
      {"live scope root folder", "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','scope-root');",
       [&](Conn& c) { return present(core::live_scope_root_folder_exists(c, root, "scope-1", "scope-root")); }, "1"},
      {"tombstoned scope root folder",
       "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','scope-root');"
       "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='scope-root';",
       [&](Conn& c) { return present(core::live_scope_root_folder_exists(c, root, "scope-1", "scope-root")); }, "0"},
      {"recovery registration and name", registration + recovery_name,
       [&](Conn& c) { return present(core::recovery_root_and_reservation_count(c, root, recovery_slot)); }, "2"},
      {"recovery name on a root without a Windows registration",
       registration + recovery_name + "DELETE FROM sync_root_platforms;",
       [&](Conn& c) { return present(core::recovery_root_and_reservation_count(c, root, recovery_slot)); }, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    seed();
    exec(c.change);
    const std::string before = tables();
    EXPECT_EQ(shown(c.run(conn())), c.expected);
    EXPECT_EQ(tables(), before);
  }
}

TEST_F(ConflictRecordingCounts, a_placement_that_is_not_json_fails_the_statement) {
  seed();
  exec(loose(item("detected")) +
       "INSERT INTO namespace_reservations VALUES ('root-a','scope-1','folder-1','c.txt','conflict','family-1',NULL,"
       "'C.txt');");
  const core::ConflictNameSlot slot{"scope-1", "not json", "item-1", std::nullopt, std::nullopt};
  auto answer = core::conflict_reservation_count(conn(), as_root("root-a"), "family-1", slot);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, core::sql::DatabaseErrorKind::sqlite_failure);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
