#include <gtest/gtest.h>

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
using test::Case;
using test::Cols;
using test::exec_ok;
using test::exec_refused;
using test::insert;
using test::placement;
using test::run_cases;
using test::with;

const std::string kObjA = blob(32, 0xa1);
const std::string kObjB = blob(32, 0xb1);
const std::string kPkA = blob(32, 0xa2);
const std::string kPkB = blob(32, 0xb2);
const std::string kCopyId = blob(32, 0xc0);
const std::string kSha = blob(32, 0x5a);
const std::string kMd5 = blob(16, 0x3d);
const std::string kToken = blob(32, 0x7e);

// A sealed source of generation 1 without copy and without base.
const Cols kSource = {
    {"root_key", "'r'"},
    {"conflict_id", "'c1'"},
    {"generation", "1"},
    {"authority_generation", "1"},
    {"local_object_id", kObjA},
    {"platform_key", kPkA},
    {"identity_generation", "1"},
    {"sequence", "1"},
    {"creation_evidence", "0"},
    {"modified_100ns", "0"},
    {"size", "10"},
    {"journal_id", blob(8, 0x01)},
    {"usn", "1"},
    {"placement", R"('{"component":"a.txt"}')"},
    {"canonical_snapshot", "'{}'"},
    {"source_relationship", "'ordinary'"},
    {"phase", "'source_sealed'"},
    {"sha256", kSha},
    {"md5", kMd5},
};

// The copy facts of kSource's saved copy.
const Cols kCopy = {
    {"copy_component", "'a (copy).txt'"},
    {"copy_identity", kCopyId},
    {"copy_creation", "5"},
    {"copy_parent_creation", "6"},
    {"copy_size", "10"},
    {"copy_sha256", kSha},
    {"copy_md5", kMd5},
};

const Cols kCopyDurable = with(kCopy, {{"phase", "'copy_durable'"}});

// A retirement turn in progress for generation 1.
const Cols kReleasing = {
    {"root_key", "'r'"},
    {"conflict_id", "'c1'"},
    {"generation", "1"},
    {"turn", "1"},
    {"facts", "'{}'"},
    {"phase", "'releasing'"},
    {"native_uncertain", "1"},
};

const Cols kCompleted = with(kReleasing, {{"phase", "'completed'"},
                                          {"native_uncertain", "0"},
                                          {"effect_authorized", "1"},
                                          {"guard_certificate", "'{}'"},
                                          {"completion_kind", "'native_disposition_and_extinction'"}});

const Cols kChild = {
    {"root_key", "'r'"},
    {"conflict_id", "'c1'"},
    {"generation", "1"},
    {"retirement_turn", "1"},
    {"business_operation_id", "'op-business'"},
    {"business_lease_generation", "1"},
    {"child_operation_id", "'op-child'"},
    {"child_definition", "'{}'"},
    {"canonical_snapshot", "'{}'"},
    {"phase", "'planned'"},
};

// One root with an authority generation, two local objects, a conflict family
// with two generations and a recovery record for generation 1, the rows these
// tables hang from.
class SchemaLocalConflicts : public test::SchemaTest {
 protected:
  void SetUp() override {
    auto& c = db_;
    exec_ok(c, "INSERT INTO sync_roots (root_key) VALUES ('r')");
    exec_ok(c, authority_generation_row("r", 1));
    for (const auto& [obj, pk, name] : {std::tuple{kObjA, kPkA, "a.txt"}, std::tuple{kObjB, kPkB, "b.txt"}}) {
      exec_ok(c, "INSERT INTO local_objects (root_key, local_object_id, platform_key, platform_identity_generation, "
                 "creation_evidence, kind, lifecycle, dirty_state, current_placement, current_size, "
                 "current_modified_100ns, local_change_sequence, last_event_id, last_event_unix_ms, last_order) "
                 "VALUES ('r', " + obj + ", " + pk + ", 1, 0, 'file', 'present', 'clean', " + placement(name) +
                 ", 10, 0, 1, 'ev-" + name + "', 0, 1)");
    }
    exec_ok(c, "INSERT INTO conflict_records (conflict_id, root_key, item_id, scope_id, conflict_kind, "
               "conflict_state, source_events_json) VALUES ('c1', 'r', 'item-1', 'scope-1', 'unique_content', "
               "'detected', '[]')");
    exec_ok(c, "INSERT INTO conflict_generations (root_key, conflict_id, item_id, generation, predecessor_generation, "
               "frozen_local_sequence, generation_state, planned_local_object_identity, active_operation_revision) "
               "VALUES ('r', 'c1', 'item-1', 1, NULL, 0, 'detected', zeroblob(37), 1), "
               "('r', 'c1', 'item-1', 2, 1, 0, 'detected', zeroblob(37), 1)");
    exec_ok(c, "INSERT INTO operation_tasks (root_key, operation_id, plan_id, generation, intent, executor_family, "
               "priority, source_event_ids, affected_identities, preconditions, payload, idempotency_key, "
               "created_order) VALUES ('r', 'op-preserve', 'plan', 1, 'preserve_conflict', 'platform', "
               "'p2_safety', '[]', '[]', '[]', '{}', 'idem-preserve', 0)");
    exec_ok(c, "INSERT INTO operation_attempts (root_key, operation_id, attempt_number, state) "
               "VALUES ('r', 'op-preserve', 1, 'running')");
    exec_ok(c, "INSERT INTO preservation_checkpoints (root_key, operation_id, attempt_number, attempt_identity, "
               "family_id, family_generation, operation_revision, lease_generation, frozen_local_sequence, "
               "frozen_source_identity, frozen_fingerprint, phase, checkpoint_order) VALUES ('r', 'op-preserve', 1, "
               "zeroblob(37), 'c1', 1, 1, 1, 0, " + kPkA + ", 'fp', 'preservation_pending', 0)");
    exec_ok(c, "INSERT INTO recovery_records (recovery_id, root_key, conflict_id, family_generation, operation_id, "
               "operation_revision, record_kind, destination_identity, new_local_object_identity, "
               "notification_state, link_validity, resolution_state) VALUES ('rec-1', 'r', 'c1', 1, 'op-preserve', "
               "1, 'ordinary', " + kCopyId + ", zeroblob(32), 'visible', 'valid', 'durable')");
  }
};

TEST_F(SchemaLocalConflicts, valid_rows_of_every_table_are_accepted) {
  auto& c = db();
  exec_ok(c, insert("local_conflict_sources", kSource, kCopyDurable));
  // Generation 2: still waiting for its source, copy name already chosen, with a base.
  exec_ok(c, insert("local_conflict_sources", kSource,
                    {{"generation", "2"},
                     {"local_object_id", kObjB},
                     {"platform_key", kPkB},
                     {"phase", "'awaiting_source'"},
                     {"sha256", "NULL"},
                     {"md5", "NULL"},
                     {"copy_component", "'b (copy).txt'"},
                     {"source_link_token", kToken},
                     {"source_relationship", "'office_plain_successor'"},
                     {"frozen_base_revision", "0"},
                     {"frozen_base_version", "1"},
                     {"frozen_base_fingerprint", "'fp'"}}));
  exec_ok(c, insert("local_conflict_original_retirements", kCompleted,
                    {{"observation_deferred", "1"}, {"target_absence_observation", R"('{"absent":true}')"}}));
  exec_ok(c, insert("local_conflict_original_retirements", kReleasing, {{"turn", "2"}}));
  exec_ok(c, insert("local_conflict_original_retirements", kReleasing, {{"generation", "2"}}));
  exec_ok(c, insert("local_conflict_business_children", kChild));
  exec_ok(c, insert("local_conflict_business_children", kChild,
                    {{"generation", "2"},
                     {"business_operation_id", "'op-business-2'"},
                     {"child_operation_id", "'op-child-2'"},
                     {"phase", "'completed'"},
                     {"child_epoch", "3"},
                     {"child_link_token", kToken},
                     {"completion_certificate", R"('{"ok":true}')"}}));
  exec_ok(c, "INSERT INTO local_conflict_attention (recovery_id) VALUES ('rec-1')");

  EXPECT_EQ(count("SELECT count(*) FROM local_conflict_sources"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM local_conflict_original_retirements"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM local_conflict_business_children"), 2);
  // Attention starts unreviewed, available and unconsumed.
  EXPECT_EQ(count("SELECT count(*) FROM local_conflict_attention WHERE review_state = 'needs_review' "
                  "AND presence_state = 'available' AND notice_consumed = 0"),
            1);
  // Defaults of a turn: not authorized, not deferred.
  EXPECT_EQ(count("SELECT effect_authorized + observation_deferred FROM local_conflict_original_retirements "
                  "WHERE generation = 2"),
            0);
}

TEST_F(SchemaLocalConflicts, sources_accept_each_phase_with_the_facts_it_needs) {
  auto& c = db();
  const std::vector<std::pair<const char*, Cols>> accepted = {
      {"blocked without digests", {{"phase", "'blocked'"}, {"sha256", "NULL"}, {"md5", "NULL"}}},
      {"blocked with both digests", {{"phase", "'blocked'"}}},
      {"original releasing with copy", with(kCopy, {{"phase", "'original_releasing'"}})},
      {"original completed without copy", {{"phase", "'original_completed'"}}},
      {"copy name chosen before the copy", {{"copy_component", "'x.txt'"}}},
      {"base revision zero", {{"frozen_base_revision", "0"}, {"frozen_base_version", "1"},
                              {"frozen_base_fingerprint", "'f'"}}},
  };
  for (const auto& [name, changes] : accepted) {
    SCOPED_TRACE(name);
    exec_ok(c, insert("local_conflict_sources", kSource, changes));
    exec_ok(c, "DELETE FROM local_conflict_sources");
  }
}

TEST_F(SchemaLocalConflicts, source_checks_and_keys_refuse_bad_rows) {
  auto& c = db();
  const std::string long_name(1025, 'n');
  const std::vector<Case> cases = {
      {"generation 17", insert("local_conflict_sources", kSource, {{"generation", "17"}}),
       "generation BETWEEN 1 AND 16"},
      {"authority generation 0", insert("local_conflict_sources", kSource, {{"authority_generation", "0"}}),
       "authority_generation > 0"},
      {"object id of 31 bytes", insert("local_conflict_sources", kSource, {{"local_object_id", blob(31, 0xa1)}}),
       "length(local_object_id) = 32"},
      {"sequence 0", insert("local_conflict_sources", kSource, {{"sequence", "0"}}), "sequence > 0"},
      {"negative size", insert("local_conflict_sources", kSource, {{"size", "-1"}}), "size >= 0"},
      {"journal id of 7 bytes", insert("local_conflict_sources", kSource, {{"journal_id", blob(7, 1)}}),
       "length(journal_id) = 8"},
      {"usn 0", insert("local_conflict_sources", kSource, {{"usn", "0"}}), "usn > 0"},
      {"placement with a space", insert("local_conflict_sources", kSource, {{"placement", R"('{"component": "a"}')"}}),
       "json(placement) = placement"},
      {"placement as array", insert("local_conflict_sources", kSource, {{"placement", "'[]'"}}),
       "json_type(placement) = 'object'"},
      {"malformed placement", insert("local_conflict_sources", kSource, {{"placement", "'{'"}}),
       "json_valid(placement)"},
      {"snapshot as array", insert("local_conflict_sources", kSource, {{"canonical_snapshot", "'[1]'"}}),
       "json_type(canonical_snapshot) = 'object'"},
      {"snapshot over 65536", insert("local_conflict_sources", kSource,
                                     {{"canonical_snapshot", "'{\"a\":\"" + std::string(65529, 's') + "\"}'"}}),
       "length(canonical_snapshot) <= 65536"},
      {"link token of 16 bytes", insert("local_conflict_sources", kSource, {{"source_link_token", blob(16, 7)}}),
       "length(source_link_token) = 32"},
      {"unknown relationship", insert("local_conflict_sources", kSource, {{"source_relationship", "'successor'"}}),
       "source_relationship IN"},
      {"office successor without link token",
       insert("local_conflict_sources", kSource, {{"source_relationship", "'office_plain_successor'"}}),
       "source_relationship <> 'office_plain_successor'"},
      {"copy name of 1025 characters",
       insert("local_conflict_sources", kSource, {{"copy_component", "'" + long_name + "'"}}),
       "length(copy_component) BETWEEN 1 AND 1024"},
      {"unknown phase", insert("local_conflict_sources", kSource, {{"phase", "'sealed'"}}), "phase IN"},
      {"sha256 of 31 bytes", insert("local_conflict_sources", kSource, {{"sha256", blob(31, 1)}}),
       "length(sha256) = 32"},
      {"md5 of 32 bytes", insert("local_conflict_sources", kSource, {{"md5", blob(32, 1)}}), "length(md5) = 16"},
      // Seal check.
      {"sealed without md5", insert("local_conflict_sources", kSource, {{"md5", "NULL"}}),
       "CASE phase WHEN 'awaiting_source'"},
      {"awaiting source with digests", insert("local_conflict_sources", kSource, {{"phase", "'awaiting_source'"}}),
       "CASE phase WHEN 'awaiting_source'"},
      {"awaiting source with sha256 only",
       insert("local_conflict_sources", kSource, {{"phase", "'awaiting_source'"}, {"md5", "NULL"}}),
       "CASE phase WHEN 'awaiting_source'"},
      {"blocked with sha256 only", insert("local_conflict_sources", kSource, {{"phase", "'blocked'"}, {"md5", "NULL"}}),
       "CASE phase WHEN 'awaiting_source'"},
      {"completed without digests",
       insert("local_conflict_sources", kSource, {{"phase", "'original_completed'"}, {"sha256", "NULL"}, {"md5", "NULL"}}),
       "CASE phase WHEN 'awaiting_source'"},
      // Copy check, each from a valid copy with one fact broken.
      {"copy one byte larger", insert("local_conflict_sources", kSource, with(kCopyDurable, {{"copy_size", "11"}})),
       "copy_size = size"},
      {"copy identity equals the platform key",
       insert("local_conflict_sources", kSource, with(kCopyDurable, {{"copy_identity", kPkA}})),
       "copy_identity <> platform_key"},
      {"copy identity of 31 bytes",
       insert("local_conflict_sources", kSource, with(kCopyDurable, {{"copy_identity", blob(31, 0xc0)}})),
       "length(copy_identity) = 32"},
      {"copy creation 0", insert("local_conflict_sources", kSource, with(kCopyDurable, {{"copy_creation", "0"}})),
       "copy_creation > 0"},
      {"copy parent creation 0",
       insert("local_conflict_sources", kSource, with(kCopyDurable, {{"copy_parent_creation", "0"}})),
       "copy_parent_creation > 0"},
      {"copy sha256 differs", insert("local_conflict_sources", kSource, with(kCopyDurable, {{"copy_sha256", blob(32, 1)}})),
       "copy_sha256 = sha256"},
      {"copy md5 differs", insert("local_conflict_sources", kSource, with(kCopyDurable, {{"copy_md5", blob(16, 1)}})),
       "copy_md5 = md5"},
      {"copy facts without a name",
       insert("local_conflict_sources", kSource, with(kCopyDurable, {{"copy_component", "NULL"}})),
       "copy_component IS NOT NULL"},
      {"copy facts without md5 of the copy",
       insert("local_conflict_sources", kSource, with(kCopyDurable, {{"copy_md5", "NULL"}})),
       "copy_md5 IS NOT NULL"},
      {"copy facts on a blocked source without digests",
       insert("local_conflict_sources", kSource,
              with(kCopy, {{"phase", "'blocked'"}, {"sha256", "NULL"}, {"md5", "NULL"}})),
       "sha256 IS NOT NULL AND md5 IS NOT NULL AND length(copy_identity)"},
      {"copy durable without copy", insert("local_conflict_sources", kSource, {{"phase", "'copy_durable'"}}),
       "phase <> 'copy_durable'"},
      {"copy durable with only a name",
       insert("local_conflict_sources", kSource, {{"phase", "'copy_durable'"}, {"copy_component", "'x'"}}),
       "phase <> 'copy_durable'"},
      // Frozen base check.
      {"base revision alone", insert("local_conflict_sources", kSource, {{"frozen_base_revision", "4"}}),
       "frozen_base_revision IS NULL AND"},
      {"base without fingerprint",
       insert("local_conflict_sources", kSource, {{"frozen_base_revision", "4"}, {"frozen_base_version", "1"}}),
       "frozen_base_revision IS NULL AND"},
      {"base version 0",
       insert("local_conflict_sources", kSource,
              {{"frozen_base_revision", "4"}, {"frozen_base_version", "0"}, {"frozen_base_fingerprint", "'f'"}}),
       "frozen_base_revision IS NULL AND"},
      {"base revision -1",
       insert("local_conflict_sources", kSource,
              {{"frozen_base_revision", "-1"}, {"frozen_base_version", "1"}, {"frozen_base_fingerprint", "'f'"}}),
       "frozen_base_revision IS NULL AND"},
      {"empty base fingerprint",
       insert("local_conflict_sources", kSource,
              {{"frozen_base_revision", "4"}, {"frozen_base_version", "1"}, {"frozen_base_fingerprint", "''"}}),
       "frozen_base_revision IS NULL AND"},
      // Keys.
      {"generation without conflict generation", insert("local_conflict_sources", kSource, {{"generation", "3"}}),
       "FOREIGN KEY constraint failed"},
      {"unknown authority generation", insert("local_conflict_sources", kSource, {{"authority_generation", "2"}}),
       "FOREIGN KEY constraint failed"},
      {"unknown local object", insert("local_conflict_sources", kSource, {{"local_object_id", blob(32, 0xee)}}),
       "FOREIGN KEY constraint failed"},
      {"other root", insert("local_conflict_sources", kSource, {{"root_key", "'other'"}}),
       "FOREIGN KEY constraint failed"},
  };
  run_cases(c, cases);
  EXPECT_EQ(count("SELECT count(*) FROM local_conflict_sources"), 0);

  exec_ok(c, insert("local_conflict_sources", kSource));
  exec_refused(c, insert("local_conflict_sources", kSource, {{"generation", "2"}}),
               "UNIQUE constraint failed: local_conflict_sources.root_key, local_conflict_sources.local_object_id, "
               "local_conflict_sources.sequence");
  exec_refused(c, insert("local_conflict_sources", kSource, {{"local_object_id", kObjB}}),
               "UNIQUE constraint failed: local_conflict_sources.root_key, local_conflict_sources.conflict_id");
}

TEST_F(SchemaLocalConflicts, source_basis_and_link_are_frozen) {
  auto& c = db();
  exec_ok(c, insert("local_conflict_sources", kSource));
  exec_ok(c, insert("local_conflict_sources", kSource,
                    {{"generation", "2"},
                     {"local_object_id", kObjB},
                     {"platform_key", kPkB},
                     {"source_link_token", kToken},
                     {"frozen_base_revision", "7"},
                     {"frozen_base_version", "2"},
                     {"frozen_base_fingerprint", "'fp'"}}));
  const std::string g1 = " WHERE generation = 1";
  const std::string g2 = " WHERE generation = 2";
  const char* basis = "immutable local conflict source basis";
  const char* link = "source link history retained";
  run_cases(c, {
      {"base set after insert",
       "UPDATE local_conflict_sources SET frozen_base_revision = 1, frozen_base_version = 1, "
       "frozen_base_fingerprint = 'f'" + g1, basis},
      {"base rewritten with its values",
       "UPDATE local_conflict_sources SET frozen_base_revision = 7, frozen_base_version = 2, "
       "frozen_base_fingerprint = 'fp'" + g2, nullptr},
      {"base fingerprint changed", "UPDATE local_conflict_sources SET frozen_base_fingerprint = 'fq'" + g2, basis},
      {"base cleared", "UPDATE local_conflict_sources SET frozen_base_revision = NULL, frozen_base_version = NULL, "
                       "frozen_base_fingerprint = NULL" + g2, basis},
      {"copy name chosen", "UPDATE local_conflict_sources SET copy_component = 'a (copy).txt'" + g1, nullptr},
      {"copy name written again", "UPDATE local_conflict_sources SET copy_component = 'a (copy).txt'" + g1, nullptr},
      {"copy name changed", "UPDATE local_conflict_sources SET copy_component = 'a (2).txt'" + g1, basis},
      {"copy name cleared", "UPDATE local_conflict_sources SET copy_component = NULL" + g1, basis},
      {"copy made durable", "UPDATE local_conflict_sources SET phase = 'copy_durable', copy_identity = " + kCopyId +
                                ", copy_creation = 5, copy_parent_creation = 6, copy_size = 10, copy_sha256 = " +
                                kSha + ", copy_md5 = " + kMd5 + g1, nullptr},
      {"link token added", "UPDATE local_conflict_sources SET source_link_token = " + kToken + g1, link},
      {"relationship written with its value", "UPDATE local_conflict_sources SET source_relationship = 'ordinary'" + g1,
       nullptr},
      {"relationship changed",
       "UPDATE local_conflict_sources SET source_relationship = 'office_plain_successor'" + g2, link},
      {"link token changed", "UPDATE local_conflict_sources SET source_link_token = " + blob(32, 0x7f) + g2, link},
      {"link token removed", "UPDATE local_conflict_sources SET source_link_token = NULL" + g2, link},
      {"phase moves on", "UPDATE local_conflict_sources SET phase = 'original_releasing'", nullptr},
  });
  EXPECT_EQ(count("SELECT count(*) FROM local_conflict_sources WHERE copy_component = 'a (copy).txt' "
                  "AND source_link_token IS NULL AND frozen_base_revision IS NULL AND generation = 1"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM local_conflict_sources WHERE frozen_base_fingerprint = 'fp' "
                  "AND source_link_token = " + kToken + " AND source_relationship = 'ordinary' AND generation = 2"),
            1);
}

TEST_F(SchemaLocalConflicts, sources_keep_their_parents) {
  auto& c = db();
  // Generation 2, object B and authority 2 are named by nothing but this source.
  exec_ok(c, authority_generation_row("r", 2, 2));
  exec_ok(c, insert("local_conflict_sources", kSource,
                    {{"generation", "2"}, {"authority_generation", "2"}, {"local_object_id", kObjB},
                     {"platform_key", kPkB}}));
  exec_refused(c, "DELETE FROM local_objects WHERE local_object_id = " + kObjB, "FOREIGN KEY constraint failed");
  exec_refused(c, "DELETE FROM conflict_generations WHERE generation = 2", "FOREIGN KEY constraint failed");
  exec_refused(c, "DELETE FROM root_authority_generations WHERE authority_generation = 2",
               "FOREIGN KEY constraint failed");
  // A source goes only while no retirement turn refers to it.
  exec_ok(c, insert("local_conflict_original_retirements", kReleasing, {{"generation", "2"}}));
  exec_refused(c, "DELETE FROM local_conflict_sources", "FOREIGN KEY constraint failed");
  EXPECT_EQ(count("SELECT count(*) FROM local_conflict_sources"), 1);
}

TEST_F(SchemaLocalConflicts, attention_checks_refuse_contradictions) {
  auto& c = db();
  const std::vector<Case> cases = {
      {"copy removed but available",
       "INSERT INTO local_conflict_attention (recovery_id, review_state) VALUES ('rec-1', 'copy_removed')",
       "NOT (review_state = 'copy_removed' AND presence_state = 'available')"},
      {"removed outside while needing review",
       "INSERT INTO local_conflict_attention (recovery_id, presence_state) VALUES ('rec-1', 'removed_outside')",
       "presence_state <> 'removed_outside'"},
      {"unknown review word", "INSERT INTO local_conflict_attention (recovery_id, review_state) VALUES ('rec-1', 'seen')",
       "review_state IN"},
      {"unknown presence word",
       "INSERT INTO local_conflict_attention (recovery_id, presence_state) VALUES ('rec-1', 'gone')",
       "presence_state IN"},
      {"notice flag 2", "INSERT INTO local_conflict_attention (recovery_id, notice_consumed) VALUES ('rec-1', 2)",
       "notice_consumed IN (0, 1)"},
      {"unknown recovery record", "INSERT INTO local_conflict_attention (recovery_id) VALUES ('rec-2')",
       "FOREIGN KEY constraint failed"},
  };
  run_cases(c, cases);
  EXPECT_EQ(count("SELECT count(*) FROM local_conflict_attention"), 0);

  exec_ok(c, "INSERT INTO local_conflict_attention (recovery_id) VALUES ('rec-1')");
  run_cases(c, {
      {"reviewed", "UPDATE local_conflict_attention SET review_state = 'reviewed', notice_consumed = 1", nullptr},
      {"removed outside after review", "UPDATE local_conflict_attention SET presence_state = 'removed_outside'", nullptr},
      {"copy removed while removed outside", "UPDATE local_conflict_attention SET review_state = 'copy_removed'",
       nullptr},
      {"available again while copy removed", "UPDATE local_conflict_attention SET presence_state = 'available'",
       "NOT (review_state = 'copy_removed' AND presence_state = 'available')"},
      {"presence unknown", "UPDATE local_conflict_attention SET presence_state = 'unknown'", nullptr},
  });
  // The recovery record cannot go while attention is tracked for it.
  exec_refused(c, "DELETE FROM recovery_records", "FOREIGN KEY constraint failed");
}

TEST_F(SchemaLocalConflicts, retirement_checks_and_keys_refuse_bad_rows) {
  auto& c = db();
  exec_ok(c, insert("local_conflict_sources", kSource));
  const std::string big = "'\"" + std::string(131071, 'x') + "\"'";  // a JSON string of 131073 characters
  const std::vector<Case> cases = {
      {"generation 0", insert("local_conflict_original_retirements", kReleasing, {{"generation", "0"}}),
       "generation > 0"},
      {"turn 0", insert("local_conflict_original_retirements", kReleasing, {{"turn", "0"}}), "turn > 0"},
      {"facts with a space", insert("local_conflict_original_retirements", kReleasing, {{"facts", R"('{"a": 1}')"}}),
       "json(facts) = facts"},
      {"malformed facts", insert("local_conflict_original_retirements", kReleasing, {{"facts", "'{'"}}),
       "json_valid(facts)"},
      {"facts over 131072", insert("local_conflict_original_retirements", kReleasing, {{"facts", big}}),
       "length(facts) <= 131072"},
      {"unknown phase", insert("local_conflict_original_retirements", kReleasing, {{"phase", "'done'"}}), "phase IN"},
      {"native flag 2", insert("local_conflict_original_retirements", kReleasing, {{"native_uncertain", "2"}}),
       "native_uncertain IN (0, 1)"},
      {"releasing without native uncertainty",
       insert("local_conflict_original_retirements", kReleasing, {{"native_uncertain", "0"}}),
       "(native_uncertain = 1) = (phase = 'releasing')"},
      {"cancelled with native uncertainty",
       insert("local_conflict_original_retirements", kReleasing, {{"phase", "'cancelled_before_native'"}}),
       "(native_uncertain = 1) = (phase = 'releasing')"},
      {"authorized without certificate",
       insert("local_conflict_original_retirements", kReleasing, {{"effect_authorized", "1"}}),
       "(guard_certificate IS NOT NULL) = (effect_authorized = 1)"},
      {"certificate without authorization",
       insert("local_conflict_original_retirements", kReleasing, {{"guard_certificate", "'{}'"}}),
       "(guard_certificate IS NOT NULL) = (effect_authorized = 1)"},
      {"non-canonical certificate",
       insert("local_conflict_original_retirements", kReleasing,
              {{"effect_authorized", "1"}, {"guard_certificate", "'[1, 2]'"}}),
       "json(guard_certificate) = guard_certificate"},
      {"deferral flag 2", insert("local_conflict_original_retirements", kReleasing, {{"observation_deferred", "2"}}),
       "observation_deferred IN (0, 1)"},
      {"completed without authorization",
       insert("local_conflict_original_retirements", kCompleted,
              {{"effect_authorized", "0"}, {"guard_certificate", "NULL"}}),
       "phase <> 'completed' OR effect_authorized = 1"},
      {"completed without completion kind",
       insert("local_conflict_original_retirements", kCompleted, {{"completion_kind", "NULL"}}),
       "(completion_kind IS NOT NULL) = (phase = 'completed')"},
      {"completion kind while releasing",
       insert("local_conflict_original_retirements", kReleasing,
              {{"completion_kind", "'native_disposition_and_extinction'"}}),
       "(completion_kind IS NOT NULL) = (phase = 'completed')"},
      {"unknown completion kind",
       insert("local_conflict_original_retirements", kCompleted, {{"completion_kind", "'extinct'"}}),
       "completion_kind IN"},
      {"reconciled extinction without observation",
       insert("local_conflict_original_retirements", kCompleted, {{"completion_kind", "'reconciled_extinction'"}}),
       "(extinction_observation IS NOT NULL) = (completion_kind IS 'reconciled_extinction')"},
      {"extinction observation on a native disposition",
       insert("local_conflict_original_retirements", kCompleted, {{"extinction_observation", "'{}'"}}),
       "(extinction_observation IS NOT NULL) = (completion_kind IS 'reconciled_extinction')"},
      {"extinction observation while releasing",
       insert("local_conflict_original_retirements", kReleasing, {{"extinction_observation", "'{}'"}}),
       "(extinction_observation IS NOT NULL) = (completion_kind IS 'reconciled_extinction')"},
      {"target absence while releasing",
       insert("local_conflict_original_retirements", kReleasing, {{"target_absence_observation", "'{}'"}}),
       "target_absence_observation IS NULL OR"},
      {"turn of a generation without source",
       insert("local_conflict_original_retirements", kReleasing, {{"generation", "2"}}),
       "FOREIGN KEY constraint failed"},
  };
  run_cases(c, cases);
  EXPECT_EQ(count("SELECT count(*) FROM local_conflict_original_retirements"), 0);

  // Exactly at the size bound passes.
  exec_ok(c, insert("local_conflict_original_retirements", kCompleted,
                    {{"turn", "9"}, {"facts", "'\"" + std::string(131070, 'x') + "\"'"}}));
  exec_ok(c, insert("local_conflict_original_retirements", kReleasing));
  exec_refused(c, insert("local_conflict_original_retirements", kReleasing, {{"turn", "2"}}),
               "UNIQUE constraint failed: local_conflict_original_retirements.root_key");
  exec_refused(c, insert("local_conflict_original_retirements", kCompleted),
               "UNIQUE constraint failed: local_conflict_original_retirements.root_key, "
               "local_conflict_original_retirements.conflict_id, local_conflict_original_retirements.generation, "
               "local_conflict_original_retirements.turn");
}

TEST_F(SchemaLocalConflicts, retirement_turns_end_once_and_only_gain_evidence) {
  auto& c = db();
  exec_ok(c, insert("local_conflict_sources", kSource));
  exec_ok(c, insert("local_conflict_original_retirements", kReleasing));
  const char* refused = "immutable original retirement";
  const std::string t1 = " WHERE turn = 1";
  const std::string t2 = " WHERE turn = 2";
  const std::string t3 = " WHERE turn = 3";
  run_cases(c, {
      {"unchanged update", "UPDATE local_conflict_original_retirements SET phase = phase" + t1, nullptr},
      {"facts rewritten", "UPDATE local_conflict_original_retirements SET facts = '{\"a\":1}'" + t1, refused},
      {"turn renumbered", "UPDATE local_conflict_original_retirements SET turn = 5" + t1, refused},
      {"generation moved", "UPDATE local_conflict_original_retirements SET generation = 2" + t1, refused},
      {"effect authorized", "UPDATE local_conflict_original_retirements SET effect_authorized = 1, "
                            "guard_certificate = '{\"g\":1}'" + t1, nullptr},
      {"certificate rewritten", "UPDATE local_conflict_original_retirements SET guard_certificate = '{\"g\":2}'" + t1,
       refused},
      {"authorization withdrawn", "UPDATE local_conflict_original_retirements SET effect_authorized = 0, "
                                  "guard_certificate = NULL" + t1, refused},
      {"observation deferred", "UPDATE local_conflict_original_retirements SET observation_deferred = 1" + t1, nullptr},
      {"deferral cleared", "UPDATE local_conflict_original_retirements SET observation_deferred = 0" + t1, refused},
      {"completed by reconciliation",
       "UPDATE local_conflict_original_retirements SET phase = 'completed', native_uncertain = 0, "
       "completion_kind = 'reconciled_extinction', extinction_observation = '{\"e\":1}'" + t1, nullptr},
      {"reopened", "UPDATE local_conflict_original_retirements SET phase = 'releasing', native_uncertain = 1, "
                   "completion_kind = NULL, extinction_observation = NULL" + t1, refused},
      {"completed turn cancelled", "UPDATE local_conflict_original_retirements SET phase = 'cancelled_before_native'"
                                   ", completion_kind = NULL, extinction_observation = NULL" + t1, refused},
      {"completion kind rewritten",
       "UPDATE local_conflict_original_retirements SET completion_kind = 'native_disposition_and_extinction', "
       "extinction_observation = NULL" + t1, refused},
      {"extinction observation rewritten",
       "UPDATE local_conflict_original_retirements SET extinction_observation = '{\"e\":2}'" + t1, refused},
      {"target absence added", "UPDATE local_conflict_original_retirements SET target_absence_observation = '{}'" + t1,
       nullptr},
      {"target absence rewritten",
       "UPDATE local_conflict_original_retirements SET target_absence_observation = '{\"t\":1}'" + t1, refused},
      {"target absence removed",
       "UPDATE local_conflict_original_retirements SET target_absence_observation = NULL" + t1, refused},
      // The previous turn has left "releasing", so the next may start.
      {"second turn starts", insert("local_conflict_original_retirements", kReleasing, {{"turn", "2"}}), nullptr},
      {"second turn cancelled", "UPDATE local_conflict_original_retirements SET phase = 'cancelled_before_native', "
                                "native_uncertain = 0" + t2, nullptr},
      {"cancelled turn completed", "UPDATE local_conflict_original_retirements SET phase = 'completed', "
                                   "effect_authorized = 1, guard_certificate = '{}', "
                                   "completion_kind = 'native_disposition_and_extinction'" + t2, refused},
      {"third turn starts", insert("local_conflict_original_retirements", kReleasing, {{"turn", "3"}}), nullptr},
      {"releasing to releasing is no step", "UPDATE local_conflict_original_retirements SET facts = facts" + t3,
       nullptr},
      {"turn deleted", "DELETE FROM local_conflict_original_retirements" + t2, "original retirement history retained"},
  });
  EXPECT_EQ(count("SELECT count(*) FROM local_conflict_original_retirements WHERE turn = 1 AND phase = 'completed' "
                  "AND effect_authorized = 1 AND guard_certificate = '{\"g\":1}' AND observation_deferred = 1 "
                  "AND completion_kind = 'reconciled_extinction' AND extinction_observation = '{\"e\":1}' "
                  "AND target_absence_observation = '{}' AND facts = '{}'"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM local_conflict_original_retirements"), 3);
}

TEST_F(SchemaLocalConflicts, business_child_checks_and_keys_refuse_bad_rows) {
  auto& c = db();
  exec_ok(c, insert("local_conflict_sources", kSource));
  exec_ok(c, insert("local_conflict_original_retirements", kReleasing));
  const Cols bound = {{"phase", "'bound'"}, {"child_epoch", "1"}, {"child_link_token", kToken}};
  const std::vector<Case> cases = {
      {"lease generation 0", insert("local_conflict_business_children", kChild, {{"business_lease_generation", "0"}}),
       "business_lease_generation > 0"},
      {"definition with a space",
       insert("local_conflict_business_children", kChild, {{"child_definition", R"('{"a": 1}')"}}),
       "json(child_definition) = child_definition"},
      {"malformed snapshot", insert("local_conflict_business_children", kChild, {{"canonical_snapshot", "'{'"}}),
       "json_valid(canonical_snapshot)"},
      {"unknown phase", insert("local_conflict_business_children", kChild, {{"phase", "'running'"}}), "phase IN"},
      {"planned with an epoch", insert("local_conflict_business_children", kChild, {{"child_epoch", "1"}}),
       "CASE phase WHEN 'planned'"},
      {"planned with a link token", insert("local_conflict_business_children", kChild, {{"child_link_token", kToken}}),
       "CASE phase WHEN 'planned'"},
      {"bound without link token",
       insert("local_conflict_business_children", kChild, with(bound, {{"child_link_token", "NULL"}})),
       "CASE phase WHEN 'planned'"},
      {"bound without epoch", insert("local_conflict_business_children", kChild, with(bound, {{"child_epoch", "NULL"}})),
       "CASE phase WHEN 'planned'"},
      {"epoch 0", insert("local_conflict_business_children", kChild, with(bound, {{"child_epoch", "0"}})),
       "child_epoch > 0"},
      {"link token of 31 bytes",
       insert("local_conflict_business_children", kChild, with(bound, {{"child_link_token", blob(31, 1)}})),
       "length(child_link_token) = 32"},
      {"completed without certificate",
       insert("local_conflict_business_children", kChild, with(bound, {{"phase", "'completed'"}})),
       "(completion_certificate IS NOT NULL) = (phase = 'completed')"},
      {"bound with certificate",
       insert("local_conflict_business_children", kChild, with(bound, {{"completion_certificate", "'{}'"}})),
       "(completion_certificate IS NOT NULL) = (phase = 'completed')"},
      {"unknown retirement turn", insert("local_conflict_business_children", kChild, {{"retirement_turn", "2"}}),
       "FOREIGN KEY constraint failed"},
  };
  run_cases(c, cases);
  EXPECT_EQ(count("SELECT count(*) FROM local_conflict_business_children"), 0);

  // Uniqueness: one child per generation, and each operation id once per root.
  exec_ok(c, insert("local_conflict_sources", kSource,
                    {{"generation", "2"}, {"local_object_id", kObjB}, {"platform_key", kPkB}}));
  exec_ok(c, insert("local_conflict_original_retirements", kReleasing, {{"generation", "2"}}));
  exec_ok(c, insert("local_conflict_business_children", kChild));
  exec_refused(c, insert("local_conflict_business_children", kChild,
                         {{"business_operation_id", "'op-b2'"}, {"child_operation_id", "'op-c2'"}}),
               "UNIQUE constraint failed: local_conflict_business_children.root_key, "
               "local_conflict_business_children.conflict_id");
  exec_refused(c, insert("local_conflict_business_children", kChild, {{"generation", "2"}, {"child_operation_id", "'op-c2'"}}),
               "UNIQUE constraint failed: local_conflict_business_children.root_key, "
               "local_conflict_business_children.business_operation_id");
  exec_refused(c, insert("local_conflict_business_children", kChild, {{"generation", "2"}, {"business_operation_id", "'op-b2'"}}),
               "UNIQUE constraint failed: local_conflict_business_children.root_key, "
               "local_conflict_business_children.child_operation_id");
  exec_ok(c, insert("local_conflict_business_children", kChild,
                    {{"generation", "2"}, {"business_operation_id", "'op-b2'"}, {"child_operation_id", "'op-c2'"}}));
}

TEST_F(SchemaLocalConflicts, business_child_moves_planned_bound_completed_only) {
  auto& c = db();
  exec_ok(c, insert("local_conflict_sources", kSource));
  exec_ok(c, insert("local_conflict_original_retirements", kReleasing));
  exec_ok(c, insert("local_conflict_business_children", kChild));
  const char* refused = "immutable local conflict child";
  const std::string upd = "UPDATE local_conflict_business_children SET ";
  run_cases(c, {
      {"unchanged update", upd + "phase = phase", nullptr},
      {"planned straight to completed",
       upd + "phase = 'completed', child_epoch = 1, child_link_token = " + kToken + ", completion_certificate = '{}'",
       refused},
      {"definition rewritten", upd + "child_definition = '{\"d\":1}'", refused},
      {"snapshot rewritten", upd + "canonical_snapshot = '{\"s\":1}'", refused},
      {"lease generation changed", upd + "business_lease_generation = 2", refused},
      {"business operation changed", upd + "business_operation_id = 'op-x'", refused},
      {"child operation changed", upd + "child_operation_id = 'op-y'", refused},
      {"retirement turn changed", upd + "retirement_turn = 2", refused},
      {"bound", upd + "phase = 'bound', child_epoch = 1, child_link_token = " + kToken, nullptr},
      {"back to planned", upd + "phase = 'planned', child_epoch = NULL, child_link_token = NULL", refused},
      {"epoch changed", upd + "child_epoch = 2", refused},
      {"link token changed", upd + "child_link_token = " + blob(32, 0x7f), refused},
      {"completed", upd + "phase = 'completed', completion_certificate = '{\"c\":1}'", nullptr},
      {"certificate rewritten", upd + "completion_certificate = '{\"c\":2}'", refused},
      {"completed back to bound", upd + "phase = 'bound', completion_certificate = NULL", refused},
      {"deleted", "DELETE FROM local_conflict_business_children", "local conflict child retained"},
  });
  EXPECT_EQ(count("SELECT count(*) FROM local_conflict_business_children WHERE phase = 'completed' AND child_epoch = 1 "
                  "AND child_link_token = " + kToken + " AND completion_certificate = '{\"c\":1}' "
                  "AND child_definition = '{}' AND business_lease_generation = 1"),
            1);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
