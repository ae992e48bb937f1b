// The continuity proofs of a replaced file and its successor, over one seeded
// save: the dirty, linked file "doc.txt" (object 0x11) was renamed away to
// "~doc.tmp" inside its folder by an accepted, completed proposal, and a new
// file (object 0x22) took its place. Each case changes one thing about that
// save and names the answer.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/local_objects/replacement_continuity.h"
#include "store/remote_tree/renamed_replacement_base.h"
#include "support/bind_obligation_rows.h"
#include "support/checked_keys.h"
#include "support/filled_identity.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/schema_db.h"
#include "support/statement_shapes.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;
namespace q = replacement_continuity_sql;

// One INSERT statement, ready to be joined with others.
std::string statement(const std::string& table, const Cols& base, const Cols& changes = {}) {
  return insert(table, base, changes) + ";";
}

const std::string doc = placement("doc.txt");
const std::string tmp = placement("~doc.tmp");
std::string unquoted(const std::string& literal) { return literal.substr(1, literal.size() - 2); }

const Cols old_object = {
    {"root_key", "'r'"}, {"local_object_id", blob(32, 0x11)}, {"platform_key", blob(32, 0xaa)},
    {"platform_identity_generation", "1"}, {"creation_evidence", "5"}, {"journal_id", blob(8, 0x01)},
    {"observed_usn", "100"}, {"kind", "'file'"}, {"lifecycle", "'replaced'"}, {"dirty_state", "'dirty'"},
    {"linked_item_id", "'item-1'"}, {"linked_scope_id", "'scope-1'"}, {"current_placement", doc},
    {"current_size", "10"}, {"current_modified_100ns", "1000"}, {"local_change_sequence", "40"},
    {"base_remote_revision", "7"}, {"base_content_size", "10"}, {"base_fingerprint", "'" + hex(16, 0xf0) + "'"},
    {"base_content_version", "2"}, {"last_event_id", "'e-term'"}, {"last_event_unix_ms", "0"},
    {"last_order", "1"},
};
const Cols successor_changes = {
    {"local_object_id", blob(32, 0x22)}, {"platform_key", blob(32, 0xbb)}, {"creation_evidence", "6"},
    {"observed_usn", "150"}, {"lifecycle", "'present'"}, {"current_size", "12"},
    {"current_modified_100ns", "2000"}, {"local_change_sequence", "41"}, {"last_event_id", "'e-init'"},
    {"last_order", "2"},
};
// A settled watcher scan of the old object as it stands.
const Cols old_scan = {
    {"root_key", "'r'"}, {"event_id", "'e-term'"}, {"local_object_id", blob(32, 0x11)}, {"sequence", "40"},
    {"source", "'watcher_scan'"}, {"kind", "'content_modified'"}, {"observed_platform_key", blob(32, 0xaa)},
    {"observed_generation", "1"}, {"observed_creation_evidence", "5"}, {"observed_journal_id", blob(8, 0x01)},
    {"observed_usn", "100"}, {"observed_size", "10"}, {"observed_modified_100ns", "1000"},
    {"after_placement", doc}, {"status", "'settled'"}, {"observed_unix_ms", "0"}, {"durable_order", "40"},
    {"replay_facts_digest", blob(32, 0x00)},
};
const Cols proposal = {
    {"root_key", "'r'"}, {"proposal_id", "'p-1'"}, {"callback_correlation_hash", blob(32, 0xcc)},
    {"event_id", "'e-ren'"}, {"local_object_id", blob(32, 0x11)}, {"sequence", "41"},
    {"proposal_kind", "'rename'"}, {"source_placement", doc}, {"destination_placement", tmp},
    {"decision_state", "'accepted'"}, {"completion_state", "'completed'"}, {"created_unix_ms", "0"},
    {"deadline_unix_ms", "0"},
};
const Cols echo_row = {
    {"root_key", "'r'"}, {"authority_generation", "1"}, {"operation_id", "'echo-op'"},
    {"client_mutation_id", blob(32, 0x01)}, {"local_object_id", blob(32, 0x11)}, {"sequence", "40"},
    {"expected_mutation_kind", "'file_update'"}, {"expected_item_kind", "'file'"}, {"expected_revision", "7"},
    {"response_state", "'pending'"}, {"scan_state", "'pending'"}, {"echo_state", "'pending'"},
    {"created_unix_ms", "0"},
};
const Cols task_row = {
    {"root_key", "'r'"}, {"operation_id", "'other-op'"}, {"plan_id", "'plan'"}, {"generation", "1"},
    {"intent", "'reconcile_local_observation'"}, {"executor_family", "'metadata'"},
    {"priority", "'p3_user_mutation'"}, {"source_event_ids", "'[\"e-term\"]'"}, {"affected_identities", "'[]'"},
    {"preconditions", "'[]'"}, {"payload", "'{}'"}, {"idempotency_key", "'idem-other'"}, {"created_order", "1"},
};

std::string history_entry(int sequence, const Cols& changes = {}) {
  const std::string n = std::to_string(sequence);
  return statement("local_observation_journal", old_scan,
                with({{"event_id", "'e-h" + n + "'"}, {"sequence", n}, {"durable_order", std::to_string(100 + sequence)},
                      {"observed_usn", "50"}},
                     changes));
}

std::string history(int entries) {
  std::string rows;
  for (int i = 1; i <= entries; ++i) rows += history_entry(i);
  return rows;
}

// What a case changes in the seeded save, row by row (the stored facts are
// immutable once written, so a case writes them its way from the start).
struct SaveChanges {
  Cols old_object{};
  Cols successor{};
  Cols proposal{};
  Cols terminal{};
  Cols renamed{};
  Cols initial{};
  std::string extra{};
};

class ReplacementContinuity : public FreshStoreTest {
 protected:
  void seed_save(const SaveChanges& c) {
    exec(loose(
        statement("local_objects", old_object, c.old_object) +
        statement("local_objects", with(old_object, successor_changes), c.successor) +
        "INSERT INTO local_replacement_lanes(root_key,old_local_object_id,new_local_object_id) VALUES('r'," +
        blob(32, 0x11) + "," + blob(32, 0x22) + ");" + statement("preoperation_proposals", proposal, c.proposal) +
        statement("local_observation_journal", old_scan, c.terminal) +
        statement("local_observation_journal",
                  with(old_scan, {{"event_id", "'e-ren'"}, {"sequence", "41"}, {"source", "'cfapi'"},
                                  {"kind", "'renamed'"}, {"before_placement", doc}, {"after_placement", tmp},
                                  {"durable_order", "41"}}),
                  c.renamed) +
        statement("local_observation_journal",
                  with(old_scan, {{"event_id", "'e-init'"}, {"local_object_id", blob(32, 0x22)}, {"sequence", "41"},
                                  {"observed_platform_key", blob(32, 0xbb)}, {"observed_creation_evidence", "6"},
                                  {"observed_usn", "150"}, {"observed_size", "12"},
                                  {"observed_modified_100ns", "2000"}, {"durable_order", "42"}}),
                  c.initial) +
        c.extra));
  }
  static LocalObjectId id(std::uint8_t fill) { return filled<LocalObjectId>(fill); }
  static PlatformKey key(std::uint8_t fill) { return filled<PlatformKey>(fill); }
};

TEST_F(ReplacementContinuity, texts_compile_to_their_parameters_and_columns) {
  const StatementShape cases[] = {
      {"match renamed replacement base", q::match_renamed_replacement_base, 8, 1},
      {"find renamed replacement destination", q::find_renamed_replacement_destination, 7, 1},
      {"find in place successor", q::find_in_place_successor, 2, 1},
      {"find completed bind with base", q::find_completed_bind_with_base, 3, 1},
  };
  expect_statement_shapes(conn(), cases);
}

TEST_F(ReplacementContinuity, the_rename_base_match_names_the_one_qualifying_destination) {
  struct Case {
    const char* name;
    SaveChanges rows;
    AccountedReplacementRows accounted;
    bool open_plan;
    bool found;
  };
  const std::string other_folder = replaced(tmp, "root_anchor", "platform_directory");
  const Cols pending_terminal = {{"status", "'pending'"}};
  const Cols planned_terminal = {{"status", "'planned'"}, {"planned_operation_id", "'plan-op'"}};
  const std::string snapshot =
      "INSERT INTO stable_content_snapshots(root_key,local_object_id,sequence,platform_key,"
      "platform_identity_generation,size,checksum_algorithm,checksum,creation_evidence,modified_100ns,"
      "snapshot_state,captured_unix_ms) VALUES('r'," + blob(32, 0x11) + ",40," + blob(32, 0xaa) + ",1,10,'md5'," +
      blob(16, 0x01) + ",5,1000,'stable',0);";
  const std::string pending_history = history_entry(5, {{"status", "'pending'"}});
  const Case cases[] = {
      {"the save as seeded", {}, {}, false, true},
      {"renamed into another folder",
       {.proposal = {{"destination_placement", other_folder}}, .renamed = {{"after_placement", other_folder}}}, {},
       false, false},
      {"rename seen by a scan, not the platform", {.renamed = {{"source", "'watcher_scan'"}}}, {}, false, false},
      {"old object clean", {.old_object = {{"dirty_state", "'clean'"}}}, {}, false, false},
      {"successor not linked", {.successor = {{"linked_item_id", "NULL"}}}, {}, false, false},
      {"successor's first USN not past the old one", {.initial = {{"observed_usn", "100"}}}, {}, false, false},
      {"32 journal entries", {.extra = history(30)}, {}, false, true},
      {"33 journal entries", {.extra = history(31)}, {}, false, false},
      {"terminal pending without open plan", {.terminal = pending_terminal}, {}, false, false},
      {"terminal pending, its event accounted", {.terminal = pending_terminal}, {{}, {"e-term"}, {}}, true, true},
      {"terminal pending, its event not accounted", {.terminal = pending_terminal}, {}, true, false},
      {"terminal planned into an accounted operation", {.terminal = planned_terminal},
       {{"plan-op"}, {"e-term"}, {}}, true, true},
      {"terminal planned without open plan", {.terminal = planned_terminal}, {{"plan-op"}, {"e-term"}, {}}, false,
       false},
      {"a pending entry in the history", {.extra = pending_history}, {}, false, false},
      {"a pending entry in the history, accounted", {.extra = pending_history}, {{}, {"e-h5"}, {}}, false, true},
      {"a history entry of another placement", {.extra = history_entry(5, {{"after_placement", tmp}})}, {}, false,
       false},
      {"a snapshot not accounted", {.extra = snapshot}, {}, false, false},
      {"a snapshot accounted", {.extra = snapshot}, {{}, {}, {40}}, false, true},
      {"an echo not accounted", {.extra = statement("mutation_echo_expectations", echo_row)}, {}, false, false},
      {"an echo accounted", {.extra = statement("mutation_echo_expectations", echo_row)}, {{"echo-op"}, {}, {}},
       false, true},
      {"a task listing the old object's event", {.extra = statement("operation_tasks", task_row)}, {}, false, false},
      {"that task accounted", {.extra = statement("operation_tasks", task_row)}, {{"other-op"}, {}, {}}, false,
       true},
      {"another proposal still pending",
       {.extra = statement("preoperation_proposals", proposal,
                           {{"proposal_id", "'p-2'"}, {"event_id", "'e-h1'"}, {"decision_state", "'pending'"},
                            {"completion_state", "'pending'"}})},
       {}, false, false},
      {"another proposal cancelled",
       {.extra = statement("preoperation_proposals", proposal,
                           {{"proposal_id", "'p-2'"}, {"event_id", "'e-h1'"}, {"completion_state", "'cancelled'"}})},
       {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    seed_save(c.rows);
    auto r = match_renamed_replacement_base(conn(), as_root("r"), key(0xaa), 5, c.accounted, c.open_plan, id(0x11));
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, c.found ? std::optional<std::string>(unquoted(tmp)) : std::nullopt);
  }
  // No rename at all is still one row, with none.
  SetUp();
  seed_save({});
  exec(loose("DELETE FROM preoperation_proposals;"));
  auto none = match_renamed_replacement_base(conn(), as_root("r"), key(0xaa), 5, {}, false, id(0x11));
  ASSERT_TRUE(none) << none.error().describe();
  EXPECT_EQ(*none, std::nullopt);
}

// The whole question over the same save: the object is named only when the
// successor kept its base, the object's own history is certified and the
// rename went to a temporary name.
TEST_F(ReplacementContinuity, the_renamed_save_names_the_replaced_object) {
  struct Case {
    const char* name;
    SaveChanges rows;
    bool open_plan;
    bool found;
  };
  const std::string kept_name = placement("doc-old.txt");
  const Case cases[] = {
      {"the save as seeded", {}, false, true},
      // The open-plan form takes the last scan observation only as one of
      // the certified events or planned into a certified operation; this
      // save has no open plan, so the certificate accounts for nothing and
      // the form proves nothing.
      {"the same, with the open-plan form", {}, true, false},
      {"successor with another base revision", {.successor = {{"base_remote_revision", "8"}}}, false, false},
      {"successor with another fingerprint", {.successor = {{"base_fingerprint", "'" + hex(16, 0xf1) + "'"}}}, false,
       false},
      {"successor in another volume journal", {.successor = {{"journal_id", blob(8, 0x02)}}}, false, false},
      {"renamed to an ordinary name",
       {.proposal = {{"destination_placement", kept_name}}, .renamed = {{"after_placement", kept_name}}}, false,
       false},
      {"rename not right after the last change", {.proposal = {{"sequence", "42"}}}, false, false},
      {"rename still pending", {.proposal = {{"completion_state", "'pending'"}}}, false, false},
      {"a second qualifying rename",
       {.extra = statement("preoperation_proposals", proposal, {{"proposal_id", "'p-2'"}, {"event_id", "'e-h1'"}})},
       false, false},
      {"terminal pending, nothing certified for it", {.terminal = {{"status", "'pending'"}}}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    seed_save(c.rows);
    const std::string before = tables();
    auto r = find_renamed_replacement_base(store(), as_root("r"), key(0xaa), 5, c.open_plan);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, c.found ? std::optional(id(0x11)) : std::nullopt);
    auto yes = renamed_replacement_base_match(store(), as_root("r"), key(0xaa), 5, c.open_plan);
    ASSERT_TRUE(yes) << yes.error().describe();
    EXPECT_EQ(*yes, c.found);
    EXPECT_EQ(tables(), before);
  }
  // Another identity names nothing.
  SetUp();
  seed_save({});
  for (auto [platform, evidence] : {std::pair{key(0xbb), 6}, std::pair{key(0xaa), 6}}) {
    auto r = find_renamed_replacement_base(store(), as_root("r"), platform, evidence, false);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, std::nullopt);
  }
}

TEST_F(ReplacementContinuity, the_successor_destination_takes_scans_only_and_no_other_proposal) {
  struct Case {
    const char* name;
    SaveChanges rows;
    std::int64_t successor_evidence;
    bool found;
  };
  const Case cases[] = {
      {"the save as seeded", {}, 6, true},
      {"another successor identity", {}, 7, false},
      // Nothing is asked of the old object's own state here.
      {"old object clean", {.old_object = {{"dirty_state", "'clean'"}}}, 6, true},
      {"successor's first scan still pending", {.initial = {{"status", "'pending'"}}}, 6, false},
      {"terminal seen by the initial scan", {.terminal = {{"source", "'initial_scan'"}}}, 6, false},
      {"another proposal, even cancelled",
       {.extra = statement("preoperation_proposals", proposal,
                           {{"proposal_id", "'p-2'"}, {"event_id", "'e-h1'"}, {"completion_state", "'cancelled'"}})},
       6, false},
      {"33 journal entries", {.extra = history(31)}, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    seed_save(c.rows);
    auto r = find_renamed_replacement_destination(conn(), as_root("r"), id(0x11), {}, key(0xbb), c.successor_evidence);
    test::expect_row_or_none(r, c.found, unquoted(tmp));
  }
}

TEST_F(ReplacementContinuity, the_in_place_successor_keeps_place_journal_and_usn_order) {
  struct Case {
    const char* name;
    SaveChanges rows;
    bool found;
  };
  const Case cases[] = {
      {"the save as seeded", {}, true},
      {"successor's USN behind", {.successor = {{"observed_usn", "90"}}}, false},
      {"successor on another volume journal", {.successor = {{"journal_id", blob(8, 0x02)}}}, false},
      {"successor at another place", {.successor = {{"current_placement", tmp}}}, false},
      {"old object a folder", {.old_object = {{"kind", "'folder'"}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    seed_save(c.rows);
    auto r = find_in_place_successor(conn(), as_root("r"), id(0x11));
    test::expect_row_or_none(r, c.found, sql::Bytes(32, 0x22));
  }
}

// The successor's update "up-1" echoed and its bind completed; the plan that
// the update came from (planned from the successor's first scan) carried the
// old object's base.
TEST_F(ReplacementContinuity, the_completed_bind_is_found_only_when_planned_from_the_old_base) {
  const std::string fingerprint = hex(16, 0xf0);
  const auto plan_payload = [](const std::string& revision, const std::string& fp) {
    return "'{\"payload\":{\"LocalMutationPlanV1\":{\"base\":{\"revision\":" + revision +
           ",\"content_version\":2,\"fingerprint\":\"" + fp + "\"}}}}'";
  };
  struct Case {
    const char* name;
    Cols bind;
    Cols echo;
    std::string payload;
    bool found;
  };
  const Case cases[] = {
      {"as seeded", {}, {}, plan_payload("7", fingerprint), true},
      {"fingerprint in another letter case", {}, {}, plan_payload("7", "F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0"), false},
      {"plan from another revision", {}, {}, plan_payload("8", fingerprint), false},
      {"echo expected another revision", {}, {{"expected_revision", "8"}}, plan_payload("7", fingerprint), false},
      {"bind not completed", {{"state", "'pending'"}, {"completed_usn", "NULL"}}, {}, plan_payload("7", fingerprint),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    seed_save({.initial = {{"status", "'planned'"}, {"planned_operation_id", "'plan-1'"}},
               .extra = statement("local_replacement_bind_obligations",
                                  with(bind_obligation, {{"root_key", "'r'"}, {"file_update_operation_id", "'up-1'"},
                                                         {"old_local_object_id", blob(32, 0x11)},
                                                         {"new_local_object_id", blob(32, 0x22)}}),
                                  c.bind) +
                        statement("mutation_echo_expectations",
                                  with(echo_row, {{"operation_id", "'up-1'"}, {"local_object_id", blob(32, 0x22)},
                                                  {"sequence", "41"}}),
                                  c.echo) +
                        statement("operation_tasks", task_row,
                                  {{"operation_id", "'plan-1'"}, {"source_event_ids", "'[\"e-init\"]'"},
                                   {"payload", c.payload}})});
    auto r = find_completed_bind_with_base(conn(), as_root("r"), id(0x22), id(0x11));
    test::expect_row_or_none(r, c.found, "up-1");
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
