#include "store/operation_tasks/native_effect_preconditions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using Code = core::NativeEffectPrecondition;

const std::vector<std::uint8_t> seeded_journal{1, 2, 3, 4, 5, 6, 7, 9};

// The acknowledged removal of item-1 that the fixture seeds, described the
// way its lease recorded it: every precondition holds.
core::NativeEffectPreconditionFacts seeded_facts() {
  core::NativeEffectPreconditionFacts f;
  f.operation_id = "remove-op-1";
  f.attempt_number = 1;
  f.item_id = "item-1";
  f.platform_key = key_of(core::PlatformKeyKind::file, 0x4b);
  f.creation_evidence = 100;
  f.journal_id = seeded_journal;
  f.highest_usn = 500;
  f.identity_generation = 3;
  f.logical_size = 5;
  f.modified_unix_ms = 0;
  f.protected_component = "a.txt";
  return f;
}

const std::string object = x(object_id_hex);

class NativeEffectPreconditions : public LocalObjectStoreTest {
 protected:
  void SetUp() override {
    LocalObjectStoreTest::SetUp();
    seed();
  }

  core::sql::Result<std::optional<Code>> ask(const core::NativeEffectPreconditionFacts& f) {
    return core::check_native_effect_preconditions(conn(), as_root("root-a"), f);
  }
};

TEST_F(NativeEffectPreconditions, answers_the_first_precondition_that_fails) {
  struct Case {
    const char* name;
    std::string change;  // rows as a case needs them, undone after it
    void (*adjust)(core::NativeEffectPreconditionFacts&);
    std::optional<Code> expected;
  };
  const auto same = [](core::NativeEffectPreconditionFacts&) {};
  const std::vector<Case> cases = {
      {"everything holds", "", same, Code::all_hold},
      {"a dirty object with another identity", "UPDATE local_objects SET dirty_state='dirty' WHERE local_object_id=" + object,
       [](core::NativeEffectPreconditionFacts& f) { f.creation_evidence = 101; }, Code::object_identity},
      {"a dirty object is refused before its USN is looked at",
       "UPDATE local_objects SET dirty_state='dirty' WHERE local_object_id=" + object,
       [](core::NativeEffectPreconditionFacts& f) { f.highest_usn = 499; }, Code::object_dirty},
      {"a USN above the bound", "", [](core::NativeEffectPreconditionFacts& f) { f.highest_usn = 499; },
       Code::object_usn},
      {"an item state in conflict", "UPDATE item_runtime_states SET conflict_state='detected' WHERE item_id='item-1'",
       same, Code::generations},
      {"another checkpoint generation", "", [](core::NativeEffectPreconditionFacts& f) { f.identity_generation = 4; },
       Code::checkpoint},
      {"a root without an active generation", "UPDATE root_authority_state SET active_authority_generation=NULL",
       same, Code::lease},
      {"another size in the lease", "", [](core::NativeEffectPreconditionFacts& f) { f.logical_size = 6; },
       Code::lease},
      {"another effect started on the link",
       "INSERT INTO remote_apply_checkpoints VALUES ('root-a','other-op-1','idem-other-op-1',1,'item-1',8," +
           x(token_hex) + ",3,'refresh_resident','online_only','effect_started',NULL,NULL)",
       same, Code::competing_work},
      {"the first caller refusal", "", [](core::NativeEffectPreconditionFacts& f) { f.first_refusal = true; },
       Code::first_caller_refusal},
      {"an open proposal",
       "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,local_object_id,"
       "sequence,proposal_kind,source_placement,decision_state,completion_state,created_unix_ms,deadline_unix_ms)"
       " VALUES ('root-a','p-1',X'00','ev-1'," + object + ",1,'rename','{}','accepted','pending',0,0)",
       same, Code::open_proposal},
      {"an unsettled echo",
       "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
       "local_object_id,sequence,expected_mutation_kind,expected_item_kind,response_state,scan_state,echo_state,"
       "created_unix_ms) VALUES ('root-a',1,'echo-op-1',X'00'," + object + ",1,'rename','file','pending','pending',"
       "'pending',0)",
       same, Code::unsettled_echo},
      {"an unsettled echo the caller tolerates",
       "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
       "local_object_id,sequence,expected_mutation_kind,expected_item_kind,response_state,scan_state,echo_state,"
       "created_unix_ms) VALUES ('root-a',1,'echo-op-1',X'00'," + object + ",1,'rename','file','pending','pending',"
       "'pending',0)",
       [](core::NativeEffectPreconditionFacts& f) { f.tolerated_echo_operations_json = R"(["echo-op-1"])"; },
       Code::all_hold},
      {"a content snapshot",
       "INSERT INTO stable_content_snapshots(root_key,local_object_id,sequence,platform_key,"
       "platform_identity_generation,size,checksum_algorithm,checksum,creation_evidence,modified_100ns,"
       "snapshot_state,captured_unix_ms) VALUES ('root-a'," + object + ",1," + x(file_key_hex) +
           ",2,5,'md5',X'00',100,0,'stable',0)",
       same, Code::content_snapshot},
      {"a content snapshot the caller allows",
       "INSERT INTO stable_content_snapshots(root_key,local_object_id,sequence,platform_key,"
       "platform_identity_generation,size,checksum_algorithm,checksum,creation_evidence,modified_100ns,"
       "snapshot_state,captured_unix_ms) VALUES ('root-a'," + object + ",1," + x(file_key_hex) +
           ",2,5,'md5',X'00',100,0,'stable',0)",
       [](core::NativeEffectPreconditionFacts& f) { f.snapshots_allowed = true; }, Code::all_hold},
      {"the second caller refusal", "", [](core::NativeEffectPreconditionFacts& f) { f.second_refusal = true; },
       Code::second_caller_refusal},
      {"a pending bind obligation",
       "INSERT INTO local_replacement_bind_obligations(root_key,item_id,scope_id,file_update_operation_id,"
       "echo_revision,authority_generation,old_local_object_id,old_platform_key,old_identity_generation,"
       "old_validated_usn,new_local_object_id,new_platform_key,new_identity_generation,creation_evidence,"
       "local_sequence,journal_id,expected_usn,logical_size,fingerprint,state) VALUES ('root-a','item-1','scope-1',"
       "'up-1',1,1,X'00',X'00',1,1,X'01',X'01',1,1,1,X'00',1,1,'f','pending')",
       same, Code::open_bind_obligation},
      {"a terminal absence", "INSERT INTO local_terminal_absences VALUES ('root-a','scan-1'," + object + ",1,1,X'00')",
       same, Code::terminal_absence},
      {"a replacement lane",
       "INSERT INTO local_replacement_lanes(root_key,old_local_object_id,new_local_object_id) VALUES ('root-a',X'00'," +
           object + ")",
       same, Code::replacement_lane},
      {"a replaced, dirty second object: the present one is judged",
       "INSERT INTO local_objects VALUES ('root-a'," + x(hex(32, 0x0b)) + "," +
           x(key_hex(core::PlatformKeyKind::file, 0x4c)) +
           ",2,100,X'0102030405060709',500,'file','replaced','dirty','item-1','scope-1','" + object_placement(false) +
           "',5,0,1,NULL,NULL,NULL,NULL,'ev-2',0,3)",
       same, Code::all_hold},
      {"no such checkpoint attempt", "", [](core::NativeEffectPreconditionFacts& f) { f.attempt_number = 2; },
       std::nullopt},
      {"no object linked to the item", "", [](core::NativeEffectPreconditionFacts& f) { f.item_id = "item-9"; },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Deferred foreign keys: a case's rows state only what the statement
    // reads, and the rollback to the savepoint takes them away again.
    run("SAVEPOINT c;PRAGMA defer_foreign_keys=ON;PRAGMA ignore_check_constraints=ON;" + c.change + ";");
    core::NativeEffectPreconditionFacts f = seeded_facts();
    c.adjust(f);
    auto code = ask(f);
    run("ROLLBACK TO c;RELEASE c;PRAGMA ignore_check_constraints=OFF;");
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(*code, c.expected);
  }
}

TEST_F(NativeEffectPreconditions, a_tolerated_list_that_is_not_json_fails_the_read) {
  auto f = seeded_facts();
  f.tolerated_echo_operations_json = "not json";
  // Reaching the echo test needs an echo of the object.
  run("PRAGMA foreign_keys=OFF;PRAGMA ignore_check_constraints=ON;INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,"
      "client_mutation_id,local_object_id,sequence,expected_mutation_kind,expected_item_kind,response_state,"
      "scan_state,echo_state,created_unix_ms) VALUES ('root-a',1,'echo-op-1'," + x(hex(32, 0x31)) + "," + object +
      ",1,'rename','file','pending','pending','pending',0);"
      "PRAGMA ignore_check_constraints=OFF;PRAGMA foreign_keys=ON;");
  auto code = ask(f);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().kind, core::sql::DatabaseErrorKind::sqlite_failure);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
