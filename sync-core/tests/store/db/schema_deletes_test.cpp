#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "store/db/sql.h"
#include "support/schema_db.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::authority_generation_row;
using test::blob;
using test::Cols;
using test::exec_ok;
using test::exec_refused;
using test::insert;
using test::placement;
using test::run_cases;

// Local objects: A, B and C are deleted objects with journal rows, P the
// parent folder the proposals are about, M1 and M2 objects named by nothing
// but the row under test.
const std::string kObjA = blob(32, 0xa1);
const std::string kObjB = blob(32, 0xb1);
const std::string kObjC = blob(32, 0xc1);
const std::string kObjP = blob(32, 0xd1);
const std::string kObjM1 = blob(32, 0xe1);
const std::string kObjM2 = blob(32, 0xe2);
const std::string kPk = blob(32, 0x9c);
const std::string kDigest = blob(32, 0x5d);
const std::string kToken = blob(32, 0x7e);

const Cols kCandidate = {
    {"root_key", "'r'"},
    {"local_object_id", kObjA},
    {"event_id", "'ev-a'"},
    {"sequence", "1"},
    {"authority_generation", "1"},
    {"pass_id", "'pass-1'"},
    {"facts_json", "'{}'"},
    {"absence_digest", kDigest},
    {"phase", "'candidate'"},
};

const Cols kPlanned = {
    {"root_key", "'r'"},
    {"local_object_id", kObjB},
    {"event_id", "'ev-b'"},
    {"sequence", "1"},
    {"authority_generation", "1"},
    {"pass_id", "'pass-1'"},
    {"facts_json", "'{}'"},
    {"absence_digest", kDigest},
    {"phase", "'planned'"},
    {"parent_object_id", kObjP},
    {"source_operation_id", "'op-1'"},
    {"membership_digest", kDigest},
};

const Cols kScope = {
    {"root_key", "'r'"},
    {"local_object_id", kObjC},
    {"item_id", "'item-c'"},
    {"platform_key", kPk},
    {"identity_generation", "1"},
    {"creation_evidence", "0"},
    {"placement", R"('{"component":"c"}')"},
    {"link_token", kToken},
    {"authority_generation", "1"},
    {"phase", "'unresolved'"},
};

const Cols kSeal = {
    {"root_key", "'r'"},
    {"proposal_id", "'prop-1'"},
    {"format_version", "1"},
    {"authority_generation", "1"},
    {"provider_generation", "1"},
    {"session_generation", "1"},
    {"membership_generation", "1"},
    {"root_platform_key", kPk},
    {"parent_facts_json", "'{}'"},
    {"member_count", "0"},
    {"members_digest", kDigest},
    {"phase", "'accepted'"},
};

const Cols kMember = {
    {"root_key", "'r'"},
    {"proposal_id", "'prop-1'"},
    {"member_key", "'m'"},
    {"variant", "'physical_only'"},
    {"platform_key", kPk},
    {"facts_json", "'{}'"},
};

// One root with authority generations 1 and 2, the local objects above, a
// journal row for each of A, B, C and for two "delete" proposals on P, and one
// operation.
class SchemaDeletes : public test::SchemaTest {
 protected:
  void SetUp() override {
    auto& c = db_;
    exec_ok(c, "INSERT INTO sync_roots (root_key) VALUES ('r')");
    exec_ok(c, authority_generation_row("r", 1));
    exec_ok(c, authority_generation_row("r", 2, 2));
    int n = 0;
    for (const std::string& obj : {kObjA, kObjB, kObjC, kObjP, kObjM1, kObjM2}) {
      ++n;
      exec_ok(c, "INSERT INTO local_objects (root_key, local_object_id, platform_key, platform_identity_generation, "
                 "creation_evidence, kind, lifecycle, dirty_state, current_placement, current_size, "
                 "current_modified_100ns, local_change_sequence, last_event_id, last_event_unix_ms, last_order) "
                 "VALUES ('r', " + obj + ", " + blob(32, static_cast<std::uint8_t>(n)) + ", 1, 0, 'file', 'present', "
                 "'clean', " + placement("o" + std::to_string(n)) + ", 0, 0, 1, 'ev', 0, 1)");
    }
    const std::vector<std::tuple<std::string, std::string, int>> journal = {
        {"ev-a", kObjA, 1}, {"ev-b", kObjB, 1}, {"ev-c", kObjC, 1}, {"ev-p1", kObjP, 1}, {"ev-p2", kObjP, 2}};
    int order = 0;
    for (const auto& [event, obj, seq] : journal) {
      ++order;
      exec_ok(c, "INSERT INTO local_observation_journal (root_key, event_id, local_object_id, sequence, source, kind, "
                 "observed_platform_key, observed_generation, observed_creation_evidence, observed_size, "
                 "observed_modified_100ns, status, observed_unix_ms, durable_order, replay_facts_digest) VALUES "
                 "('r', '" + event + "', " + obj + ", " + std::to_string(seq) + ", 'watcher_scan', 'deleted', " +
                 kPk + ", 1, 0, 0, 0, 'pending', 0, " + std::to_string(order) + ", " + kDigest + ")");
    }
    exec_ok(c, "INSERT INTO operation_tasks (root_key, operation_id, plan_id, generation, intent, executor_family, "
               "priority, source_event_ids, affected_identities, preconditions, payload, idempotency_key, "
               "created_order) VALUES ('r', 'op-1', 'plan', 1, 'delete_remote_item', 'mutation', "
               "'p3_user_mutation', '[]', '[]', '[]', '{}', 'idem-1', 0)");
    for (const char* p : {"1", "2"}) {
      exec_ok(c, std::string("INSERT INTO preoperation_proposals (root_key, proposal_id, callback_correlation_hash, "
                             "event_id, local_object_id, sequence, proposal_kind, source_placement, decision_state, "
                             "completion_state, created_unix_ms, deadline_unix_ms) VALUES ('r', 'prop-") +
                     p + "', " + kDigest + ", 'ev-p" + p + "', " + kObjP + ", " + p + ", 'delete', " +
                     placement("p") + ", 'pending', 'pending', 1000, 2000)");
    }
  }
};

TEST_F(SchemaDeletes, valid_rows_of_every_table_are_accepted) {
  auto& c = db();
  exec_ok(c, insert("observed_local_deletes", kCandidate));
  exec_ok(c, insert("observed_local_deletes", kPlanned));
  exec_ok(c, "INSERT INTO observed_local_delete_members (root_key, parent_object_id, item_id, facts_json) "
             "VALUES ('r', " + kObjA + ", 'item-1', '{\"size\":1}')");
  // A scope's placement only has to be valid JSON.
  exec_ok(c, insert("observed_local_delete_scopes", kScope, {{"placement", R"('{"component": "c"}')"}}));
  exec_ok(c, insert("directory_delete_seals", kSeal, {{"member_count", "5"}}));
  exec_ok(c, insert("directory_delete_members", kMember));
  EXPECT_EQ(count("SELECT count(*) FROM observed_local_deletes"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM observed_local_delete_members"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM observed_local_delete_scopes"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM directory_delete_seals"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM directory_delete_members"), 1);
}

TEST_F(SchemaDeletes, observed_delete_checks_and_keys_refuse_bad_rows) {
  auto& c = db();
  run_cases(c, {
      {"object id of 31 bytes", insert("observed_local_deletes", kCandidate, {{"local_object_id", blob(31, 0xa1)}}),
       "length(local_object_id) = 32"},
      {"sequence 0", insert("observed_local_deletes", kCandidate, {{"sequence", "0"}}), "sequence > 0"},
      {"authority generation 0", insert("observed_local_deletes", kCandidate, {{"authority_generation", "0"}}),
       "authority_generation > 0"},
      {"facts with a space", insert("observed_local_deletes", kCandidate, {{"facts_json", R"('{"a": 1}')"}}),
       "json(facts_json) = facts_json"},
      {"malformed facts", insert("observed_local_deletes", kCandidate, {{"facts_json", "'{'"}}),
       "json_valid(facts_json)"},
      {"absence digest of 31 bytes", insert("observed_local_deletes", kCandidate, {{"absence_digest", blob(31, 1)}}),
       "length(absence_digest) = 32"},
      {"unknown phase", insert("observed_local_deletes", kCandidate, {{"phase", "'deleted'"}}), "phase IN"},
      {"parent id of 16 bytes", insert("observed_local_deletes", kPlanned, {{"parent_object_id", blob(16, 1)}}),
       "length(parent_object_id) = 32"},
      {"membership digest of 33 bytes",
       insert("observed_local_deletes", kPlanned, {{"membership_digest", blob(33, 1)}}),
       "length(membership_digest) = 32"},
      {"candidate with a parent", insert("observed_local_deletes", kCandidate, {{"parent_object_id", kObjP}}),
       "CASE phase WHEN 'candidate'"},
      {"candidate with a source operation",
       insert("observed_local_deletes", kCandidate, {{"source_operation_id", "'op-1'"}}),
       "CASE phase WHEN 'candidate'"},
      {"candidate with a membership digest",
       insert("observed_local_deletes", kCandidate, {{"membership_digest", kDigest}}), "CASE phase WHEN 'candidate'"},
      {"planned without membership digest",
       insert("observed_local_deletes", kPlanned, {{"membership_digest", "NULL"}}), "CASE phase WHEN 'candidate'"},
      {"covered without parent",
       insert("observed_local_deletes", kPlanned, {{"phase", "'covered'"}, {"parent_object_id", "NULL"}}),
       "CASE phase WHEN 'candidate'"},
      {"echoed without source operation",
       insert("observed_local_deletes", kPlanned, {{"phase", "'echoed'"}, {"source_operation_id", "NULL"}}),
       "CASE phase WHEN 'candidate'"},
      {"sequence without journal row", insert("observed_local_deletes", kCandidate, {{"sequence", "2"}}),
       "FOREIGN KEY constraint failed"},
      {"unknown authority generation", insert("observed_local_deletes", kCandidate, {{"authority_generation", "3"}}),
       "FOREIGN KEY constraint failed"},
      {"unknown source operation", insert("observed_local_deletes", kPlanned, {{"source_operation_id", "'op-9'"}}),
       "FOREIGN KEY constraint failed"},
  });
  EXPECT_EQ(count("SELECT count(*) FROM observed_local_deletes"), 0);

  exec_ok(c, insert("observed_local_deletes", kCandidate));
  exec_refused(c, insert("observed_local_deletes", kPlanned, {{"event_id", "'ev-a'"}}),
               "UNIQUE constraint failed: observed_local_deletes.root_key, observed_local_deletes.event_id");
  exec_refused(c, insert("observed_local_deletes", kCandidate, {{"event_id", "'ev-other'"}}),
               "UNIQUE constraint failed: observed_local_deletes.root_key, observed_local_deletes.local_object_id");
}

TEST_F(SchemaDeletes, observed_delete_facts_freeze_once_it_leaves_candidate) {
  auto& c = db();
  exec_ok(c, insert("observed_local_deletes", kCandidate));
  const char* refused = "observed delete facts are immutable";
  const std::string upd = "UPDATE observed_local_deletes SET ";
  run_cases(c, {
      {"facts rewritten", upd + "facts_json = '{\"a\":1}'", refused},
      {"event changed", upd + "event_id = 'ev-b'", refused},
      {"sequence changed", upd + "sequence = 2", refused},
      {"absence digest changed", upd + "absence_digest = " + blob(32, 1), refused},
      {"object changed", upd + "local_object_id = " + kObjB, refused},
      {"candidate authority changed", upd + "authority_generation = 2", nullptr},
      {"candidate planned", upd + "phase = 'planned', parent_object_id = " + kObjP +
                                ", source_operation_id = 'op-1', membership_digest = " + kDigest, nullptr},
      {"authority changed after planning", upd + "authority_generation = 1", refused},
      {"parent changed", upd + "parent_object_id = " + kObjC, refused},
      {"source operation cleared", upd + "source_operation_id = NULL", refused},
      {"membership digest changed", upd + "membership_digest = " + blob(32, 1), refused},
      {"planned to covered", upd + "phase = 'covered'", refused},
      {"back to candidate", upd + "phase = 'candidate', parent_object_id = NULL, source_operation_id = NULL, "
                                  "membership_digest = NULL", refused},
      {"unchanged update", upd + "phase = phase", nullptr},
      {"pass id is not a sealed fact", upd + "pass_id = 'pass-2'", nullptr},
      {"planned to echoed", upd + "phase = 'echoed'", nullptr},
      {"echoed again", upd + "phase = 'echoed'", nullptr},
      {"echoed to covered", upd + "phase = 'covered'", refused},
      {"deleted", "DELETE FROM observed_local_deletes", "observed delete facts are retained"},
  });
  EXPECT_EQ(count("SELECT count(*) FROM observed_local_deletes WHERE phase = 'echoed' AND authority_generation = 2 "
                  "AND parent_object_id = " + kObjP + " AND facts_json = '{}' AND pass_id = 'pass-2'"),
            1);

  // A candidate may also go straight to "covered".
  exec_ok(c, insert("observed_local_deletes", kPlanned, {{"phase", "'candidate'"}, {"parent_object_id", "NULL"},
                                                        {"source_operation_id", "NULL"}, {"membership_digest", "NULL"}}));
  exec_ok(c, upd + "phase = 'covered', parent_object_id = " + kObjP + ", source_operation_id = 'op-1', "
                   "membership_digest = " + kDigest + " WHERE local_object_id = " + kObjB);
  exec_ok(c, upd + "phase = 'echoed' WHERE local_object_id = " + kObjB);
}

TEST_F(SchemaDeletes, observed_delete_members_join_only_candidates) {
  auto& c = db();
  exec_ok(c, insert("observed_local_deletes", kCandidate));
  exec_ok(c, insert("observed_local_deletes", kPlanned));
  const auto member = [](const std::string& parent, const char* item, const char* facts = "'{}'") {
    return "INSERT INTO observed_local_delete_members (root_key, parent_object_id, item_id, facts_json) VALUES ('r', " +
           parent + ", '" + item + "', " + facts + ")";
  };
  run_cases(c, {
      {"member of a candidate", member(kObjA, "item-1"), nullptr},
      {"second member of a candidate", member(kObjA, "item-2"), nullptr},
      {"same item twice", member(kObjA, "item-1"),
       "UNIQUE constraint failed: observed_local_delete_members.root_key"},
      {"member of a planned delete", member(kObjB, "item-1"), "observed membership is sealed"},
      {"member without observed delete", member(kObjC, "item-1"), "FOREIGN KEY constraint failed"},
      {"member facts with a space", member(kObjA, "item-3", R"('{"a": 1}')"), "json(facts_json) = facts_json"},
      {"member parent of 31 bytes", member(blob(31, 0xa1), "item-3"), "length(parent_object_id) = 32"},
      {"member rewritten", "UPDATE observed_local_delete_members SET facts_json = '{\"a\":1}'",
       "observed delete membership is immutable"},
      {"member written unchanged", "UPDATE observed_local_delete_members SET item_id = item_id",
       "observed delete membership is immutable"},
      {"member deleted", "DELETE FROM observed_local_delete_members", "observed delete membership is retained"},
      {"candidate covered", "UPDATE observed_local_deletes SET phase = 'covered', parent_object_id = " + kObjP +
                                ", source_operation_id = 'op-1', membership_digest = " + kDigest +
                                " WHERE local_object_id = " + kObjA, nullptr},
      {"member after sealing", member(kObjA, "item-3"), "observed membership is sealed"},
  });
  EXPECT_EQ(count("SELECT count(*) FROM observed_local_delete_members WHERE parent_object_id = " + kObjA), 2);
  EXPECT_EQ(count("SELECT count(*) FROM observed_local_delete_members WHERE parent_object_id <> " + kObjA), 0);
}

TEST_F(SchemaDeletes, observed_scope_checks_refuse_bad_rows) {
  auto& c = db();
  run_cases(c, {
      {"object id of 31 bytes", insert("observed_local_delete_scopes", kScope, {{"local_object_id", blob(31, 0xc1)}}),
       "length(local_object_id) = 32"},
      {"platform key of 16 bytes", insert("observed_local_delete_scopes", kScope, {{"platform_key", blob(16, 1)}}),
       "length(platform_key) = 32"},
      {"identity generation 0", insert("observed_local_delete_scopes", kScope, {{"identity_generation", "0"}}),
       "identity_generation > 0"},
      {"negative creation evidence", insert("observed_local_delete_scopes", kScope, {{"creation_evidence", "-1"}}),
       "creation_evidence >= 0"},
      {"placement not JSON", insert("observed_local_delete_scopes", kScope, {{"placement", "'c'"}}),
       "json_valid(placement)"},
      {"link token of 31 bytes", insert("observed_local_delete_scopes", kScope, {{"link_token", blob(31, 1)}}),
       "length(link_token) = 32"},
      {"authority generation 0", insert("observed_local_delete_scopes", kScope, {{"authority_generation", "0"}}),
       "authority_generation > 0"},
      {"unknown phase", insert("observed_local_delete_scopes", kScope, {{"phase", "'gone'"}}), "phase IN"},
      {"unknown local object", insert("observed_local_delete_scopes", kScope, {{"local_object_id", blob(32, 0xee)}}),
       "FOREIGN KEY constraint failed"},
      {"unknown authority generation", insert("observed_local_delete_scopes", kScope, {{"authority_generation", "3"}}),
       "FOREIGN KEY constraint failed"},
  });
  EXPECT_EQ(count("SELECT count(*) FROM observed_local_delete_scopes"), 0);
  exec_ok(c, insert("observed_local_delete_scopes", kScope));
  exec_refused(c, insert("observed_local_delete_scopes", kScope, {{"item_id", "'item-other'"}}),
               "UNIQUE constraint failed: observed_local_delete_scopes.root_key");
}

TEST_F(SchemaDeletes, observed_scope_follows_its_observed_delete) {
  auto& c = db();
  exec_ok(c, insert("observed_local_delete_scopes", kScope));
  const char* refused = "observed scope facts are immutable";
  const std::string upd = "UPDATE observed_local_delete_scopes SET ";
  const std::string delete_phase = "UPDATE observed_local_deletes SET ";
  run_cases(c, {
      {"absent before the object has an observed delete", upd + "phase = 'absent'", refused},
      {"unchanged update", upd + "phase = phase", refused},
      {"unresolved to echoed", upd + "phase = 'echoed'", refused},
      {"observed delete recorded",
       insert("observed_local_deletes", kCandidate, {{"local_object_id", kObjC}, {"event_id", "'ev-c'"}}), nullptr},
      {"absent with another item", upd + "phase = 'absent', item_id = 'item-x'", refused},
      {"absent with another placement", upd + "phase = 'absent', placement = '{}'", refused},
      {"absent under another authority", upd + "phase = 'absent', authority_generation = 2", refused},
      {"absent", upd + "phase = 'absent'", nullptr},
      {"absent again", upd + "phase = 'absent'", refused},
      {"echoed while the delete is a candidate", upd + "phase = 'echoed'", refused},
      {"delete planned", delete_phase + "phase = 'planned', parent_object_id = " + kObjP +
                             ", source_operation_id = 'op-1', membership_digest = " + kDigest, nullptr},
      {"echoed while the delete is only planned", upd + "phase = 'echoed'", refused},
      {"delete echoed", delete_phase + "phase = 'echoed'", nullptr},
      {"absent to unresolved", upd + "phase = 'unresolved'", refused},
      {"echoed", upd + "phase = 'echoed'", nullptr},
      {"echoed to absent", upd + "phase = 'absent'", refused},
      {"deleted", "DELETE FROM observed_local_delete_scopes", "observed scope is retained"},
  });
  EXPECT_EQ(count("SELECT count(*) FROM observed_local_delete_scopes WHERE phase = 'echoed' AND item_id = 'item-c' "
                  "AND placement = '{\"component\":\"c\"}' AND authority_generation = 1"),
            1);
}

TEST_F(SchemaDeletes, directory_delete_checks_and_keys_refuse_bad_rows) {
  auto& c = db();
  const std::string big_json = "'\"" + std::string(65535, 'x') + "\"'";  // 65537 characters
  run_cases(c, {
      {"format version 2", insert("directory_delete_seals", kSeal, {{"format_version", "2"}}), "format_version = 1"},
      {"authority generation 0", insert("directory_delete_seals", kSeal, {{"authority_generation", "0"}}),
       "authority_generation > 0"},
      {"provider generation 0", insert("directory_delete_seals", kSeal, {{"provider_generation", "0"}}),
       "provider_generation > 0"},
      {"session generation 0", insert("directory_delete_seals", kSeal, {{"session_generation", "0"}}),
       "session_generation > 0"},
      {"membership generation 0", insert("directory_delete_seals", kSeal, {{"membership_generation", "0"}}),
       "membership_generation > 0"},
      {"root platform key of 16 bytes", insert("directory_delete_seals", kSeal, {{"root_platform_key", blob(16, 1)}}),
       "length(root_platform_key) = 32"},
      {"parent facts with a space", insert("directory_delete_seals", kSeal, {{"parent_facts_json", R"('{"a": 1}')"}}),
       "json(parent_facts_json) = parent_facts_json"},
      {"parent facts over 65536", insert("directory_delete_seals", kSeal, {{"parent_facts_json", big_json}}),
       "length(parent_facts_json) <= 65536"},
      {"negative member count", insert("directory_delete_seals", kSeal, {{"member_count", "-1"}}), "member_count >= 0"},
      {"members digest of 31 bytes", insert("directory_delete_seals", kSeal, {{"members_digest", blob(31, 1)}}),
       "length(members_digest) = 32"},
      {"unknown seal phase", insert("directory_delete_seals", kSeal, {{"phase", "'deleted'"}}), "phase IN"},
      {"seal without proposal", insert("directory_delete_seals", kSeal, {{"proposal_id", "'prop-9'"}}),
       "FOREIGN KEY constraint failed"},
  });
  exec_ok(c, insert("directory_delete_seals", kSeal));
  exec_refused(c, insert("directory_delete_seals", kSeal),
               "UNIQUE constraint failed: directory_delete_seals.root_key, directory_delete_seals.proposal_id");

  const std::string item = "'item'";
  const std::vector<std::pair<const char*, Cols>> accepted = {
      {"canonical only",
       {{"member_key", "'member-1'"}, {"variant", "'canonical_only'"}, {"item_id", item}, {"platform_key", "NULL"}}},
      {"link only", {{"member_key", "'member-2'"}, {"variant", "'link_only'"}, {"item_id", item}}},
      {"catalog with item",
       {{"member_key", "'member-3'"}, {"variant", "'catalog'"}, {"item_id", item}, {"local_object_id", kObjM1}}},
      {"catalog without item", {{"member_key", "'member-4'"}, {"variant", "'catalog'"}, {"local_object_id", kObjM1}}},
      {"terminal catalog",
       {{"member_key", "'member-5'"}, {"variant", "'terminal_catalog'"}, {"local_object_id", kObjM1}}},
      {"physical only", {{"member_key", "'member-6'"}}},
      {"key of 2048 characters", {{"member_key", "'" + std::string(2048, 'k') + "'"}}},
  };
  for (const auto& [name, changes] : accepted) {
    SCOPED_TRACE(name);
    exec_ok(c, insert("directory_delete_members", kMember, changes));
  }
  EXPECT_EQ(count("SELECT count(*) FROM directory_delete_members"), 7);

  const char* by_variant = "CASE WHEN variant = 'canonical_only'";
  run_cases(c, {
      {"canonical only with platform key",
       insert("directory_delete_members", kMember, {{"variant", "'canonical_only'"}, {"item_id", item}}), by_variant},
      {"canonical only without item",
       insert("directory_delete_members", kMember, {{"variant", "'canonical_only'"}, {"platform_key", "NULL"}}),
       by_variant},
      {"link only without platform key",
       insert("directory_delete_members", kMember,
              {{"variant", "'link_only'"}, {"item_id", item}, {"platform_key", "NULL"}}),
       by_variant},
      {"link only with local object",
       insert("directory_delete_members", kMember,
              {{"variant", "'link_only'"}, {"item_id", item}, {"local_object_id", kObjM1}}),
       by_variant},
      {"catalog without local object", insert("directory_delete_members", kMember, {{"variant", "'catalog'"}}),
       by_variant},
      {"terminal catalog without platform key",
       insert("directory_delete_members", kMember,
              {{"variant", "'terminal_catalog'"}, {"local_object_id", kObjM1}, {"platform_key", "NULL"}}),
       by_variant},
      {"physical only with item", insert("directory_delete_members", kMember, {{"item_id", item}}), by_variant},
      {"physical only with local object", insert("directory_delete_members", kMember, {{"local_object_id", kObjM1}}),
       by_variant},
      {"physical only without platform key", insert("directory_delete_members", kMember, {{"platform_key", "NULL"}}),
       by_variant},
      {"unknown variant", insert("directory_delete_members", kMember, {{"variant", "'folder'"}}), "variant IN"},
      {"empty member key", insert("directory_delete_members", kMember, {{"member_key", "''"}}),
       "length(member_key) BETWEEN 1 AND 2048"},
      {"member key of 2049 characters",
       insert("directory_delete_members", kMember, {{"member_key", "'" + std::string(2049, 'k') + "'"}}),
       "length(member_key) BETWEEN 1 AND 2048"},
      {"local object id of 31 bytes",
       insert("directory_delete_members", kMember,
              {{"variant", "'catalog'"}, {"local_object_id", blob(31, 0xe1)}, {"member_key", "'x'"}}),
       "length(local_object_id) = 32"},
      {"platform key of 33 bytes", insert("directory_delete_members", kMember, {{"platform_key", blob(33, 1)}}),
       "length(platform_key) = 32"},
      {"member facts with a space", insert("directory_delete_members", kMember, {{"facts_json", R"('[1, 2]')"}}),
       "json(facts_json) = facts_json"},
      {"member facts over 65536", insert("directory_delete_members", kMember, {{"facts_json", big_json}}),
       "length(facts_json) <= 65536"},
      {"unknown local object",
       insert("directory_delete_members", kMember,
              {{"variant", "'catalog'"}, {"local_object_id", blob(32, 0xee)}, {"member_key", "'x'"}}),
       "FOREIGN KEY constraint failed"},
      {"member key taken", insert("directory_delete_members", kMember, {{"member_key", "'member-1'"}}),
       "UNIQUE constraint failed: directory_delete_members.root_key"},
      // Outside an explicit transaction the statement is its own commit.
      {"member without seal", insert("directory_delete_members", kMember, {{"proposal_id", "'prop-2'"}}),
       "FOREIGN KEY constraint failed"},
  });
  EXPECT_EQ(count("SELECT count(*) FROM directory_delete_members"), 7);
}

TEST_F(SchemaDeletes, directory_delete_seal_moves_only_along_its_steps) {
  auto& c = db();
  exec_ok(c, insert("directory_delete_seals", kSeal, {{"member_count", "1"}}));
  exec_ok(c, insert("directory_delete_seals", kSeal, {{"proposal_id", "'prop-2'"}}));
  exec_ok(c, insert("directory_delete_members", kMember));
  const char* refused = "immutable directory delete seal";
  const std::string upd = "UPDATE directory_delete_seals SET ";
  const std::string p1 = " WHERE proposal_id = 'prop-1'";
  const std::string p2 = " WHERE proposal_id = 'prop-2'";
  run_cases(c, {
      {"unchanged update", upd + "phase = phase" + p1, refused},
      {"accepted to echoed", upd + "phase = 'echoed'" + p1, refused},
      {"absent with another member count", upd + "phase = 'absent', member_count = 2" + p1, refused},
      {"absent with other parent facts", upd + "phase = 'absent', parent_facts_json = '{\"a\":1}'" + p1, refused},
      {"absent under another authority", upd + "phase = 'absent', authority_generation = 2" + p1, refused},
      {"fact changed without phase step", upd + "members_digest = " + blob(32, 1) + p1, refused},
      {"accepted to absent", upd + "phase = 'absent'" + p1, nullptr},
      {"absent to cancelled", upd + "phase = 'cancelled'" + p1, refused},
      {"absent to accepted", upd + "phase = 'accepted'" + p1, refused},
      {"absent to echoed", upd + "phase = 'echoed'" + p1, nullptr},
      {"echoed to echoed", upd + "phase = 'echoed'" + p1, refused},
      {"accepted to cancelled", upd + "phase = 'cancelled'" + p2, nullptr},
      {"cancelled to accepted", upd + "phase = 'accepted'" + p2, refused},
      {"cancelled to absent", upd + "phase = 'absent'" + p2, refused},
      {"seal deleted", "DELETE FROM directory_delete_seals" + p1, refused},
      {"member rewritten", "UPDATE directory_delete_members SET facts_json = '{\"a\":1}'",
       "immutable directory delete member"},
      {"member written unchanged", "UPDATE directory_delete_members SET member_key = member_key",
       "immutable directory delete member"},
      {"member deleted", "DELETE FROM directory_delete_members", "immutable directory delete member"},
  });
  EXPECT_EQ(count("SELECT count(*) FROM directory_delete_seals WHERE proposal_id = 'prop-1' AND phase = 'echoed' "
                  "AND member_count = 1 AND authority_generation = 1 AND members_digest = " + kDigest),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM directory_delete_seals WHERE proposal_id = 'prop-2' AND phase = 'cancelled'"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM directory_delete_members WHERE facts_json = '{}'"), 1);
}

TEST_F(SchemaDeletes, directory_delete_members_need_their_seal_at_commit) {
  auto& c = db();
  {
    auto tx = c.begin();
    ASSERT_TRUE(tx.has_value()) << tx.error().describe();
    exec_ok(c, insert("directory_delete_members", kMember, {{"proposal_id", "'prop-2'"}}));
    auto committed = tx->commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_TRUE(committed.error().is_constraint()) << committed.error().describe();
    EXPECT_NE(committed.error().message.find("FOREIGN KEY constraint failed"), std::string::npos)
        << committed.error().message;
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count("SELECT count(*) FROM directory_delete_members"), 0);

  // Members first, then their seal: the deferred key is satisfied by commit.
  {
    auto tx = c.begin();
    ASSERT_TRUE(tx.has_value()) << tx.error().describe();
    exec_ok(c, insert("directory_delete_members", kMember, {{"proposal_id", "'prop-2'"}}));
    exec_ok(c, insert("directory_delete_members", kMember,
                      {{"proposal_id", "'prop-2'"}, {"member_key", "'n'"}, {"variant", "'catalog'"},
                       {"local_object_id", kObjM1}}));
    exec_ok(c, insert("directory_delete_seals", kSeal, {{"proposal_id", "'prop-2'"}, {"member_count", "2"}}));
    auto committed = tx->commit();
    ASSERT_TRUE(committed.has_value()) << committed.error().describe();
  }
  EXPECT_EQ(count("SELECT count(*) FROM directory_delete_members WHERE proposal_id = 'prop-2'"), 2);
}

TEST_F(SchemaDeletes, parents_of_delete_facts_cannot_be_deleted) {
  auto& c = db();
  exec_ok(c, insert("observed_local_deletes", kPlanned, {{"authority_generation", "2"}}));
  exec_ok(c, insert("observed_local_delete_scopes", kScope, {{"local_object_id", kObjM2}}));
  exec_ok(c, insert("directory_delete_seals", kSeal));
  exec_ok(c, insert("directory_delete_members", kMember,
                    {{"variant", "'catalog'"}, {"local_object_id", kObjM1}}));
  run_cases(c, {
      {"operation of an observed delete", "DELETE FROM operation_tasks WHERE operation_id = 'op-1'",
       "FOREIGN KEY constraint failed"},
      {"authority of an observed delete", "DELETE FROM root_authority_generations WHERE authority_generation = 2",
       "FOREIGN KEY constraint failed"},
      {"object of a scope", "DELETE FROM local_objects WHERE local_object_id = " + kObjM2,
       "FOREIGN KEY constraint failed"},
      {"object of a directory member", "DELETE FROM local_objects WHERE local_object_id = " + kObjM1,
       "FOREIGN KEY constraint failed"},
      {"proposal of a seal", "DELETE FROM preoperation_proposals WHERE proposal_id = 'prop-1'",
       "FOREIGN KEY constraint failed"},
  });
  // The unreferenced proposal goes, which shows the refusal above is the seal's.
  exec_ok(c, "DELETE FROM preoperation_proposals WHERE proposal_id = 'prop-2'");
  EXPECT_EQ(count("SELECT count(*) FROM local_objects"), 6);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
