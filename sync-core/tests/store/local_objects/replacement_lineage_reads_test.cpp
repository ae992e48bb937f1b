// The lineage reads over one seeded save chain: the present, dirty file 0x0c
// replaced the file 0x0a (which still holds item-1's link), with the newest
// edit a pending watcher content change. Cases change one thing and name the
// answer.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/local_objects/replacement_lineage_reads.h"
#include "store/operation_tasks/replacement_anchor_lookup.h"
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
namespace q = replacement_lineage_sql;

// One INSERT statement, ready to be joined with others.
std::string statement(const std::string& table, const Cols& base, const Cols& changes = {}) {
  return insert(table, base, changes) + ";";
}

const std::string doc = placement("doc.txt");

const Cols current_object = {
    {"root_key", "'r'"}, {"local_object_id", blob(32, 0x0c)}, {"platform_key", blob(32, 0xc1)},
    {"platform_identity_generation", "1"}, {"creation_evidence", "5"}, {"journal_id", blob(8, 0x01)},
    {"observed_usn", "300"}, {"kind", "'file'"}, {"lifecycle", "'present'"}, {"dirty_state", "'dirty'"},
    {"linked_item_id", "'item-1'"}, {"linked_scope_id", "'scope-1'"}, {"current_placement", doc},
    {"current_size", "10"}, {"current_modified_100ns", "1000"}, {"local_change_sequence", "9"},
    {"base_remote_revision", "7"}, {"base_content_size", "10"}, {"base_fingerprint", "'" + hex(16, 0xf0) + "'"},
    {"base_content_version", "2"}, {"last_event_id", "'e-c'"}, {"last_event_unix_ms", "0"}, {"last_order", "1"},
};
// An older incarnation of the same document: replaced, otherwise alike.
Cols incarnation(std::uint8_t id, std::uint8_t key, int usn, int sequence, const std::string& event) {
  return with(current_object, {{"local_object_id", blob(32, id)}, {"platform_key", blob(32, key)},
                               {"observed_usn", std::to_string(usn)}, {"lifecycle", "'replaced'"},
                               {"local_change_sequence", std::to_string(sequence)},
                               {"last_event_id", "'" + event + "'"}, {"last_order", std::to_string(sequence)}});
}
const Cols entry_row = {
    {"root_key", "'r'"}, {"event_id", "'e-c'"}, {"local_object_id", blob(32, 0x0c)}, {"sequence", "9"},
    {"source", "'watcher_scan'"}, {"kind", "'content_modified'"}, {"observed_platform_key", blob(32, 0xc1)},
    {"observed_generation", "1"}, {"observed_creation_evidence", "5"}, {"observed_journal_id", blob(8, 0x01)},
    {"observed_usn", "300"}, {"observed_size", "10"}, {"observed_modified_100ns", "1000"},
    {"after_placement", doc}, {"status", "'pending'"}, {"observed_unix_ms", "0"}, {"durable_order", "9"},
    {"replay_facts_digest", blob(32, 0x00)},
};
const Cols link_row = {
    {"root_key", "'r'"}, {"item_id", "'item-1'"}, {"scope_id", "'scope-1'"}, {"link_token", blob(32, 0x77)},
    {"identity_generation", "1"}, {"platform_local_identity", blob(32, 0xa1)}, {"last_validated_usn", "100"},
    {"link_state", "'present'"},
};
const Cols proposal_row = {
    {"root_key", "'r'"}, {"proposal_id", "'p-1'"}, {"callback_correlation_hash", blob(32, 0xcc)},
    {"event_id", "'e-c'"}, {"local_object_id", blob(32, 0x0c)}, {"sequence", "9"}, {"proposal_kind", "'rename'"},
    {"source_placement", doc}, {"destination_placement", placement("other.txt")}, {"decision_state", "'accepted'"},
    {"completion_state", "'pending'"}, {"created_unix_ms", "0"}, {"deadline_unix_ms", "0"},
};
const Cols echo_row = {
    {"root_key", "'r'"}, {"authority_generation", "1"}, {"operation_id", "'echo-op'"},
    {"client_mutation_id", blob(32, 0x01)}, {"local_object_id", blob(32, 0x0c)}, {"sequence", "9"},
    {"expected_mutation_kind", "'file_update'"}, {"expected_item_kind", "'file'"}, {"expected_revision", "7"},
    {"response_state", "'pending'"}, {"scan_state", "'pending'"}, {"echo_state", "'pending'"},
    {"created_unix_ms", "0"},
};

std::string lane(std::uint8_t old_id, std::uint8_t new_id) {
  return "INSERT INTO local_replacement_lanes(root_key,old_local_object_id,new_local_object_id) VALUES('r'," +
         blob(32, old_id) + "," + blob(32, new_id) + ");";
}

// A quiet middle incarnation 0x0b between 0x0a and 0x0c: its last edit
// settled without a plan.
std::string quiet_middle() {
  return "DELETE FROM local_replacement_lanes;" + statement("local_objects", incarnation(0x0b, 0xb1, 200, 6, "e-b")) +
         lane(0x0a, 0x0b) + lane(0x0b, 0x0c) +
         statement("local_observation_journal", entry_row,
                {{"event_id", "'e-b'"}, {"local_object_id", blob(32, 0x0b)}, {"sequence", "6"},
                 {"observed_platform_key", blob(32, 0xb1)}, {"observed_usn", "200"}, {"status", "'settled'"},
                 {"durable_order", "6"}});
}

// What a case changes in the seeded chain (stored journal facts cannot
// change once written, so a case writes them its way from the start).
struct ChainChanges {
  Cols entry{};
  Cols link{};
  std::string extra{};
  bool newest_entry = true;
};

class ReplacementLineageReads : public FreshStoreTest {
 protected:
  void seed_chain(const ChainChanges& c) {
    exec(loose(statement("local_objects", current_object) +
               statement("local_objects", incarnation(0x0a, 0xa1, 100, 3, "e-a")) + lane(0x0a, 0x0c) +
               (c.newest_entry ? statement("local_observation_journal", entry_row, c.entry) : "") +
               statement("platform_item_links", link_row, c.link) + c.extra));
  }
  static LocalObjectId id(std::uint8_t fill) { return filled<LocalObjectId>(fill); }
};

TEST_F(ReplacementLineageReads, texts_compile_to_their_parameters_and_columns) {
  const StatementShape cases[] = {
      {"find linked lineage predecessor", q::find_linked_lineage_predecessor, 6, 1},
      {"count open journal entries for replacement", q::count_open_journal_entries_for_replacement, 8, 2},
  };
  expect_statement_shapes(conn(), cases);
}

TEST_F(ReplacementLineageReads, the_linked_predecessor_holds_the_present_link_of_the_same_document) {
  struct Case {
    const char* name;
    ChainChanges rows;
    std::vector<std::string> admitted;
    bool found;
  };
  const std::string middle_hex = hex(32, 0x0b);
  const std::string busy_middle =
      quiet_middle() +
      statement("preoperation_proposals", proposal_row, {{"event_id", "'e-b'"}, {"local_object_id", blob(32, 0x0b)}});
  const Case cases[] = {
      {"the chain as seeded", {}, {}, true},
      {"link only planned", {.link = {{"link_state", "'planned'"}}}, {}, false},
      {"link at another identity generation", {.link = {{"identity_generation", "2"}}}, {}, false},
      {"link of the item under another scope", {.link = {{"scope_id", "'scope-2'"}}}, {}, false},
      {"newest edit already settled", {.entry = {{"status", "'settled'"}}}, {}, false},
      {"an accepted proposal not yet completed", {.extra = statement("preoperation_proposals", proposal_row)}, {},
       false},
      {"a completed proposal",
       {.extra = statement("preoperation_proposals", proposal_row, {{"completion_state", "'completed'"}})}, {}, true},
      {"an echo of the newest object without an own upload",
       {.extra = statement("mutation_echo_expectations", echo_row)}, {}, false},
      {"a quiet incarnation in between", {.extra = quiet_middle()}, {}, true},
      {"a busy incarnation in between", {.extra = busy_middle}, {}, false},
      {"a busy incarnation admitted by the caller", {.extra = busy_middle}, {middle_hex}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    seed_chain(c.rows);
    auto r = find_linked_lineage_predecessor(conn(), as_root("r"), id(0x0c), std::nullopt, 512, 526338, c.admitted);
    test::expect_row_or_none(r, c.found, sql::Bytes(32, 0x0a));
  }
}

TEST_F(ReplacementLineageReads, open_entries_count_what_nothing_excuses_and_what_may_be_absorbed) {
  const std::string planned_edit =
      "INSERT INTO operation_tasks(root_key,operation_id,plan_id,generation,intent,executor_family,priority,"
      "source_event_ids,affected_identities,preconditions,payload,idempotency_key,created_order) VALUES('r','plan-1',"
      "'plan',1,'reconcile_local_observation','metadata','p3_user_mutation','[\"e-c\"]','[]','[]','{}','idem',1);";
  const Cols planned_entry = {{"status", "'planned'"}, {"planned_operation_id", "'plan-1'"}};
  const std::string rename_entry = statement(
      "local_observation_journal", entry_row,
      {{"event_id", "'e-r'"}, {"sequence", "10"}, {"source", "'cfapi'"}, {"kind", "'renamed'"},
       {"durable_order", "10"}});
  struct Case {
    const char* name;
    ChainChanges rows;
    ReplacementEntryExcuses excuses;
    OpenReplacementEntries expected;
  };
  const Case cases[] = {
      {"no open entry", {.entry = {{"status", "'settled'"}}}, {}, {0, 0}},
      {"a pending content edit", {}, {}, {1, 1}},
      {"a blocked metadata edit", {.entry = {{"status", "'blocked'"}, {"kind", "'metadata_modified'"}}}, {}, {1, 0}},
      {"a planned watcher edit", {.entry = planned_entry, .extra = planned_edit}, {}, {1, 0}},
      {"a planned watcher edit, absorbable", {.entry = planned_entry, .extra = planned_edit},
       {.planned_watcher_edits_absorbable = true}, {1, 1}},
      {"a planned edit of an excused operation", {.entry = planned_entry, .extra = planned_edit},
       {.excused_operations = {"plan-1"}}, {0, 0}},
      {"a pending platform rename, named", {.extra = rename_entry}, {.pending_rename_event = "e-r"}, {2, 2}},
      {"a pending platform rename, not named", {.extra = rename_entry}, {}, {2, 1}},
      {"a scan's rename is never absorbable", {.extra = replaced(rename_entry, "'cfapi'", "'watcher_scan'")},
       {.pending_rename_event = "e-r"}, {2, 1}},
      // No upload of the lineage waits with its plan, so the coverage
      // excuses nothing; a lane cycle still ends.
      {"lineage coverage over a lane cycle", {.extra = lane(0x0c, 0x0a)},
       {.lineage_uploads_cover = true, .coverage_sequence_bound = 9}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    seed_chain(c.rows);
    auto r = count_open_journal_entries_for_replacement(conn(), as_root("r"), id(0x0c), c.excuses);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, c.expected);
  }
}

// A file created locally: its 'created' observation and a later edit were
// planned into the create, whose echo holds a stable snapshot of the file
// at the settled sequence 3. With the flag set the echo covers both.
TEST_F(ReplacementLineageReads, entries_a_file_create_echo_carries_are_excused_only_with_its_flag) {
  const std::string snapshot =
      "INSERT INTO stable_content_snapshots(root_key,local_object_id,sequence,platform_key,"
      "platform_identity_generation,size,checksum_algorithm,checksum,creation_evidence,modified_100ns,journal_id,"
      "observed_usn,snapshot_state,captured_unix_ms) VALUES('r'," + blob(32, 0x0c) + ",3," + blob(32, 0xc1) +
      ",1,10,'md5'," + blob(16, 0x01) + ",5,1000," + blob(8, 0x01) + ",300,'stable',0);";
  const auto entry = [](int sequence, const std::string& kind, const std::string& status, int usn,
                        const std::string& plan) {
    const std::string n = std::to_string(sequence);
    return statement("local_observation_journal", entry_row,
                     {{"event_id", "'e-" + n + "'"}, {"sequence", n}, {"kind", "'" + kind + "'"},
                      {"status", "'" + status + "'"}, {"planned_operation_id", plan},
                      {"observed_usn", std::to_string(usn)}, {"durable_order", n}});
  };
  const auto scene = [&](int first_usn, const std::string& settled_plan) {
    return entry(1, "created", "planned", first_usn, "'create-op'") +
           entry(2, "content_modified", "planned", 280, "'create-op'") +
           entry(3, "content_modified", "settled", 300, settled_plan) + snapshot +
           statement("mutation_echo_expectations", echo_row,
                     {{"operation_id", "'create-op'"}, {"sequence", "3"}, {"expected_mutation_kind", "'file_create'"}});
  };
  struct Case {
    const char* name;
    std::string rows;
    bool flag;
    OpenReplacementEntries expected;
  };
  const Case cases[] = {
      {"flag off", scene(250, "'create-op'"), false, {2, 0}},
      {"flag on", scene(250, "'create-op'"), true, {0, 0}},
      {"an earlier planned entry saw a later USN", scene(290, "'create-op'"), true, {1, 0}},
      {"the settled entry at the snapshot not of the create", scene(250, "NULL"), true, {2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    seed_chain({.extra = c.rows, .newest_entry = false});
    auto r = count_open_journal_entries_for_replacement(conn(), as_root("r"), id(0x0c),
                                                        {.file_create_echo_covers = c.flag});
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, c.expected);
  }
}

// The anchor lookup walks the same chain from the present object's key.
TEST_F(ReplacementLineageReads, an_anchor_is_a_bound_predecessor_with_every_successor_accounted_for) {
  const std::string anchor_hex = "[\"" + hex(32, 0x0a) + "\"]";
  const std::string newest_hex = "[\"" + hex(32, 0x0c) + "\"]";
  const std::string clean_anchor = "UPDATE local_objects SET dirty_state='clean' WHERE local_object_id=" +
                                   blob(32, 0x0a) + ";";
  struct Case {
    const char* name;
    ChainChanges rows;
    ReplacementAnchorQuery query;
    bool exists;
  };
  const auto query = [](auto&& edit) {
    ReplacementAnchorQuery q{
        .platform_key = filled<PlatformKey>(0xc1), .anchor = std::nullopt, .upload_operation_id = std::nullopt};
    edit(q);
    return q;
  };
  const auto as_is = [](ReplacementAnchorQuery&) {};
  const Case cases[] = {
      {"a dirty predecessor nobody lists", {}, query(as_is), false},
      {"a clean predecessor at the link's USN", {.extra = clean_anchor}, query(as_is), true},
      {"a dirty predecessor listed as accounted for", {}, query([&](auto& q) { q.accounted_members = anchor_hex; }),
       true},
      {"a dirty predecessor listed as a replacement predecessor", {},
       query([&](auto& q) { q.replacement_predecessors = anchor_hex; }), true},
      {"a clean predecessor past the link's USN", {.link = {{"last_validated_usn", "90"}}, .extra = clean_anchor},
       query(as_is), false},
      {"the same, listed as echo-ready", {.link = {{"last_validated_usn", "90"}}, .extra = clean_anchor},
       query([&](auto& q) { q.echo_ready_predecessors = anchor_hex; }), true},
      {"the anchor asked for", {.extra = clean_anchor}, query([](auto& q) { q.anchor = filled<LocalObjectId>(0x0a); }),
       true},
      {"another anchor asked for", {.extra = clean_anchor},
       query([](auto& q) { q.anchor = filled<LocalObjectId>(0x0b); }), false},
      {"link at another identity generation", {.link = {{"identity_generation", "2"}}, .extra = clean_anchor},
       query(as_is), false},
      {"a foreign echo on the newest object",
       {.extra = clean_anchor + statement("mutation_echo_expectations", echo_row)}, query(as_is), false},
      {"that echo's upload superseded",
       {.extra = clean_anchor + statement("mutation_echo_expectations", echo_row)},
       query([](auto& q) { q.superseded_uploads = "[\"echo-op\"]"; }), true},
      {"that echo's upload is the current plan's",
       {.extra = clean_anchor + statement("mutation_echo_expectations", echo_row)},
       query([](auto& q) { q.upload_operation_id = "echo-op"; }), true},
      {"a proposal on the newest object", {.extra = clean_anchor + statement("preoperation_proposals", proposal_row)},
       query(as_is), false},
      {"newest edit only a metadata change", {.entry = {{"kind", "'metadata_modified'"}}, .extra = clean_anchor},
       query(as_is), false},
      {"the same, the newest object accounted for",
       {.entry = {{"kind", "'metadata_modified'"}}, .extra = clean_anchor},
       query([&](auto& q) { q.accounted_members = newest_hex; }), true},
      {"no present object with the key", {.extra = clean_anchor},
       query([](auto& q) { q.platform_key = filled<PlatformKey>(0xc2); }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    seed_chain(c.rows);
    auto r = replacement_lineage_anchor_exists(store(), as_root("r"), c.query);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, c.exists);
  }
}

// Sixteen lanes back is as far as the walk goes: an anchor one save further
// back is never reached, however the saves between are accounted for.
TEST_F(ReplacementLineageReads, an_anchor_beyond_sixteen_lanes_is_never_reached) {
  for (const int depth : {16, 17}) {
    SCOPED_TRACE(depth);
    SetUp();
    std::string rows = statement("local_objects", current_object, {{"local_change_sequence", "40"}}) +
                       statement("local_objects", incarnation(0x0a, 0xa1, 100, 3, "e-a"),
                                 {{"dirty_state", "'clean'"}}) +
                       statement("platform_item_links", link_row);
    std::string accounted = "[";
    std::uint8_t newer = 0x0c;
    for (int i = 1; i < depth; ++i) {
      const auto id = static_cast<std::uint8_t>(0x20 + i);
      rows += statement("local_objects", incarnation(id, static_cast<std::uint8_t>(0x60 + i), 200, 40 - i,
                                                     "e-" + std::to_string(i)));
      rows += lane(id, newer);
      accounted += std::string(i > 1 ? "," : "") + "\"" + hex(32, id) + "\"";
      newer = id;
    }
    rows += lane(0x0a, newer);
    exec(loose(rows));
    ReplacementAnchorQuery q{
        .platform_key = filled<PlatformKey>(0xc1), .anchor = std::nullopt, .upload_operation_id = std::nullopt};
    q.accounted_members = accounted + ",\"" + hex(32, 0x0c) + "\"]";
    auto r = replacement_lineage_anchor_exists(store(), as_root("r"), q);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, depth == 16);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
