// The conflict, recovery and preservation reads: each text compiles to the
// parameters and columns its reader takes, and a table of seeded rows shows
// when each read answers.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/conflicts/conflict_reads.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/statement_shapes.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;
namespace q = conflict_read_sql;

using ConflictReads = FreshStoreTest;

TEST_F(ConflictReads, texts_compile_to_their_parameters_and_columns) {
  using Case = StatementShape;
  const Case cases[] = {
      {"open metadata conflict applying", q::find_open_metadata_conflict_applying, 4, 1},
      {"open metadata conflict detected", q::find_open_metadata_conflict_detected, 4, 1},
      {"verified conflict copy upload", q::find_verified_conflict_copy_upload, 4, 2},
      {"durable conflict ready for apply", q::find_durable_conflict_ready_for_apply, 4, 1},
      {"acknowledged apply item state", q::load_acknowledged_apply_item_state, 10, 11},
      {"active recovery directory", q::load_active_recovery_directory, 1, 1},
      {"recovery registration state", q::load_recovery_registration_state, 2, 4},
      {"started pending registration", q::load_started_pending_registration, 3, 4},
      {"registration ordinal", q::load_registration_ordinal, 2, 2},
      {"preservation phase", q::load_preservation_phase, 3, 1},
      {"preservation cleanup", q::load_preservation_cleanup, 4, 2},
      {"preservation dispatch", q::load_preservation_dispatch, 4, 4},
      {"preservation outcome facts", q::load_preservation_outcome_facts, 4, 5},
      {"started preservation attempt", q::load_started_preservation_attempt, 5, 7},
      {"preservation parent selection", q::load_preservation_parent_selection, 3, 6},
  };
  expect_statement_shapes(conn(), cases);
}

// Item "i" at local change sequence 5 with conflict "c1" of apply "apply-1"
// at pending revision 7, frozen at 5; each case changes the seed first.
TEST_F(ConflictReads, finders_answer_only_while_the_conflict_is_open_and_frozen) {
  const std::string seed = loose(
      "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
      "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
      "pending_revision,local_change_sequence) VALUES('r','i','s',6,'active','present','resident','dirty',"
      "'content','detected','none',7,5);"
      "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
      "source_events_json,pending_revision,frozen_local_sequence,apply_operation_id,base_fingerprint) VALUES"
      "('c1','r','i','s','metadata_only','applying_remote_original','[]',7,5,'apply-1','base');");
  struct Case {
    const char* name;
    std::string change;
    std::optional<std::string> applying;
    std::optional<std::string> detected;
  };
  const Case cases[] = {
      {"open and frozen", "", "c1", std::nullopt},
      {"detected", "UPDATE conflict_records SET conflict_state='detected';", std::nullopt, "c1"},
      {"the file changed again", "UPDATE item_runtime_states SET local_change_sequence=6;", std::nullopt,
       std::nullopt},
      {"a generation opened",
       loose("INSERT INTO conflict_generations(root_key,conflict_id,item_id,generation,frozen_local_sequence,"
             "generation_state,planned_local_object_identity,active_operation_revision) VALUES"
             "('r','c1','i',1,5,'detected',x'00',1);"),
       std::nullopt, std::nullopt},
      {"another revision pending", "UPDATE conflict_records SET pending_revision=8;", std::nullopt, std::nullopt},
      {"a content conflict", "UPDATE conflict_records SET conflict_kind='content';", std::nullopt, std::nullopt},
      {"a copy upload planned", "UPDATE conflict_records SET upload_operation_id='up-1';", std::nullopt,
       std::nullopt},
  };
  const RootKey root = RootKey::from("r").value();
  const ConflictApplyKey key{root, "i", "apply-1", 7};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(seed);
    if (!c.change.empty()) exec(loose(c.change));
    for (const auto& [finder, expected] : {std::pair{q::find_open_metadata_conflict_applying, c.applying},
                                           std::pair{q::find_open_metadata_conflict_detected, c.detected}}) {
      auto found = find_conflict_id(conn(), finder, key);
      if (expected) {
        ASSERT_TRUE(found) << found.error().describe();
        EXPECT_EQ(*found, *expected);
      } else {
        ASSERT_FALSE(found);
        EXPECT_TRUE(found.error().is_no_rows());
      }
    }
  }
}

TEST_F(ConflictReads, a_copy_proven_without_checkpoint_must_differ_from_the_base) {
  const std::string seed = loose(
      "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
      "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
      "pending_revision,local_change_sequence) VALUES('r','i','s',6,'active','present','resident','dirty',"
      "'content','local_copy_durable','none',7,5);"
      "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
      "source_events_json,pending_revision,frozen_local_sequence,apply_operation_id,base_fingerprint,"
      "active_tail_generation,selected_conflict_placement_json) VALUES('c1','r','i','s','content',"
      "'local_copy_durable','[]',7,5,'apply-1','base',1,'{\"selected_name\":\"a (1).txt\",\"collision_key\":\"k\"}');"
      "INSERT INTO conflict_generations(root_key,conflict_id,item_id,generation,frozen_local_sequence,"
      "generation_state,planned_local_object_identity,active_operation_revision,preservation_operation_id,"
      "verified_platform_identity,verified_complete_fingerprint,detached_from_original) VALUES"
      "('r','c1','i',1,5,'local_copy_durable',x'01',1,'keep-1',x'02','copy',1);"
      "INSERT INTO namespace_reservations(root_key,scope_id,parent_identity,collision_key,reservation_owner_kind,"
      "reservation_owner_id,selected_name) VALUES('r','s','p','k','conflict','c1','a (1).txt');");
  struct Case {
    const char* name;
    std::string change;
    bool found;
  };
  const Case cases[] = {
      {"copy differs from the base", "", true},
      {"copy equals the base", "UPDATE conflict_generations SET verified_complete_fingerprint='base';", false},
      {"copy still attached", "UPDATE conflict_generations SET detached_from_original=0;", false},
      {"name reserved elsewhere", "UPDATE namespace_reservations SET selected_name='b.txt';", false},
      {"copy is the planned object itself", "UPDATE conflict_generations SET verified_platform_identity=x'01';",
       false},
  };
  const RootKey root = RootKey::from("r").value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(seed);
    if (!c.change.empty()) exec(loose(c.change));
    auto found = find_conflict_id(conn(), q::find_durable_conflict_ready_for_apply, {root, "i", "apply-1", 7});
    EXPECT_EQ(found.has_value(), c.found) << (found ? *found : found.error().describe());
  }
}

TEST_F(ConflictReads, recovery_directory_needs_a_registered_windows_platform) {
  const std::string seed = loose(
      "INSERT INTO sync_root_platforms(root_key,platform,registration_tag,provider_registration_version) VALUES"
      "('r','windows',x'00112233445566778899aabbccddeeff',1);"
      "INSERT INTO recovery_registrations(root_key,state,registration_generation,marker_token,marker_version,"
      "candidate_ordinal,recovery_area_path,directory_identity) VALUES('r','active',1,x'00',1,1,'C:\\r',x'0a0b');");
  struct Case {
    const char* name;
    const char* change;
    bool found;
  };
  const Case cases[] = {
      {"active under windows", "", true},
      {"another platform", "UPDATE sync_root_platforms SET platform='macos';", false},
      {"a short tag", "UPDATE sync_root_platforms SET registration_tag=x'0011';", false},
      {"no provider version", "UPDATE sync_root_platforms SET provider_registration_version=0;", false},
      {"pending", "UPDATE recovery_registrations SET state='pending';", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(seed);
    exec(loose(c.change));
    auto id = conn().query_single_row(q::load_active_recovery_directory, {std::string_view("r")},
                                      [](const sql::Row& row) { return row.blob(0); });
    ASSERT_EQ(id.has_value(), c.found) << (id ? "" : id.error().describe());
    if (c.found) EXPECT_EQ(*id, (sql::Bytes{0x0a, 0x0b}));
  }
}

TEST_F(ConflictReads, preservation_phase_matches_an_operation_id_bound_as_bytes) {
  exec(loose("INSERT INTO preservation_checkpoints(root_key,authority_generation,operation_id,attempt_number,"
             "attempt_identity,family_id,family_generation,operation_revision,lease_generation,"
             "frozen_local_sequence,frozen_source_identity,frozen_fingerprint,phase,checkpoint_order) VALUES"
             "('r',2,'keep-1',1,x'00','c1',1,1,1,5,x'00','f','content_copied',0);"));
  const std::string id = "keep-1";
  const sql::Bytes id_bytes(id.begin(), id.end());
  for (const sql::Param& operation : {sql::Param(std::string_view(id)), sql::Param(id_bytes)}) {
    auto phase = conn().query_single_row(q::load_preservation_phase, {"r", 2, operation},
                                         [](const sql::Row& row) { return row.text(0); });
    ASSERT_TRUE(phase) << phase.error().describe();
    EXPECT_EQ(*phase, "content_copied");
  }
  auto other_generation = conn().query_single_row(q::load_preservation_phase, {"r", 3, "keep-1"},
                                                  [](const sql::Row& row) { return row.text(0); });
  ASSERT_FALSE(other_generation);
  EXPECT_TRUE(other_generation.error().is_no_rows());
}

TEST_F(ConflictReads, an_overtaken_apply_without_open_conflict_reads_no_conflict_id) {
  const std::string token = "x'" + std::string(64, '1') + "'";
  exec(loose(
      "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
      "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
      "pending_revision,content_version) VALUES('r','i','s',6,'active','present','resident','clean','content',"
      "'none','none',9,3);"
      "INSERT INTO platform_item_links(root_key,item_id,scope_id,link_token,identity_generation,link_state) VALUES"
      "('r','i','s'," + token + ",4,'present');"
      "INSERT INTO remote_apply_checkpoints(root_key,operation_id,idempotency_key,attempt_number,item_id,revision,"
      "link_token,identity_generation,effect,expected_prior_presence,phase) VALUES('r','apply-1','idem',1,'i',7," +
      token + ",4,'refresh_resident','resident','platform_acknowledged');"));
  const sql::Bytes token_bytes(32, 0x11);
  auto read = [&](std::int64_t revision) {
    return conn().query_single_row(q::load_acknowledged_apply_item_state,
                                   {"r", "apply-1", "idem", 1, "i", revision, token_bytes, 4, "refresh_resident",
                                    "resident"},
                                   &read_acknowledged_apply_item_state);
  };
  auto state = read(7);
  ASSERT_TRUE(state) << state.error().describe();
  EXPECT_EQ(state->pending_revision, 9);
  EXPECT_EQ(state->pending_remote_action, PendingRemoteAction::content);
  EXPECT_EQ(state->link_identity_generation, 4);
  EXPECT_EQ(state->link_token, token_bytes);
  EXPECT_EQ(state->content_version, std::optional<std::int64_t>(3));
  EXPECT_FALSE(state->conflict_id);

  // Not overtaken: the pending revision is the checkpoint's own.
  exec("UPDATE item_runtime_states SET pending_revision=7;");
  auto same = read(7);
  ASSERT_FALSE(same);
  EXPECT_TRUE(same.error().is_no_rows());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
